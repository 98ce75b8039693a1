// The end of a process: SRVR_ERR to everyone that talked to it, with its exit
// notice or its exit status, and the ACK to the notice itself.
#include <signal.h>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace zelm::daemon_test {
namespace {

TEST(DaemonExit, exit_notice_is_acknowledged_and_reaches_the_peers) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    b->send_packet("dro", "SRVR_ERR", "done for today");
    EXPECT_EQ(b->read_packet(), packet(b->address, "dro", "ACK"));
    b->close(); // relay_client exits
    EXPECT_EQ(a.read_packet(), packet(a.address, b->address, "SRVR_ERR", "done for today"));
    EXPECT_TRUE(d.wait_log("exit " + b->address));
}

TEST(DaemonExit, every_process_that_talked_to_it_is_told) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);  // b's parent is a
    auto c = d.invoke_peer(*b); // c is b's child
    auto e = d.invoke_peer(a);  // e only exchanged a packet with b
    auto quiet = d.invoke_peer(a);
    ASSERT_TRUE(b && c && e && quiet);
    std::string hello = packet(b->address, e->address, "CMD", "hello");
    e->send(hello);
    EXPECT_EQ(b->read_packet(), hello);
    ::kill(b->pid(), SIGKILL);
    std::string body = "killed by signal 9 (KILL)";
    EXPECT_EQ(a.read_packet(), packet(a.address, b->address, "SRVR_ERR", body));
    EXPECT_EQ(c->read_packet(), packet(c->address, b->address, "SRVR_ERR", body));
    EXPECT_EQ(e->read_packet(), packet(e->address, b->address, "SRVR_ERR", body));
    // quiet never talked to b: the next packet it gets is the one sent now.
    std::string probe = packet(quiet->address, a.address, "CMD", "probe");
    a.send(probe);
    EXPECT_EQ(quiet->read_packet(), probe);
}

TEST(DaemonExit, exit_status_is_the_notice_when_no_text_was_given) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a, "--exit-code 5");
    ASSERT_TRUE(b);
    std::string last = packet(a.address, b->address, "DATA", "sent just before exiting");
    b->send(last);
    b->close();
    EXPECT_EQ(a.read_packet(), last);
    EXPECT_EQ(a.read_packet(), packet(a.address, b->address, "SRVR_ERR", "exited with status 5"));
    // Afterwards the address is no longer running.
    a.send(packet(b->address, a.address, "CMD", "late"));
    EXPECT_EQ(a.read_packet(),
              packet(a.address, b->address, "SRVR_ERR",
                     "process " + b->address + " is not running (exited with status 5)"));
}

TEST(DaemonExit, long_exit_notice_is_cut_to_fit_a_peer_signal_buffer) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    b->send_packet("dro", "SRVR_ERR", std::string(3000, 'n'));
    EXPECT_EQ(b->read_packet(), packet(b->address, "dro", "ACK"));
    b->close();
    EXPECT_EQ(a.read_packet(), packet(a.address, b->address, "SRVR_ERR", std::string(1000, 'n')));
}

} // namespace
} // namespace zelm::daemon_test
