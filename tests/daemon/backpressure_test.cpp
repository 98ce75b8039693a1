// A fast sender and a stalled receiver: the daemon pauses the sender instead
// of buffering without bound, and once the receiver reads again every packet
// arrives, unchanged and in order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "daemon_harness.h"

namespace zelm::daemon_test {
namespace {

TEST(DaemonBackpressure, stalled_receiver_pauses_the_sender_and_loses_nothing) {
    constexpr size_t kHighWater = 1 << 20;
    // Under AddressSanitizer freed memory is held in a quarantine and stays
    // resident; without it the daemon's peak is what the daemon holds.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS",
             (asan + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    Daemon d({"-v", "--high-water", std::to_string(kHighWater)});
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    long baseline_kib = d.peak_rss_kib();

    constexpr int kPackets = 128;
    auto nth = [&](int i) {
        std::string body(256 * 1024, static_cast<char>('a' + i % 26));
        body.replace(0, 8, std::to_string(100000000 + i));
        return packet(b->address, a.address, "DATA", body);
    };
    // 32 MiB from a to b, while b reads nothing.
    std::thread writer([&] {
        for (int i = 0; i < kPackets; ++i)
            a.send(nth(i));
    });
    EXPECT_TRUE(d.wait_log("pausing " + a.address)) << d.log();
    for (int i = 0; i < kPackets; ++i) {
        auto got = b->read_packet();
        ASSERT_TRUE(got) << "packet " << i;
        ASSERT_TRUE(*got == nth(i)) << "packet " << i << " differs";
    }
    writer.join();
    EXPECT_TRUE(d.wait_log("resuming " + a.address));
    // The daemon held about the high-water mark, never the 32 MiB in flight.
    long peak_kib = d.peak_rss_kib();
    EXPECT_LT(peak_kib - baseline_kib, 12 * 1024) << "peak " << peak_kib << " KiB";
}

} // namespace
} // namespace zelm::daemon_test
