// Looking at traffic: --capture writes every routed packet, byte for byte,
// large ones that would otherwise go pipe to pipe included; a monitor gets
// a copy of each, and one that stops reading costs the daemon no more than
// its queue's bound while routing goes on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "daemon_harness.h"
#include "port_util.h"
#include "tools/pcapng_reader.h"
#include "wire/packet.h"

namespace zelm::daemon_test {
namespace {

std::string body_of(size_t size, int tag) {
    std::string body(size, '\0');
    for (size_t k = 0; k < size; ++k)
        body[k] = static_cast<char>((k * 131 + static_cast<size_t>(tag) * 17) >> 3);
    return body;
}

// A monitor's copy: "SECONDS NANOS LENGTH DROPPED HEX".
struct Copy {
    size_t length = 0, dropped = 0;
    std::string bytes;
};
std::optional<Copy> parse_copy(std::string_view body) {
    body = body.substr(0, body.find('\0'));
    Copy c;
    size_t words[4];
    for (size_t& w : words) {
        size_t space = body.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        auto [end, ec] = std::from_chars(body.data(), body.data() + space, w);
        if (ec != std::errc() || end != body.data() + space) return std::nullopt;
        body.remove_prefix(space + 1);
    }
    c.length = words[2];
    c.dropped = words[3];
    if (body.size() % 2) return std::nullopt;
    for (size_t i = 0; i < body.size(); i += 2)
        c.bytes.push_back(
            static_cast<char>(std::stoi(std::string(body.substr(i, 2)), nullptr, 16)));
    return c;
}

// The DATA body of a packet from "dro" to `to`, or nothing.
std::optional<std::string> copy_body(const std::optional<std::string>& packet,
                                     const std::string& to) {
    if (!packet) return std::nullopt;
    wire::PacketView v;
    if (!wire::split_packet(std::string_view(*packet).substr(wire::kLengthDigits), v) ||
        v.dest != to || v.src != "dro" || v.category != "DATA" || !v.body)
        return std::nullopt;
    return std::string(v.body, static_cast<size_t>(v.body_len));
}

TEST(DaemonCapture, every_routed_packet_is_written_as_on_the_wire) {
    std::string path = "/tmp/zelm-capture-" + std::to_string(::getpid()) + ".pcapng";
    Daemon d({"--no-port", "--capture", path});
    auto a = d.invoke_peer(d.session(), "--whole-packets");
    auto b = d.invoke_peer(d.session());
    ASSERT_TRUE(a && b);
    // Large enough to go pipe to pipe without a capture.
    std::string big = packet(b->address, a->address, "DATA", body_of(300000, 1));
    std::string cmd = packet(b->address, a->address, "CMD", "after the big one");
    a->send(big + cmd);
    EXPECT_EQ(b->read_packet(), big);
    EXPECT_EQ(b->read_packet(), cmd);
    std::string done = packet(a->address, b->address, "DONE", "ok");
    b->send(done);
    EXPECT_EQ(a->read_packet(), done);
    b->send_packet("7@nowhere", "CMD", "to nobody");
    std::string notice =
        packet(b->address, "7@nowhere", "SRVR_ERR", "process 7@nowhere is not running");
    EXPECT_EQ(b->read_packet(), notice);
    d.session().close();
    ASSERT_TRUE(d.wait_exit());
    ASSERT_TRUE(d.wait_log("capture: ")) << d.log();
    EXPECT_NE(d.log().find(" dropped"), std::string::npos);

    auto pcap = tools_test::read_pcapng(path);
    ::unlink(path.c_str());
    ASSERT_TRUE(pcap);
    EXPECT_EQ(pcap->link_type, 147);
    auto index_of = [&](const std::string& bytes) {
        for (size_t i = 0; i < pcap->packets.size(); ++i)
            if (pcap->packets[i].bytes == bytes) return static_cast<long>(i);
        return -1L;
    };
    // The packets of the processes, the daemon's answers and notices.
    std::string accept = packet(d.session().address, "dro", "ACCEPT", a->address);
    long order[] = {index_of(accept), index_of(big), index_of(cmd), index_of(done),
                    index_of(notice)};
    for (long i : order)
        EXPECT_GE(i, 0);
    EXPECT_LT(order[1], order[2]);
    EXPECT_LT(order[2], order[3]);
    uint64_t last = 0;
    for (const auto& p : pcap->packets) {
        EXPECT_EQ(p.original_length, p.bytes.size());
        EXPECT_EQ(std::stoul(p.bytes.substr(0, 6)), p.bytes.size() - 6);
        EXPECT_GE(p.microseconds, last);
        last = p.microseconds;
    }
}

TEST(DaemonCapture, a_capture_file_that_cannot_be_written_stops_the_start) {
    // Not a regular file either: a FIFO would hold the writer (and the
    // daemon's exit) for ever.
    for (const char* path : {"/nonexistent/dir/file.pcapng", "/dev/null"}) {
        auto status = run_daemon_alone({"--no-port", "--capture", path});
        ASSERT_TRUE(status) << path;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << path;
    }
}

// Under a file size limit (ulimit -f) the capture file stops at the limit
// with whole records only; the daemon lives on, routes every packet, says
// when writing failed and counts what it dropped.
TEST(DaemonCapture, a_file_size_limit_ends_the_capture_not_the_daemon) {
    constexpr rlim_t kLimit = 64 * 1024;
    rlimit limit{kLimit, kLimit};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0); // this case's process and the daemon
    std::string path = "/tmp/zelm-capture-limit-" + std::to_string(::getpid()) + ".pcapng";
    Daemon d({"--no-port", "--capture", path});
    auto a = d.invoke_peer(d.session(), "--whole-packets");
    auto b = d.invoke_peer(d.session());
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 10; ++i) {
        std::string data = packet(b->address, a->address, "DATA", body_of(20000, i));
        a->send(data);
        ASSERT_EQ(b->read_packet(), data) << i;
    }
    d.session().close();
    ASSERT_TRUE(d.wait_exit());
    ASSERT_TRUE(d.wait_log("dropped")) << d.log();
    EXPECT_NE(d.log().find("capture: write failed (File too large)"), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find(", 0 dropped"), std::string::npos) << d.log();

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LE(static_cast<rlim_t>(st.st_size), kLimit);
    auto pcap = tools_test::read_pcapng(path);
    ::unlink(path.c_str());
    ASSERT_TRUE(pcap) << "the file ends in a torn record";
    EXPECT_GE(pcap->packets.size(), 2u);
    for (const auto& p : pcap->packets)
        EXPECT_EQ(std::stoul(p.bytes.substr(0, 6)), p.bytes.size() - 6);
}

TEST(DaemonMonitor, copies_hold_the_exact_bytes_and_a_monitor_that_does_not_read_holds_nobody_up) {
    Daemon d({"--port", "0", "--high-water", std::to_string(1 << 20)});
    auto a = d.invoke_peer(d.session(), "--whole-packets");
    auto b = d.invoke_peer(d.session());
    ASSERT_TRUE(a && b);
    int port = d.tcp_port();
    ASSERT_GT(port, 0);
    std::string me = own_test_address(d);
    auto m = attach(port, me, "monitor");
    ASSERT_TRUE(m);
    m->send_packet("dro", "CMD", "monitor");
    EXPECT_EQ(m->read_packet(), packet(me, "dro", "EDONE"));

    std::string cmd = packet(b->address, a->address, "CMD", "watched");
    a->send(cmd);
    EXPECT_EQ(b->read_packet(), cmd);
    auto first = parse_copy(copy_body(m->read_packet(), me).value_or(""));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, cmd);
    EXPECT_EQ(first->length, cmd.size());
    EXPECT_EQ(first->dropped, 0u);

    // The monitor stops reading; 48 MiB pass from a to b all the same.
    long before_kib = d.peak_rss_kib();
    const std::string chunk = packet(b->address, a->address, "DATA", body_of(400000, 2));
    for (int i = 0; i < 120; ++i) {
        a->send(chunk);
        ASSERT_EQ(b->read_packet(), chunk) << i;
    }
    long growth_kib = d.peak_rss_kib() - before_kib;
    EXPECT_LT(growth_kib, 24 * 1024) << "the daemon grew by " << growth_kib << " KiB";
    // Read again: the copies that were queued (a copy of a large packet is
    // its first 128 KiB), until a second passes without one.
    size_t got = 0;
    while (auto body = copy_body(m->read_packet(1000ms), me)) {
        auto copy = parse_copy(*body);
        ASSERT_TRUE(copy) << got;
        EXPECT_EQ(copy->length, chunk.size());
        EXPECT_TRUE(copy->bytes == chunk.substr(0, 128 * 1024)) << got;
        ++got;
    }
    // The next copy tells how many were dropped: together, every packet.
    std::string after = packet(b->address, a->address, "CMD", "after");
    a->send(after);
    EXPECT_EQ(b->read_packet(), after);
    auto copy = parse_copy(copy_body(m->read_packet(), me).value_or(""));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->bytes, after);
    EXPECT_GT(copy->dropped, 0u);
    EXPECT_EQ(got + copy->dropped, 120u);
    m->send_packet("dro", "CMD", "monitor off");
    EXPECT_EQ(m->read_packet(), packet(me, "dro", "EDONE"));
}

TEST(DaemonMonitor, the_command_is_checked) {
    Daemon d({"--port", "0"});
    int port = d.tcp_port();
    ASSERT_GT(port, 0);
    std::string me = own_test_address(d);
    auto m = attach(port, me, "monitor");
    ASSERT_TRUE(m);
    m->send_packet("dro", "CMD", "monitor sideways");
    EXPECT_EQ(m->read_packet(), packet(me, "dro", "ENAK", "monitor takes on or off"));
    // A child of the daemon may monitor.
    d.session().send_packet("dro", "CMD", "monitor on");
    EXPECT_EQ(d.session().read_packet(), packet(d.session().address, "dro", "EDONE"));
}

} // namespace
} // namespace zelm::daemon_test
