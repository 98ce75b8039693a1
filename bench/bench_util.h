// What every benchmark here needs: a clock, whole reads and writes on a
// descriptor, pipes, medians and a timed loop with a warm-up.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The whole count, retrying interrupted calls; false at the end of input or
// on an error.
inline bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool read_all(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A pipe whose ends are not inherited; the benchmark ends when it cannot
// have one.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "pipe: %s\n", std::strerror(errno));
            std::exit(1);
        }
        r = fds[0];
        w = fds[1];
    }
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Microseconds per call of `one`, over `count` calls after count/10 calls
// that warm the caches and the scheduler up.
template <typename F> double mean_us(int count, F&& one) {
    for (int i = 0; i < count / 10; ++i)
        one();
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i)
        one();
    return seconds_since(t0) * 1e6 / count;
}

// Runs `argv` with "--result-fd N" appended as a child process (after
// `prepare`, run in the child) and returns everything that the child and its
// descendants wrote to descriptor N, once all of them have closed it.
inline std::string run_for_results(std::vector<std::string> argv,
                                   const std::function<void()>& prepare = {}) {
    int results[2];
    if (::pipe(results) != 0) return {};
    argv.push_back("--result-fd");
    argv.push_back(std::to_string(results[1])); // inherited on purpose
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(results[0]);
        if (prepare) prepare();
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    ::close(results[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(results[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    ::close(results[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    if (out.empty()) std::fprintf(stderr, "%s: no results (status %d)\n", argv[0].c_str(), status);
    return out;
}

// The command line of a benchmark that runs parts of itself under vldaemon
// ("--role NAME", "--result-fd N") and of its run ("--quick", "--verbose").
struct RoleArgs {
    std::string role;
    int result_fd = -1;
    bool quick = false;
    bool verbose = false;
};

inline RoleArgs parse_role_args(int argc, char** argv) {
    RoleArgs a;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--role" && i + 1 < argc)
            a.role = argv[++i];
        else if (arg == "--result-fd" && i + 1 < argc)
            a.result_fd = std::atoi(argv[++i]);
        else if (arg == "--quick")
            a.quick = true;
        else if (arg == "--verbose")
            a.verbose = true;
    }
    return a;
}

// This program's own path (to run parts of itself), or empty.
inline std::string own_path() {
    char self[PATH_MAX];
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return {};
    return std::string(self, static_cast<size_t>(len));
}

// Runs `vldaemon` with this program as its session program, "--role
// client" and then `extra`; the daemon's --path is this program's folder and
// `servers`, so that the client can invoke "--role server" of this program
// and the reference servers. Standard error goes to /dev/null. Returns what
// the client wrote to its --result-fd, or empty (said on standard error).
inline std::string run_client_session(const char* vldaemon, const std::string& servers,
                                      const std::vector<std::string>& extra) {
    const std::string self = own_path();
    if (self.empty()) {
        std::fprintf(stderr, "cannot find this program's path\n");
        return {};
    }
    std::vector<std::string> argv = {
        vldaemon, "--path", self.substr(0, self.rfind('/')) + ":" + servers, "--", self,
        "--role", "client"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_for_results(argv, [] {
        FILE* null = std::freopen("/dev/null", "w", stderr);
        (void)null;
    });
}

} // namespace bench
