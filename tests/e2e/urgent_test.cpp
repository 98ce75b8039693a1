// KILL and INTR against programs that behave like real ones, under the real
// daemon: the target's own thread computes, allocates, prints, blocks every
// signal, or is blocked for good in a write; its INTR and KILL callbacks do
// nothing, print or free memory. Every INTR must reach the target's own
// loop, and every KILL must end the target within the bound (see
// urgent_peer.cpp). Each case runs several times to catch races.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/session_runner.h"

namespace {

zelm::test::Session run(const std::vector<std::string>& program,
                        const std::vector<std::string>& options = {}) {
    return zelm::test::run_session(E2E_DAEMON, E2E_PROGRAM_DIR, program, options, {}, 240);
}

std::string repeats() {
    return std::getenv("ZELM_SANITIZED") ? "2" : "5";
}

class UrgentMessages : public ::testing::TestWithParam<const char*> {};

TEST_P(UrgentMessages, intrs_reach_the_loop_and_kill_ends_the_process_in_time) {
    auto s = run({"urgent_peer", "client", GetParam(), repeats()});
    EXPECT_EQ(s.status, 0) << s.output;
    EXPECT_EQ(s.output.find("check failed"), std::string::npos) << s.output;
}

INSTANTIATE_TEST_SUITE_P(Loops, UrgentMessages,
                         ::testing::Values("compute", "alloc", "print", "both", "blocked", "stuck",
                                           "send"));

TEST(UrgentMessages, kill_callbacks_run_unless_the_library_is_blocked_in_a_write) {
    auto s = run({"urgent_peer", "client", "print", "1"});
    EXPECT_EQ(s.status, 0) << s.output;
    size_t runs = 0;
    for (size_t at = s.output.find("KILL callback ran"); at != std::string::npos;
         at = s.output.find("KILL callback ran", at + 1))
        ++runs;
    EXPECT_EQ(runs, 3u) << s.output; // one target per callback kind
}

class StderrDuringAck : public ::testing::TestWithParam<const char*> {};

TEST_P(StderrDuringAck, another_thread_writes_while_the_main_thread_waits) {
    std::vector<std::string> options;
    if (std::string(GetParam()) == "socket") options = {"--channel", "socket"};
    auto s = run({"urgent_peer", "ackwait"}, options);
    // The program checks that all its lines were written before the
    // acknowledgement came (the daemon logs only some of them: it limits
    // the rate of a process's standard error).
    EXPECT_EQ(s.status, 0) << s.output.substr(s.output.size() > 4000 ? s.output.size() - 4000 : 0);
}

INSTANTIATE_TEST_SUITE_P(Channels, StderrDuringAck, ::testing::Values("pipe", "socket"));

} // namespace
