// runtime_bench: the library's own cost per packet, measured against raw
// pipes in the same run. This process plays the daemon (the test harness's
// PeerHarness over pipes) for a library process that is this binary started
// with "--peer"; no vldaemon is involved.
//
//   runtime_bench [--quick]
//
// Each figure is the best of three runs: the machine is shared, and the
// best run is the one least disturbed by others.
//
// Measured:
//   a. CMD -> ACK round trip: the harness writes a CMD packet, the library's
//      input thread forwards it, the main loop dispatches it and writes the
//      ACK, the harness reads it; against a raw ping-pong of the same bytes
//      through a pipe pair with a child that echoes them back;
//   b. DATA streaming: the library process sends BEGIN, DATA records of 100 B
//      and of 64 KiB with zelm_send_send_msg (packed into packets), END; the
//      harness reads every packet. MB/s of record bytes, against the same
//      number of bytes written by a child into a raw pipe in 32 KiB and
//      64 KiB writes.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/peer_harness.h"
#include "wire/packet.h"
#include "zelm.h"

namespace {

using bench::Clock;
using bench::read_all;
using bench::seconds_since;
using bench::write_all;
using zelm::test::PeerHarness;

// ---- the library process -------------------------------------------------

int g_parent = -1;

void on_message(int handle) {
    if (handle < 0) return;
    const ZelmEntry& e = ZelmMessage[handle];
    if (e.lastCategory != ZELM_CMD || !e.lastText) return;
    int count = 0, size = 0;
    if (std::sscanf(e.lastText, "stream %d %d", &count, &size) != 2) return;
    std::string record(static_cast<size_t>(size), 'r');
    int ok = zelm_send_send_msg(handle, ZELM_BEGIN, "b", 0);
    for (int i = 0; ok && i < count; ++i)
        ok = zelm_send_send_msg(handle, ZELM_DATA, record.data(), size);
    if (ok) zelm_send_send_msg(handle, ZELM_END, "e", 0);
}

int run_peer(int argc, char** argv) {
    if (!zelm_init(&argc, argv, &g_parent)) return 2;
    zelm_set_callback(on_message);
    VLnvtMainLoop();
    return 0;
}

// ---- raw baselines ---------------------------------------------------------

// Round trips of `size` bytes through a pipe pair and an echoing child.
double raw_round_trip_us(size_t size, int rounds) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(to[1]);
        ::close(from[0]);
        std::vector<char> buf(size);
        while (read_all(to[0], buf.data(), size) && write_all(from[1], buf.data(), size)) {
        }
        ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    std::vector<char> buf(size, 'p');
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (!write_all(to[1], buf.data(), size) || !read_all(from[0], buf.data(), size)) break;
    }
    double us = seconds_since(start) * 1e6 / rounds;
    ::close(to[1]);
    ::close(from[0]);
    ::waitpid(child, nullptr, 0);
    return us;
}

// MB/s of `total` bytes written by a child in `chunk`-byte writes.
double raw_stream_mbs(size_t total, size_t chunk) {
    int p[2];
    if (::pipe(p) != 0) return -1;
    auto start = Clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(p[0]);
        std::vector<char> buf(chunk, 'r');
        for (size_t done = 0; done < total; done += chunk)
            if (!write_all(p[1], buf.data(), std::min(chunk, total - done))) break;
        ::_exit(0);
    }
    ::close(p[1]);
    std::vector<char> buf(65536);
    size_t got = 0;
    for (ssize_t n; (n = ::read(p[0], buf.data(), buf.size())) > 0;)
        got += static_cast<size_t>(n);
    double s = seconds_since(start);
    ::close(p[0]);
    ::waitpid(child, nullptr, 0);
    return got / s / 1e6;
}

// ---- through the library -------------------------------------------------

bool start_peer(PeerHarness& peer, const char* self) {
    if (!peer.start(self, {"--peer"})) return false;
    auto idle = peer.next_packet();
    return idle && idle->category == "STATUS";
}

// Mean CMD -> ACK round trip; `packet_size` gets the CMD packet's size.
double library_round_trip_us(const char* self, int rounds, size_t& packet_size) {
    PeerHarness peer;
    if (!start_peer(peer, self)) return -1;
    std::string cmd;
    zelm::wire::append_packet(cmd, peer.address(), PeerHarness::kParent, "CMD", "ping");
    packet_size = cmd.size();
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (!peer.send_raw(cmd)) return -1;
        auto ack = peer.next_packet();
        if (!ack || ack->category != "ACK") return -1;
    }
    return seconds_since(start) * 1e6 / rounds;
}

// MB/s of record bytes in one stream of `count` records of `size` bytes.
double library_stream_mbs(const char* self, int count, int size) {
    PeerHarness peer;
    if (!start_peer(peer, self)) return -1;
    auto start = Clock::now();
    peer.send_from_parent("CMD", "stream " + std::to_string(count) + " " + std::to_string(size));
    size_t records = 0;
    for (;;) {
        auto p = peer.next_packet(60000);
        if (!p) return -1;
        if (p->category == "BEGIN") {
            peer.send_from_parent("ACK");
        } else if (p->category == "DATA") {
            // Records are counted by walking their six-digit lengths.
            std::string_view body(p->body);
            while (body.size() >= 6) {
                size_t n = 0;
                for (int d = 0; d < 6; ++d)
                    n = n * 10 + static_cast<size_t>(body[d] - '0');
                body.remove_prefix(std::min(body.size(), 6 + n));
                ++records;
            }
        } else if (p->category == "END") {
            peer.send_from_parent("ACK");
            break;
        }
    }
    double s = seconds_since(start);
    if (records != static_cast<size_t>(count)) {
        std::fprintf(stderr, "stream of %d x %d: %zu records arrived\n", count, size, records);
        return -1;
    }
    return double(count) * size / s / 1e6;
}

template <typename F> double best_of_3(F&& run, bool lower_is_better) {
    double best = run();
    for (int i = 0; i < 2; ++i) {
        double v = run();
        if (v >= 0 && (best < 0 || (lower_is_better ? v < best : v > best))) best = v;
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) return run_peer(argc, argv);
    bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const char* self = argv[0];
    int rounds = quick ? 2000 : 20000;
    size_t total = quick ? (16u << 20) : (128u << 20);

    size_t packet = 0;
    double lib_rt = best_of_3([&] { return library_round_trip_us(self, rounds, packet); }, true);
    double raw_rt = best_of_3([&] { return raw_round_trip_us(packet, rounds); }, true);

    struct Stream {
        int size;
        size_t raw_chunk;
    } streams[] = {{100, 32768}, {65536, 65536}};

    std::printf("runtime_bench (%s)\n\n", quick ? "quick" : "full");
    std::printf("%-44s %12s %12s %8s\n", "measure", "library", "raw pipe", "ratio");
    std::printf("%-44s %9.2f us %9.2f us %7.2fx\n", "CMD -> ACK round trip (mean)", lib_rt, raw_rt,
                lib_rt / raw_rt);
    for (const Stream& s : streams) {
        int count = static_cast<int>(total / static_cast<size_t>(s.size));
        double lib = best_of_3([&] { return library_stream_mbs(self, count, s.size); }, false);
        double raw = best_of_3(
            [&] { return raw_stream_mbs(static_cast<size_t>(count) * s.size, s.raw_chunk); },
            false);
        char label[64];
        std::snprintf(label, sizeof label, "DATA stream, %d B records (MB/s)", s.size);
        std::printf("%-44s %12.0f %12.0f %7.2fx\n", label, lib, raw, raw / lib);
    }
    std::printf("\nratio: library time over raw pipe time (higher is slower)\n");
    return lib_rt < 0 ? 1 : 0;
}
