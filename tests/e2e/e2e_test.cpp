// End-to-end sessions: the real vldaemon runs "e2e_peer client SCENARIO" as
// its session program, which starts and drives real serving programs. Each
// scenario checks its own results and ends with exit status 0; the daemon
// exits with that status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Session {
    int status = -1;    // exit status, or -1 when it did not exit normally
    std::string output; // everything the daemon and the programs wrote
};

// Runs one session with a time limit; a hung session is killed and fails.
Session run_session(const std::string& scenario, std::vector<std::string> daemon_options = {},
                    std::vector<std::string> env = {}, int limit_seconds = 120,
                    std::vector<std::string> client_args = {}) {
    int out[2];
    if (pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        setpgid(0, 0);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<std::string> args = {E2E_DAEMON, "--path", E2E_PROGRAM_DIR, "--grace", "0.5"};
        args.insert(args.end(), daemon_options.begin(), daemon_options.end());
        args.insert(args.end(), {"--", "e2e_peer", "client", scenario});
        args.insert(args.end(), client_args.begin(), client_args.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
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

struct Case {
    const char* scenario;
    std::vector<std::string> options;
    std::vector<std::string> env;
};

class Sessions : public ::testing::TestWithParam<Case> {};

TEST_P(Sessions, scenario_passes) {
    const Case& c = GetParam();
    Session s = run_session(c.scenario, c.options, c.env);
    EXPECT_EQ(s.status, 0) << s.output;
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Sessions,
    ::testing::Values(Case{"cmd", {}, {}}, Case{"streams", {}, {}}, Case{"status", {}, {}},
                      Case{"intr", {}, {}}, Case{"wait", {}, {}}, Case{"kill", {}, {}},
                      Case{"reinvoke", {}, {}}, Case{"invoke_ex", {}, {}}, Case{"connect", {}, {}},
                      Case{"daemon", {}, {"OKT_TRACE=1"}}, Case{"queue", {}, {}},
                      Case{"cmd", {"--channel", "socket"}, {}},
                      Case{"streams", {"--channel", "socket"}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name = info.param.scenario;
        if (!info.param.options.empty()) name += "_socket";
        return name;
    });

TEST(EndToEnd, trace_points_reach_the_daemon_log) {
    Session s = run_session("daemon", {}, {"OKT_TRACE=1"});
    EXPECT_EQ(s.status, 0) << s.output;
    EXPECT_NE(s.output.find("*TRACEPOINT* ("), std::string::npos) << s.output;
    EXPECT_NE(s.output.find("reached the end"), std::string::npos) << s.output;
}

TEST(EndToEnd, disabled_program_starts_when_enabled) {
    // The session program itself is started with "-dro_disable e2e_aux".
    Session s = run_session("disable", {}, {}, 120, {"-dro_disable", "e2e_aux"});
    EXPECT_EQ(s.status, 0) << s.output;
}

TEST(EndToEnd, daemon_dying_under_a_waiting_call_ends_it_with_error_43) {
    Session s = run_session("daemon_dies");
    // The daemon was killed: its status is the signal's, the client's checks
    // are reported in the output.
    EXPECT_EQ(s.output.find("check failed"), std::string::npos) << s.output;
}

TEST(EndToEnd, sustained_exchange_loses_nothing) {
    const char* asan = std::getenv("ZELM_SANITIZED");
    std::vector<std::string> env = {asan ? "E2E_EXCHANGES=20000" : "E2E_EXCHANGES=100000",
                                    asan ? "E2E_STREAM_MB=256" : "E2E_STREAM_MB=1024"};
    Session s = run_session("sustained", {}, env, 600);
    EXPECT_EQ(s.status, 0) << s.output;
}

} // namespace
