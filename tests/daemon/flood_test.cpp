// Floods that used to make the daemon's memory grow without limit: packets a
// process sends itself, answers to a process that never reads (REJECT, the
// notice for a dead address, QUERYP), the QUERY? relay, a broadcast to many
// processes that never read, and a sender to a non-reader. During each, the
// daemon's peak resident memory (VmHWM from /proc) stays under 64 MiB and an
// unrelated pair keeps exchanging messages; afterwards the daemon still
// routes. How fast the pair is served is the benchmark's business
// (bench/flood_bench.cpp), not this test's.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "daemon_harness.h"

namespace zelm::daemon_test {
namespace {

constexpr long kBoundKib = 64 * 1024;
// How long the flood writes at most. Past what the daemon may hold, so a
// daemon that keeps everything it is sent shows it. Under ThreadSanitizer
// the memory is not measured (below) and the flood is there for races: 32
// MiB still pass the high-water mark and the memory ceiling, while the
// floods that are never held (small answers to large packets) no longer
// take some 25 s of CPU, which a busy machine stretched past the case's
// timeout.
size_t flood_bytes() {
#if defined(__SANITIZE_THREAD__)
    return 32u << 20;
#else
    return std::getenv("ZELM_SANITIZED") ? 160u << 20 : 320u << 20;
#endif
}

struct Scene {
    Daemon& d;
    Link& flooder;
    Link& owner; // a process that never reads
};

struct FloodCase {
    const char* name;
    int non_readers; // processes besides the flooder that never read
    // The flood's next packet.
    std::function<std::string(const Scene&)> next;
};

const FloodCase kFloods[] = {
    {"packets_to_itself", 0,
     [](const Scene& s) {
         return packet(s.flooder.address, s.flooder.address, "DATA", std::string(64 << 10, 's'));
     }},
    {"reject_echoing_a_long_program_name", 0,
     [](const Scene& s) {
         return packet("dro", s.flooder.address, "INVOKE",
                       s.d.work_dir() + " " + std::string(100000, 'p'));
     }},
    {"notice_echoing_a_long_dead_address", 0,
     [](const Scene& s) {
         return packet(std::string(100000, '9') + "@nowhere", s.flooder.address, "CMD", "x");
     }},
    {"process_listings", 0,
     [](const Scene& s) {
         return packet("dro", s.flooder.address, "QUERYP?",
                       "NULL@NULL NULL NULL AllProcess ByName");
     }},
    {"query_relayed_to_a_non_reader", 1,
     [](const Scene& s) {
         return packet("dro", s.flooder.address, "QUERY?",
                       s.owner.address + ":" + std::string(200, 'q'));
     }},
    {"broadcast_to_many_non_readers", 16,
     [](const Scene& s) {
         return packet("dro", s.flooder.address, "BROADCAST", std::string(512 << 10, 'b'));
     }},
    {"stream_to_a_non_reader", 1,
     [](const Scene& s) {
         return packet(s.owner.address, s.flooder.address, "DATA", std::string(256 << 10, 'd'));
     }},
};

// Writes the flood from its own thread until the daemon stops taking it (no
// room for two seconds: it no longer reads the flooder), the volume is
// written, or the socket is shut down.
class Flood {
  public:
    Flood(const Scene& scene, const FloodCase& c) : fd_(scene.flooder.fd()) {
        thread_ = std::thread([this, scene, &c] {
            size_t written = 0;
            while (written < flood_bytes()) {
                std::string bytes = c.next(scene);
                for (size_t done = 0; done < bytes.size();) {
                    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        done += static_cast<size_t>(n);
                    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        pollfd p{fd_, POLLOUT, 0};
                        if (::poll(&p, 1, finished() ? -1 : 2000) == 0) finish(); // held
                    } else {
                        return finish();
                    }
                }
                written += bytes.size();
            }
            finish();
        });
    }
    ~Flood() { stop(); }
    // Waits until the flood is held or complete.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return finished_; });
    }
    void stop() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

  private:
    bool finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    void finish() {
        std::lock_guard lock(mutex_);
        finished_ = true;
        cv_.notify_all();
    }
    int fd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool finished_ = false;
    std::thread thread_;
};

bool is_broadcast(const std::string& bytes) {
    return bytes.find(" BROADCAST ") != std::string::npos;
}

// Reads `link` until `want` arrives, skipping broadcasts, and meanwhile reads
// (and drops the broadcasts of) `other`: a relay_client copies both ways in
// one thread, so while the test does not read a link, what the test sends
// through it does not move either.
void await_packet(Daemon& d, Link& link, const std::string& want, Link& other) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        while (auto got = link.read_packet(50ms)) {
            if (is_broadcast(*got)) continue;
            ASSERT_EQ(*got, want);
            return;
        }
        while (auto got = other.read_packet(50ms))
            ASSERT_TRUE(is_broadcast(*got)) << *got;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fds[2] = {{link.fd(), POLLIN, 0}, {other.fd(), POLLIN, 0}};
        ASSERT_TRUE(left.count() > 0 && ::poll(fds, 2, static_cast<int>(left.count())) > 0)
            << "waiting for " << want << "\n"
            << d.log();
    }
}

void exchange(Daemon& d, Link& p, Link& q, int n) {
    std::string cmd = packet(q.address, p.address, "CMD", "ping " + std::to_string(n));
    std::string done = packet(p.address, q.address, "DONE", "pong " + std::to_string(n));
    p.send(cmd);
    ASSERT_NO_FATAL_FAILURE(await_packet(d, q, cmd, p));
    q.send(done);
    ASSERT_NO_FATAL_FAILURE(await_packet(d, p, done, q));
}

class DaemonFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(DaemonFlood, memory_stays_bounded_and_an_unrelated_pair_is_served) {
    const FloodCase& c = GetParam();
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS",
             (asan + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    Daemon d;
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    Link& a = d.session();
    auto p = d.invoke_peer(a);
    auto q = d.invoke_peer(a);
    auto flooder = d.invoke_peer(a, "--no-read");
    ASSERT_TRUE(p && q && flooder);
    std::vector<std::unique_ptr<Link>> non_readers;
    for (int i = 0; i < std::max(c.non_readers, 1); ++i) {
        non_readers.push_back(d.invoke_peer(a, "--no-read"));
        ASSERT_TRUE(non_readers.back());
    }
    long baseline_kib = d.peak_rss_kib();
    bool sanitized = std::getenv("ZELM_SANITIZED") != nullptr;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps shadow and history for every byte the daemon
    // touches: the flood still runs (for races), its memory tells nothing.
    constexpr long kBound = std::numeric_limits<long>::max();
#else
    constexpr long kBound = kBoundKib;
#endif

    Scene scene{d, *flooder, *non_readers.front()};
    {
        Flood flood(scene, c);
        for (int i = 0; i < 20; ++i)
            ASSERT_NO_FATAL_FAILURE(exchange(d, *p, *q, i));
        flood.wait();
        for (int i = 20; i < 40; ++i)
            ASSERT_NO_FATAL_FAILURE(exchange(d, *p, *q, i));
        long peak_kib = d.peak_rss_kib();
        // Under AddressSanitizer the daemon starts larger (shadow memory):
        // there the bound is on the growth.
        EXPECT_LT(sanitized ? peak_kib - baseline_kib : peak_kib, kBound)
            << "peak " << peak_kib << " KiB, at the start " << baseline_kib << " KiB";
    } // the flooder's connection is shut: its relay exits
    // The daemon lives on and still routes.
    for (int i = 40; i < 45; ++i)
        ASSERT_NO_FATAL_FAILURE(exchange(d, *p, *q, i));
    EXPECT_LT(sanitized ? d.peak_rss_kib() - baseline_kib : d.peak_rss_kib(), kBound);
}

INSTANTIATE_TEST_SUITE_P(Floods, DaemonFlood, ::testing::ValuesIn(kFloods),
                         [](const auto& info) { return std::string(info.param.name); });

// Many queues that are each under the high-water mark can together pass the
// memory ceiling: then the process with the largest unread queue is closed,
// and only as many as it takes to get under the ceiling.
TEST(DaemonCeiling, largest_unread_queue_is_closed_and_no_other) {
    Daemon d({"--high-water", "1048576", "--memory-ceiling", "1572864"});
    Link& a = d.session();
    std::unique_ptr<Link> senders[2], sinks[2];
    for (int i = 0; i < 2; ++i) {
        senders[i] = d.invoke_peer(a, "--no-read");
        sinks[i] = d.invoke_peer(a, "--no-read");
        ASSERT_TRUE(senders[i] && sinks[i]);
    }
    auto stream_to = [](Link& sink) {
        return FloodCase{"stream", 0, [&sink](const Scene& s) {
                             return packet(sink.address, s.flooder.address, "DATA",
                                           std::string(48 << 10, 'd'));
                         }};
    };
    FloodCase cases[] = {stream_to(*sinks[0]), stream_to(*sinks[1])};
    Flood first({d, *senders[0], *sinks[0]}, cases[0]);
    Flood second({d, *senders[1], *sinks[1]}, cases[1]);
    auto notice = a.read_packet();
    ASSERT_TRUE(notice) << d.log();
    int closed = notice->find(" " + sinks[0]->address + " SRVR_ERR ") != std::string::npos ? 0 : 1;
    EXPECT_NE(notice->find(" " + sinks[closed]->address + " SRVR_ERR "), std::string::npos)
        << *notice;
    EXPECT_TRUE(d.wait_log("memory ceiling of 1572864 bytes reached")) << d.log();
    first.wait();
    second.wait();
    // The other sink still runs.
    a.send_packet("dro", "QUERYP?",
                  "NULL@NULL NULL " + sinks[1 - closed]->address + " AllProcess ByAddr");
    auto listing = a.read_packet();
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find(sinks[1 - closed]->address + " IDLE"), std::string::npos) << *listing;
    EXPECT_EQ(d.log().find("closing " + sinks[1 - closed]->address), std::string::npos) << d.log();
}

} // namespace
} // namespace zelm::daemon_test
