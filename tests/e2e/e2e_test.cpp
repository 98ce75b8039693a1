// End-to-end sessions: the real vldaemon runs "e2e_peer client SCENARIO" as
// its session program, which starts and drives real serving programs. Each
// scenario checks its own results and ends with exit status 0; the daemon
// exits with that status.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/session_runner.h"

namespace {

using zelm::test::Session;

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

TEST(EndToEnd, daemon_dying_under_a_waiting_call_ends_it_with_error_43) {
    Session s = run_session("daemon_dies");
    // The daemon was killed: its status is the signal's, the client's checks
    // are reported in the output.
    EXPECT_EQ(s.output.find("check failed"), std::string::npos) << s.output;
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
