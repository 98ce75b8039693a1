// Large packets between two pipe channels go pipe to pipe by splice. These
// cases pin down what must not change with it: the bytes and their order,
// a receiver that stops reading (its senders' other traffic goes on), and
// either side going away while the rest of a packet still waits in the
// sender's pipe (neither stream loses its framing).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "wire/packet.h"

namespace zelm::daemon_test {
namespace {

// A body whose bytes differ with the packet and the offset.
std::string body_of(size_t size, int tag) {
    std::string body(size, '\0');
    for (size_t k = 0; k < size; ++k)
        body[k] = static_cast<char>((k * 131 + static_cast<size_t>(tag) * 17) >> 3);
    return body;
}

// The largest body that still fits one packet from `src` to `dest`.
size_t largest_body(const std::string& dest, const std::string& src) {
    size_t body = wire::kPacketLimit;
    while (wire::packet_size(dest.size(), src.size(), 4, body) >= wire::kPacketLimit)
        --body;
    return body;
}

// Writes from a thread (a sender may be held while the test reads
// elsewhere) and is joined, or left behind on a failed check.
struct Writer {
    std::thread thread;
    template <class F> explicit Writer(F f) : thread(f) {}
    void join() { thread.join(); }
    ~Writer() {
        if (thread.joinable()) thread.detach();
    }
};

TEST(DaemonSplice, large_packets_pass_pipe_to_pipe_unchanged_and_in_order) {
    Daemon d({"-v"});
    auto a = d.invoke_peer(d.session(), "--whole-packets");
    auto b = d.invoke_peer(d.session());
    ASSERT_TRUE(a && b);
    const size_t sizes[] = {300000, 40000, 700000, largest_body(b->address, a->address)};
    int tag = 0;
    for (size_t size : sizes) {
        std::string big = packet(b->address, a->address, "DATA", body_of(size, ++tag));
        std::string small = packet(b->address, a->address, "CMD", "after " + std::to_string(size));
        a->send(big + small);
        auto got = b->read_packet();
        ASSERT_TRUE(got) << size;
        EXPECT_TRUE(*got == big) << "packet of " << size << " bytes differs";
        EXPECT_EQ(b->read_packet(), small);
    }
    // The whole packet lands in the sender's pipe at once, so all but the one
    // that a first read takes whole go by splice.
    for (size_t size : {sizes[0], sizes[2], sizes[3]}) {
        std::string needle =
            " DATA (" +
            std::to_string(wire::packet_size(b->address.size(), a->address.size(), 4, size)) +
            " bytes, spliced)";
        EXPECT_TRUE(d.wait_log(needle)) << needle;
    }
}

// b stops reading while a streams to it: a's splice waits for b's full pipe
// only for the hold time, then its packet is queued, and a's packet to c
// gets through before b reads anything.
TEST(DaemonSplice, receiver_that_stops_reading_holds_its_sender_only_briefly) {
    Daemon d({"--high-water", std::to_string(64 << 20)});
    auto a = d.invoke_peer(d.session(), "--whole-packets");
    auto b = d.invoke_peer(d.session());
    auto c = d.invoke_peer(d.session());
    ASSERT_TRUE(a && b && c);
    std::vector<std::string> to_b;
    for (int i = 0; i < 4; ++i)
        to_b.push_back(packet(b->address, a->address, "DATA", body_of(900000, i)));
    std::string to_c = packet(c->address, a->address, "CMD", "not held up");
    Writer writer([&] {
        for (const auto& p : to_b)
            a->send(p);
        a->send(to_c);
    });
    EXPECT_EQ(c->read_packet(), to_c);
    for (size_t i = 0; i < to_b.size(); ++i) {
        auto got = b->read_packet();
        ASSERT_TRUE(got) << i;
        EXPECT_TRUE(*got == to_b[i]) << "packet " << i << " differs";
    }
    writer.join();
}

// With a long hold, a is held behind its packet to b until b dies; the rest
// of that packet is then dropped from a's pipe and a's next packets are read
// from their first byte.
TEST(DaemonSplice, receiver_dying_under_a_held_splice_leaves_the_sender_framed) {
    Daemon d({"--splice-hold", "600000"});
    auto a = d.invoke_peer(d.session(), "--whole-packets");
    auto b = d.invoke_peer(d.session());
    auto c = d.invoke_peer(d.session());
    ASSERT_TRUE(a && b && c);
    std::string to_c = packet(c->address, a->address, "CMD", "after the held packet");
    Writer writer([&] {
        for (int i = 0; i < 3; ++i)
            a->send(packet(b->address, a->address, "DATA", body_of(900000, i)));
        a->send(to_c);
    });
    // Held: nothing of a's gets past its packet to b while b does not read.
    EXPECT_FALSE(c->read_packet(300ms));
    ASSERT_EQ(::kill(b->pid(), SIGKILL), 0);
    EXPECT_EQ(c->read_packet(), to_c);
    bool told = false;
    while (auto p = a->read_packet()) {
        wire::PacketView v;
        ASSERT_TRUE(wire::split_packet(std::string_view(*p).substr(6), v));
        if (v.category == "SRVR_ERR" && v.src == b->address) {
            told = true;
            break;
        }
    }
    EXPECT_TRUE(told);
    writer.join();
}

// a ends while the rest of its packet to b waits in its pipe: the daemon
// reads that rest and what a sent after it, and b gets everything, whole and
// in order, before the notice of a's end.
TEST(DaemonSplice, sender_ending_under_a_held_splice_still_delivers_everything) {
    Daemon d({"--splice-hold", "600000"});
    auto a = d.invoke_peer(d.session(), "--whole-packets");
    auto b = d.invoke_peer(d.session());
    ASSERT_TRUE(a && b);
    std::vector<std::string> to_b = {
        packet(b->address, a->address, "DATA", body_of(900000, 1)),
        packet(b->address, a->address, "DATA", body_of(900000, 2)),
        packet(b->address, a->address, "END", "tail"),
    };
    for (const auto& p : to_b)
        a->send(p);
    a->close(); // the relay writes what it has, then exits
    for (size_t i = 0; i < to_b.size(); ++i) {
        auto got = b->read_packet();
        ASSERT_TRUE(got) << i;
        EXPECT_TRUE(*got == to_b[i]) << "packet " << i << " differs";
    }
    auto notice = b->read_packet();
    ASSERT_TRUE(notice);
    wire::PacketView v;
    ASSERT_TRUE(wire::split_packet(std::string_view(*notice).substr(6), v));
    EXPECT_EQ(v.category, "SRVR_ERR");
    EXPECT_EQ(v.src, a->address);
}

} // namespace
} // namespace zelm::daemon_test
