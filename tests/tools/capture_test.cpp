// vldaemon --capture and zelmctl monitor --pcap on the same exchange: both
// files parse, hold the same bytes for the packets both saw, and tshark
// reads the daemon's with the dissector.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tool_harness.h"

namespace zelm::tools_test {
namespace {

TEST(Capture, the_daemon_and_a_monitor_write_the_same_packets) {
    // The file names include the test's pid, so concurrent runs do not overwrite each other's
    // captures.
    std::string capture = "/tmp/zelm-tools-capture-" + std::to_string(::getpid()) + ".pcapng";
    std::string copies = capture + ".monitor";
    Daemon d({"--capture", capture});
    ASSERT_GT(d.port(), 0) << d.log();
    std::string port = std::to_string(d.port());
    Result started = run({ZELMCTL_BIN, "--port", port, "invoke", "demo_server"});
    ASSERT_EQ(started.status, 0) << started.err;
    // The first output line of invoke is taken as the started server's address, which becomes the
    // CMD's destination.
    std::string a = started.out.substr(0, started.out.find('\n'));
    Running monitor({ZELMCTL_BIN, "--port", port, "monitor", "--pcap", copies, "--category", "DONE",
                     "--count", "1"});
    // Waiting for the daemon to log the monitor ensures it is registered before the CMD; otherwise
    // it could miss the single DONE that its "--count 1" waits for.
    ASSERT_TRUE(d.wait_log("monitor on: ")) << d.log();
    Result cmd = run({ZELMCTL_BIN, "--port", port, "cmd", a, "upper captured"});
    ASSERT_EQ(cmd.status, 0) << cmd.err;
    // The daemon is stopped before the files are read, so its capture is complete.
    EXPECT_EQ(monitor.wait_exit(), 0);
    EXPECT_EQ(d.stop(), 0);

    auto from_daemon = read_pcapng(capture);
    auto from_monitor = read_pcapng(copies);
    ::unlink(capture.c_str());
    ::unlink(copies.c_str());
    ASSERT_TRUE(from_daemon && from_monitor);
    // Both files must declare the same link type, 147.
    EXPECT_EQ(from_daemon->link_type, 147);
    EXPECT_EQ(from_monitor->link_type, 147);
    // Everything the monitor got up to the DONE (it writes all it gets,
    // unfiltered) is in the daemon's file, in the same order.
    ASSERT_FALSE(from_monitor->packets.empty());
    EXPECT_NE(from_monitor->packets.back().bytes.find(" DONE CAPTURED"), std::string::npos);
    // `at` only moves forward, so the monitor's packets must appear in the daemon's file as an
    // ordered subsequence, each with the same timestamp; other traffic in the daemon's file is
    // skipped.
    size_t at = 0;
    for (const auto& p : from_monitor->packets) {
        while (at < from_daemon->packets.size() && from_daemon->packets[at].bytes != p.bytes)
            ++at;
        ASSERT_LT(at, from_daemon->packets.size()) << "not in the daemon's file: " << p.bytes;
        EXPECT_EQ(from_daemon->packets[at].microseconds, p.microseconds);
    }
}

TEST(Capture, tshark_reads_the_daemons_file_with_the_dissector) {
    // Skipped, not failed, when tshark is absent.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it)";
    std::string capture = "/tmp/zelm-tools-tshark-" + std::to_string(::getpid()) + ".pcapng";
    Daemon d({"--capture", capture});
    ASSERT_GT(d.port(), 0) << d.log();
    std::string port = std::to_string(d.port());
    Result started = run({ZELMCTL_BIN, "--port", port, "invoke", "demo_server"});
    std::string a = started.out.substr(0, started.out.find('\n'));
    ASSERT_EQ(run({ZELMCTL_BIN, "--port", port, "cmd", a, "upper via tshark"}).status, 0);
    d.stop();
    // One output line per packet, with the chosen fields joined by "|", filtered to CMD and DONE
    // packets.
    Result r = run({"/usr/bin/tshark",
                    "-X",
                    std::string("lua_script:") + DISSECTOR,
                    "-r",
                    capture,
                    "-T",
                    "fields",
                    "-E",
                    "separator=|",
                    "-e",
                    "zelm.src",
                    "-e",
                    "zelm.dest",
                    "-e",
                    "zelm.category",
                    "-e",
                    "zelm.category_code",
                    "-e",
                    "zelm.body",
                    "-Y",
                    "zelm.category == \"CMD\" || zelm.category == \"DONE\""});
    ::unlink(capture.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    // zelmctl's own address is the CMD's source.
    std::string client = r.out.substr(0, r.out.find('|'));
    // Exactly two lines are expected: the CMD with code 7 and the DONE with code 8, whose body is
    // the command's argument upper-cased.
    EXPECT_EQ(r.out, client + "|" + a + "|CMD|7|upper via tshark\n" + a + "|" + client +
                         "|DONE|8|VIA TSHARK\n");
    EXPECT_EQ(run({"/usr/bin/tshark", "-X", std::string("lua_script:") + DISSECTOR, "-r", capture,
                   "-Y", "zelm.malformed"})
                  .out,
              "");
}

} // namespace
} // namespace zelm::tools_test
