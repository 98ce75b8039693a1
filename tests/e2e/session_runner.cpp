// Session runner for the end-to-end tests. See session_runner.h.
#include "e2e/session_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace zelm::test {

// Runs one daemon session and returns its exit status and combined output. The child sends
// standard output and standard error into one pipe, becomes leader of its own process group, adds
// the `env` entries and execs the daemon with --path, --grace 0.5, `options`, "--" and `program`.
// The parent reads until end of file or the deadline, then reaps the child and kills the whole
// group. A failed pipe yields the default Session, with status -1 and no output.
Session run_session(const std::string& daemon, const std::string& program_dir,
                    const std::vector<std::string>& program,
                    const std::vector<std::string>& options, const std::vector<std::string>& env,
                    int limit_seconds) {
    int out[2];
    if (pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        // A group of its own lets kill(-pid) reach the daemon and the programs it starts, not just
        // the daemon.
        setpgid(0, 0);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<std::string> args = {daemon, "--path", program_dir, "--grace", "0.5"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--");
        args.insert(args.end(), program.begin(), program.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails, so the caller sees status 127.
        _exit(127);
    }
    // Without closing this copy of the write end, read would never see end of file.
    close(out[1]);
    Session s;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            kill(-pid, SIGKILL);
            s.output += "\n*** session timed out ***\n";
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // A poll timeout or error loops back, and the deadline check then ends the wait.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        s.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    kill(-pid, SIGKILL); // nothing of the session may outlive it
    if (WIFEXITED(wstatus)) s.status = WEXITSTATUS(wstatus);
    return s;
}

} // namespace zelm::test
