// Routing between processes: exact bytes both ways, order, the source check,
// packets to addresses that are not running, and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "daemon_harness.h"

namespace zelm::daemon_test {
namespace {

TEST(DaemonRouting, packets_pass_both_ways_byte_for_byte) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    const std::string packets_a_to_b[] = {
        packet(b->address, a.address, "CMD", "run x"),
        packet(b->address, a.address, "ACK"),
        packet(b->address, a.address, "DATA", std::string("bin\0ary \xff body", 15)),
        packet("!g" + b->address, a.address, "BEGIN", "prefixed destination"),
        packet(b->address, "!s" + a.address, "STATUS?", ""),
    };
    for (const auto& bytes : packets_a_to_b) {
        a.send(bytes);
        EXPECT_EQ(b->read_packet(), bytes);
    }
    std::string done = packet(a.address, b->address, "DONE", "finished");
    b->send(done);
    EXPECT_EQ(a.read_packet(), done);
}

TEST(DaemonRouting, packets_from_one_sender_keep_their_order) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    std::string burst;
    for (int i = 0; i < 2000; ++i)
        burst += packet(b->address, a.address, "DATA", "n" + std::to_string(i));
    a.send(burst);
    for (int i = 0; i < 2000; ++i) {
        auto got = b->read_packet();
        ASSERT_EQ(got, packet(b->address, a.address, "DATA", "n" + std::to_string(i)));
    }
}

// Large packets are forwarded by reference to the block they were read
// into and small ones are copied and gathered; packets that straddle blocks
// or exceed one move to a new block. Mixed sizes to two peers, one of them
// not reading at first, check that no byte is taken from a reused block and
// that gathered and referenced packets keep their order.
TEST(DaemonRouting, mixed_small_and_large_packets_arrive_whole_and_in_order) {
    // A high-water mark above the burst: this is about buffers, not pauses.
    Daemon d({"--high-water", std::to_string(64 << 20)});
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    auto c = d.invoke_peer(a);
    ASSERT_TRUE(b && c);
    const size_t sizes[] = {10, 5000, 1, 70000, 300, 4095, 4096, 300000, 20, 131072, 7, 250000};
    auto nth = [&](const std::string& dest, int i) {
        size_t size = sizes[i % (sizeof sizes / sizeof sizes[0])];
        std::string body(size, static_cast<char>('A' + i % 26));
        std::string tag = std::to_string(i) + ":";
        body.replace(0, std::min(tag.size(), body.size()), tag.substr(0, body.size()));
        for (size_t k = tag.size(); k < body.size(); k += 997)
            body[k] = static_cast<char>(i * 31 + k);
        return packet(dest, a.address, "DATA", body);
    };
    constexpr int kEach = 48;
    std::string burst;
    for (int i = 0; i < kEach; ++i) {
        burst += nth(b->address, i);
        burst += nth(c->address, i);
    }
    std::thread writer([&] { a.send(burst); });
    struct Detach {
        std::thread& t;
        ~Detach() {
            if (t.joinable()) t.detach();
        } // a failed check leaves it blocked
    } detach{writer};
    // c reads everything while b does not read yet: b's queue holds
    // references into blocks that a's channel has moved past.
    for (int i = 0; i < kEach; ++i) {
        auto got = c->read_packet();
        ASSERT_TRUE(got) << "c: packet " << i;
        ASSERT_TRUE(*got == nth(c->address, i)) << "c: packet " << i << " differs";
    }
    writer.join();
    for (int i = 0; i < kEach; ++i) {
        auto got = b->read_packet();
        ASSERT_TRUE(got) << "b: packet " << i;
        ASSERT_TRUE(*got == nth(b->address, i)) << "b: packet " << i << " differs";
    }
}

TEST(DaemonRouting, spoofed_source_is_dropped_and_logged) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    auto c = d.invoke_peer(a);
    ASSERT_TRUE(b && c);
    // a pretends to be c, once plainly and once behind a server prefix.
    a.send(packet(b->address, c->address, "CMD", "forged"));
    a.send(packet(b->address, "!g" + c->address, "CMD", "forged"));
    a.send(packet(b->address, "dro", "KILL"));
    std::string honest = packet(b->address, a.address, "CMD", "honest");
    a.send(honest);
    EXPECT_EQ(b->read_packet(), honest);
    EXPECT_TRUE(d.wait_log("refused packet from " + a.address + ": source " + c->address));
    EXPECT_TRUE(d.wait_log("refused packet from " + a.address + ": source dro"));
}

TEST(DaemonRouting, packet_to_an_address_not_running_is_answered_with_srvr_err) {
    Daemon d;
    Link& a = d.session();
    for (std::string dead : {std::string("999999999@") + d.host(), std::string("1@elsewhere")}) {
        a.send(packet(dead, a.address, "CMD", "anyone?"));
        EXPECT_EQ(a.read_packet(),
                  packet(a.address, dead, "SRVR_ERR", "process " + dead + " is not running"));
        a.send(packet("!g" + dead, a.address, "CMD", "anyone?"));
        EXPECT_EQ(a.read_packet(),
                  packet(a.address, dead, "SRVR_ERR", "process " + dead + " is not running"));
    }
    // A bare server prefix is no address: the notice must still be a packet
    // whose source is a word.
    a.send(packet("!z", a.address, "CMD", "anyone?"));
    EXPECT_EQ(a.read_packet(), packet(a.address, "!z", "SRVR_ERR", "process !z is not running"));
}

struct HostileCase {
    const char* name;
    std::string bytes;
    const char* logged;
};

TEST(DaemonRouting, hostile_input_closes_only_that_connection) {
    const HostileCase cases[] = {
        {"non-digit length", "00x012abc def ghi", "packet length is not six digits"},
        {"length over the limit", "999999" + std::string(64, 'a'), "packet length over the limit"},
        {"fewer than three words", std::string("000010ab cdefg\0\0", 16),
         "fewer than three header words"},
        {"empty header word", std::string("000006  CMD\0", 12), "fewer than three header words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d;
        Link& a = d.session();
        auto b = d.invoke_peer(a);
        ASSERT_TRUE(b);
        b->send(c.bytes);
        EXPECT_TRUE(b->closed()) << d.log(); // the daemon closed b's channel
        auto notice = a.read_packet();
        ASSERT_TRUE(notice) << d.log();
        EXPECT_EQ(notice->substr(6, a.address.size() + b->address.size() + 11),
                  a.address + " " + b->address + " SRVR_ERR ");
        EXPECT_TRUE(d.wait_log(c.logged));
        // The daemon keeps serving the others.
        auto e = d.invoke_peer(a);
        ASSERT_TRUE(e);
        std::string cmd = packet(e->address, a.address, "CMD", "still here");
        a.send(cmd);
        EXPECT_EQ(e->read_packet(), cmd);
    }
}

} // namespace
} // namespace zelm::daemon_test
