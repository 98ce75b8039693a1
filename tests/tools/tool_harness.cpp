// The tools' test helpers (tool_harness.h).
#include "tool_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/c_argv.h"

namespace zelm::tools_test {
namespace {

using Clock = std::chrono::steady_clock;

// A normal exit gives its status; a signal N gives 128+N, so SIGKILL gives 137.
int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads from `fd` into `text` until it ends or `deadline`; false on time-out.
bool read_until_end(int fd, std::string& text, Clock::time_point deadline) {
    char chunk[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll loops back, and the deadline check above then ends the
        // wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // Zero means every writer has closed the pipe; a read error also counts as the end.
        if (n <= 0) return true;
        text.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace

Daemon::Daemon(std::vector<std::string> extra) {
    char dir[] = "/tmp/zelm-tools-XXXXXX";
    // mkdtemp fills in the XXXXXX of `dir` in place, so dir_ gets the created name.
    if (!::mkdtemp(dir)) std::abort();
    dir_ = dir;
    ::chmod(dir, 0755); // a test may run a client as another user in it
    int err[2];
    // Close-on-exec keeps both pipe ends out of the daemon; only fd 2, which dup2 makes without
    // the flag, stays open in it.
    if (::pipe2(err, O_CLOEXEC)) std::abort();
    std::vector<std::string> argv = {VLDAEMON_BIN, "--port", "0", "--path", EXAMPLES_DIR};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto args = c_argv(argv);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(err[1], 2);
        if (::chdir(dir_.c_str()) != 0) _exit(126);
        ::execv(args[0], args.data());
        _exit(127);
    }
    ::close(err[1]);
    log_fd_ = err[0];
    // Appends the daemon's standard error under mutex_ and wakes wait_log after each chunk; at end
    // of file log_done_ lets waiters stop waiting.
    reader_ = std::thread([this] {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(log_fd_, chunk, sizeof chunk)) > 0) {
            std::lock_guard lock(mutex_);
            log_.append(chunk, static_cast<size_t>(n));
            cv_.notify_all();
        }
        std::lock_guard lock(mutex_);
        log_done_ = true;
        cv_.notify_all();
    });
    // The port is the number after the first " port " in the log, e.g. "... port 41234" gives
    // 41234; when that never appears port_ stays -1.
    if (wait_log(" port ")) {
        std::lock_guard lock(mutex_);
        port_ = std::atoi(log_.c_str() + log_.find(" port ") + 6);
    }
}

// The daemon is stopped first so that its stderr closes and the reader thread ends; otherwise join
// could block.
Daemon::~Daemon() {
    stop();
    if (reader_.joinable()) reader_.join();
    if (log_fd_ >= 0) ::close(log_fd_);
    std::system(("rm -rf " + dir_).c_str());
}

int Daemon::stop() {
    // stop resets pid_, so a second call returns -1 without signalling.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return exit_code(status);
}

std::string Daemon::log() {
    std::lock_guard lock(mutex_);
    return log_;
}

// Counts occurrences starting at each position, so overlapping ones count too. Once the log has
// ended the wait stops, and the result is true if the needle appears at least once, even fewer
// than `count` times.
bool Daemon::wait_log(const std::string& needle, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
        size_t found = 0;
        for (size_t at = log_.find(needle); at != std::string::npos; at = log_.find(needle, at + 1))
            ++found;
        return found >= count || log_done_;
    }) && !(log_done_ && log_.find(needle) == std::string::npos);
}

// Standard output is read to its end first, then standard error, both against one shared deadline.
Result run(const std::vector<std::string>& argv, bool as_nobody, std::chrono::milliseconds limit) {
    Result r;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return r;
    auto args = c_argv(argv);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Groups go first, then the gid, then the uid, because once the uid is no longer root the
        // other two cannot be changed; any failure exits with 111.
        if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                          ::setresuid(65534, 65534, 65534) != 0))
            _exit(111);
        ::execv(args[0], args.data());
        // 127 is reached only when execv fails.
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    auto deadline = Clock::now() + limit;
    bool done = read_until_end(out[0], r.out, deadline) && read_until_end(err[0], r.err, deadline);
    ::close(out[0]);
    ::close(err[0]);
    // On a time-out the child is killed so that waitpid cannot block; the status is then -1
    // whatever the child did.
    if (!done) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = done ? exit_code(status) : -1;
    return r;
}

// Only standard output is captured; standard error stays the test's own.
Running::Running(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC)) return;
    auto args = c_argv(argv);
    pid_ = ::fork();
    if (pid_ == 0) {
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(out[1], 1);
        ::execv(args[0], args.data());
        _exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
}

// SIGKILL, then waitpid to reap the child, unless wait_exit already did so.
Running::~Running() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

bool Running::read_some(std::chrono::milliseconds limit) {
    pollfd p{out_fd_, POLLIN, 0};
    // A time-out or end of file returns false, which ends wait_output.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    out_.append(chunk, static_cast<size_t>(n));
    return true;
}

// Output already held is searched first, so a needle that arrived in an earlier chunk returns at
// once.
bool Running::wait_output(const std::string& needle, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (out_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !read_some(left)) return false;
    }
    return true;
}

int Running::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    // Draining the output to its end keeps the child from blocking on a full pipe before it can
    // exit.
    bool ended = read_until_end(out_fd_, out_, Clock::now() + limit);
    if (!ended) ::kill(pid_, SIGKILL); // its output did not end: it hangs
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return ended ? exit_code(status) : -1;
}

} // namespace zelm::tools_test
