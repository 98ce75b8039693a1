// "vldaemon -- PROGRAM": the daemon's exit status is the program's, and the
// session's other processes are ended with it.
#include <signal.h>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace zelm::daemon_test {
namespace {

TEST(DaemonSession, daemon_exits_with_the_session_program_status) {
    Daemon d({}, {"--exit-code", "7"});
    d.session().close();
    auto status = d.wait_exit();
    ASSERT_TRUE(status) << d.log();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);
}

TEST(DaemonSession, killed_session_program_gives_128_plus_signal) {
    Daemon d;
    ::kill(d.session().pid(), SIGKILL);
    auto status = d.wait_exit();
    ASSERT_TRUE(status) << d.log();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGKILL);
}

TEST(DaemonSession, end_of_session_ends_every_other_process) {
    Daemon d({"--grace", "0.2"});
    Link& a = d.session();
    auto polite = d.invoke_peer(a);                    // obeys SIGTERM
    auto stubborn = d.invoke_peer(a, "--ignore-term"); // needs SIGKILL
    ASSERT_TRUE(polite && stubborn);
    // A program outside the family that started a process of its own.
    a.send_packet("dro", "INVOKER", d.work_dir() + " sh -c \"sleep 1000 & echo $!; wait\"");
    auto accept = a.read_packet();
    ASSERT_TRUE(accept);
    auto line = a.read_packet();
    ASSERT_TRUE(line) << d.log();
    std::string grandchild = line->substr(line->rfind(' ') + 1);
    grandchild = grandchild.substr(0, grandchild.find('\0'));
    pid_t sleeper = static_cast<pid_t>(std::stol(grandchild));
    ASSERT_TRUE(process_running(sleeper));

    a.close(); // the session program exits
    // Its children hear of it, then are asked to end with KILL from the daemon.
    for (Link* child : {polite.get(), stubborn.get()}) {
        EXPECT_EQ(child->read_packet(),
                  packet(child->address, a.address, "SRVR_ERR", "exited with status 0"));
        EXPECT_EQ(child->read_packet(), packet(child->address, "dro", "KILL"));
    }
    auto status = d.wait_exit();
    ASSERT_TRUE(status) << d.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(process_running(polite->pid()));
    EXPECT_FALSE(process_running(stubborn->pid()));
    EXPECT_FALSE(process_running(sleeper));
}

TEST(DaemonSession, sigterm_shuts_the_daemon_down_cleanly) {
    Daemon d({"--grace", "0.2"});
    auto b = d.invoke_peer(d.session());
    ASSERT_TRUE(b);
    ::kill(d.pid(), SIGTERM);
    EXPECT_EQ(b->read_packet(), packet(b->address, "dro", "KILL"));
    auto status = d.wait_exit();
    ASSERT_TRUE(status) << d.log();
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_FALSE(process_running(b->pid()));
    EXPECT_FALSE(process_running(d.session().pid()));
}

// A descendant that left its parent's process group and session is still
// the daemon's (its subreaper's) to end.
TEST(DaemonSession, end_of_session_ends_descendants_that_left_the_session) {
    Daemon d({"--grace", "0.2"});
    Link& a = d.session();
    a.send_packet("dro", "INVOKER",
                  d.work_dir() + " sh -c \"setsid sleep 1000 </dev/null >/dev/null 2>&1 & "
                                 "echo $!; wait\"");
    auto accept = a.read_packet();
    ASSERT_TRUE(accept) << d.log();
    auto line = a.read_packet();
    ASSERT_TRUE(line) << d.log();
    std::string pid_text = line->substr(line->rfind(' ') + 1);
    pid_t escaped = static_cast<pid_t>(std::stol(pid_text.substr(0, pid_text.find('\0'))));
    ASSERT_TRUE(process_running(escaped));
    a.close();
    auto status = d.wait_exit();
    ASSERT_TRUE(status) << d.log();
    EXPECT_FALSE(process_running(escaped)) << d.log();
}

} // namespace
} // namespace zelm::daemon_test
