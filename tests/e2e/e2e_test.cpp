// End-to-end sessions: the real vldaemon runs "e2e_peer client SCENARIO" as
// its session program, which starts and drives real serving programs. Each
// scenario checks its own results and ends with exit status 0; the daemon
// exits with that status.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/session_runner.h"

namespace {

using zelm::test::Session;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for `pid`, a child of this process, up to `limit`: its exit status,
// 128 + the signal that ended it, or -2 after killing it when it did not end
// in time (-1: not a child).
int wait_for_orphan(pid_t pid, std::chrono::seconds limit) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -1;
    pollfd p{pidfd, POLLIN, 0};
    bool ended = ::poll(&p, 1, static_cast<int>(limit.count() * 1000)) == 1;
    ::close(pidfd);
    if (!ended) ::kill(pid, SIGKILL);
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) != pid) return -1;
    if (!ended) return -2;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

Session run_session(const std::string& scenario, std::vector<std::string> daemon_options = {},
                    std::vector<std::string> env = {}, int limit_seconds = 120,
                    std::vector<std::string> client_args = {}) {
    std::vector<std::string> program = {"e2e_peer", "client", scenario};
    program.insert(program.end(), client_args.begin(), client_args.end());
    return zelm::test::run_session(E2E_DAEMON, E2E_PROGRAM_DIR, program, daemon_options, env,
                                   limit_seconds);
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
                      Case{"stopping_rule", {}, {}}, Case{"cmd", {"--channel", "socket"}, {}},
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

// The session program kills its daemon and goes on checking, so neither the
// daemon's output nor its exit status says how it did. This process adopts
// it when the daemon dies (a child subreaper) and waits for its own exit
// status; its checks come in a report file.
TEST(EndToEnd, daemon_dying_under_a_waiting_call_ends_it_with_error_43) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string report = testing::TempDir() + "daemon_dies_XXXXXX";
    int fd = ::mkstemp(report.data());
    ASSERT_GE(fd, 0);
    ::close(fd);

    Session s = run_session("daemon_dies", {}, {"E2E_REPORT=" + report}, 60);
    std::string text = read_file(report);
    pid_t client = 0;
    std::sscanf(text.c_str(), "pid %d", &client);
    int status = client > 0 ? wait_for_orphan(client, std::chrono::seconds(60)) : -1;
    text = read_file(report);
    ::unlink(report.c_str());
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) { // the server it started, if it ended
    }

    ASSERT_GT(client, 0) << "the session program made no report\n" << s.output;
    EXPECT_EQ(status, 0) << "exit status (128 + N: signal N, -2: hung)\n" << text << s.output;
    EXPECT_EQ(text.find("check failed"), std::string::npos) << text;
    EXPECT_NE(text.find("daemon_dies done, 0 failures"), std::string::npos) << text;
}

TEST(EndToEnd, daemon_dying_under_a_daemon_command_fails_it_with_error_43) {
    // The client's standard error bypasses the daemon, which dies: what it
    // reports after that reaches the output.
    Session s = run_session("daemon_dies_under_a_command", {"--child-stderr", "inherit"});
    EXPECT_EQ(s.output.find("check failed"), std::string::npos) << s.output;
    EXPECT_NE(s.output.find("client: checks done"), std::string::npos) << s.output;
}

TEST(EndToEnd, sends_to_a_peer_that_ended_mid_stream_fail_once_its_end_arrived) {
    Session s = run_session("dead_peer");
    EXPECT_EQ(s.status, 0) << s.output;
}

TEST(EndToEnd, texts_larger_than_a_buffer_are_refused_not_overflowed) {
    // The demo server is started from the examples' folder too.
    Session s = run_session("hostile_texts",
                            {"--path", std::string(E2E_PROGRAM_DIR) + ":" + E2E_EXAMPLES_DIR});
    EXPECT_EQ(s.status, 0) << s.output;
}

TEST(EndToEnd, remote_copy_example_round_trips_a_file_on_both_channels) {
    for (const char* channel : {"socket", "pipe"}) {
        Session s = zelm::test::run_session(E2E_DAEMON, E2E_EXAMPLES_DIR, {"remote_copy", "rc.dat"},
                                            {"--channel", channel});
        EXPECT_EQ(s.status, 0) << channel << "\n" << s.output;
        EXPECT_NE(s.output.find("read back whole and removed"), std::string::npos) << s.output;
    }
}

TEST(EndToEnd, sustained_exchange_loses_nothing) {
    const char* asan = std::getenv("ZELM_SANITIZED");
    std::vector<std::string> env = {asan ? "E2E_EXCHANGES=20000" : "E2E_EXCHANGES=100000",
                                    asan ? "E2E_STREAM_MB=256" : "E2E_STREAM_MB=1024"};
    Session s = run_session("sustained", {}, env, 600);
    EXPECT_EQ(s.status, 0) << s.output;
}

} // namespace
