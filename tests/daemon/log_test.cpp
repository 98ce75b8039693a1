// The daemon's log: a standard error that nobody reads never holds up
// routing, peer text cannot forge lines, STDERR lines are rate-limited per
// process, and children's standard error goes through the log.
#include <gtest/gtest.h>

#include <sstream>

#include "daemon_harness.h"

namespace zelm::daemon_test {
namespace {

TEST(DaemonLog, unread_log_never_stops_routing_and_dropped_lines_are_counted) {
    Daemon d({}, {}, /*hold_log=*/true);
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    // Each refused command is a log line of about 600 bytes: together far
    // more than the log pipe holds.
    const std::string command = "unknown " + std::string(500, 'c');
    for (int i = 0; i < 3000; ++i) {
        a.send_packet("dro", "CMD", command);
        ASSERT_EQ(a.read_packet(), packet(a.address, "dro", "ENAK", "unknown daemon command"))
            << "command " << i;
    }
    std::string cmd = packet(b->address, a.address, "CMD", "still routed");
    a.send(cmd);
    EXPECT_EQ(b->read_packet(), cmd);
    d.release_log();
    EXPECT_TRUE(d.wait_log("log lines dropped: standard error was not read"));
}

TEST(DaemonLog, peer_text_is_escaped_so_it_cannot_forge_lines) {
    Daemon d;
    Link& a = d.session();
    a.send_packet("dro", "STDERR", "evil\n00:00:00.000 vldaemon: forged\x1b[2J\\");
    EXPECT_TRUE(d.wait_log("STDERR " + a.address +
                           ": evil\\x0a00:00:00.000 vldaemon: forged\\x1b[2J\\\\\n"))
        << d.log();
    EXPECT_EQ(d.log().find("\n00:00:00.000 vldaemon: forged"), std::string::npos);
}

TEST(DaemonLog, stderr_lines_are_rate_limited_per_process) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    constexpr int kLines = 400;
    for (int i = 0; i < kLines; ++i)
        b->send_packet("dro", "STDERR", "noise " + std::to_string(i));
    b->close(); // at its end the count of dropped lines is logged
    ASSERT_TRUE(d.wait_log("lines of standard error dropped")) << d.log();
    ASSERT_TRUE(d.wait_log("exit " + b->address));
    std::istringstream log(d.log());
    int logged = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find("STDERR " + b->address + ": noise") != std::string::npos) ++logged;
    EXPECT_GE(logged, 50); // the burst
    EXPECT_LT(logged, kLines);
}

TEST(DaemonLog, child_standard_error_is_logged_with_its_address) {
    Daemon d;
    Link& a = d.session();
    a.send_packet("dro", "INVOKERN", d.work_dir() + " sh -c \"echo complaint >&2\"");
    auto accept = a.read_packet();
    ASSERT_TRUE(accept) << d.log();
    std::string sh = accept->substr(accept->find(" ACCEPT ") + 8);
    sh = sh.substr(0, sh.find('\0'));
    EXPECT_TRUE(d.wait_log("stderr " + sh + ": complaint\n")) << d.log();
}

} // namespace
} // namespace zelm::daemon_test
