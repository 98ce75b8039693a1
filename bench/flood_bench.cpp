// flood_bench: vldaemon under the floods that used to make its memory grow
// without limit, with an unrelated pair exchanging messages meanwhile.
//
//   flood_bench [--seconds N]   each flood runs N seconds (default 10)
//
// It starts "vldaemon -- flood_bench --role session". The session program
// starts an echo partner and measures CMD -> DONE round trips with it, first
// with nothing else going on, then during each flood. A flood is one program
// (or one plus processes that never read) that writes to its channel as fast
// as the daemon takes it and never reads: packets to itself, requests whose
// answers echo a long name or address, process listings, questions relayed
// to a process that does not read, a broadcast to sixteen processes that do
// not read, a stream to one, and STDERR lines. For each flood it prints the
// daemon's largest resident memory (sampled from /proc) and the pair's
// round trips against the quiet ones. Goals: memory under 64 MiB, at most
// 10 ms added to the pair's round trip.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_packets.h"
#include "bench_util.h"
#include "wire/packet.h"

namespace {

namespace wire = zelm::wire;
using bench::Clock;

void die(const char* what) {
    std::fprintf(stderr, "flood_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void write_all(int fd, std::string_view bytes) {
    if (!bench::write_all(fd, bytes.data(), bytes.size())) std::exit(0); // the daemon is gone
}

using bench::own_address;
using bench::packet;

// Whole packets from one descriptor.
class Reader {
  public:
    explicit Reader(int fd) : fd_(fd) {}
    std::string next() {
        for (;;) {
            wire::Frame f = wire::next_frame(buf_);
            if (f.status == wire::FrameStatus::complete) {
                std::string bytes = buf_.substr(0, f.size);
                buf_.erase(0, f.size);
                return bytes;
            }
            if (f.status != wire::FrameStatus::need_more) die("bad packet");
            char chunk[256 * 1024];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) std::exit(0);
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

  private:
    int fd_;
    std::string buf_;
};

// The packet's words point into `bytes`.
wire::PacketView split(const std::string& bytes) {
    wire::PacketView pkt;
    if (!wire::split_packet(std::string_view(bytes).substr(wire::kLengthDigits), pkt)) die("split");
    return pkt;
}

std::string body_of(const wire::PacketView& pkt) {
    std::string body(pkt.body ? pkt.body : "", pkt.body ? static_cast<size_t>(pkt.body_len) : 0);
    return body.substr(0, body.find('\0'));
}

[[noreturn]] void serve_echo() {
    std::string self = own_address();
    Reader reader(0);
    for (;;) {
        std::string bytes = reader.next();
        wire::PacketView pkt = split(bytes);
        if (pkt.category == "CMD") write_all(1, packet(pkt.src, self, "DONE", "pong"));
    }
}

// Never reads its channel; writes the flood of `kind` for ever.
[[noreturn]] void flood(const std::string& kind, const std::string& target) {
    std::string self = own_address();
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) die("getcwd");
    std::string bytes;
    if (kind == "self") {
        bytes = packet(self, self, "DATA", std::string(64 << 10, 's'));
    } else if (kind == "reject") {
        bytes = packet("dro", self, "INVOKE", std::string(cwd) + " " + std::string(100000, 'p'));
    } else if (kind == "dead") {
        bytes = packet(std::string(100000, '9') + "@nowhere", self, "CMD", "x");
    } else if (kind == "queryp") {
        bytes = packet("dro", self, "QUERYP?", "NULL@NULL NULL NULL AllProcess ByName");
    } else if (kind == "query") {
        bytes = packet("dro", self, "QUERY?", target + ":" + std::string(200, 'q'));
    } else if (kind == "broadcast") {
        bytes = packet("dro", self, "BROADCAST", std::string(512 << 10, 'b'));
    } else if (kind == "stream") {
        bytes = packet(target, self, "DATA", std::string(256 << 10, 'd'));
    } else if (kind == "stderr") {
        bytes = packet("dro", self, "STDERR", std::string(200, 'e'));
    } else {
        die("unknown flood");
    }
    std::string batch;
    while (batch.size() < (256u << 10))
        batch += bytes;
    for (;;)
        write_all(1, batch);
}

struct Flood {
    const char* kind;
    int non_readers;
};
constexpr Flood kFloods[] = {{"self", 0},  {"reject", 0},     {"dead", 0},   {"queryp", 0},
                             {"query", 1}, {"broadcast", 16}, {"stream", 1}, {"stderr", 0}};

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Session {
    std::string self = own_address();
    Reader daemon{0};
    pid_t daemon_pid = ::getppid();

    std::string invoke(const std::string& args) {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) die("getcwd");
        write_all(1, packet("dro", self, "INVOKE", std::string(cwd) + " flood_bench " + args));
        for (;;) {
            std::string bytes = daemon.next();
            wire::PacketView pkt = split(bytes);
            if (pkt.category == "ACCEPT") return body_of(pkt);
            if (pkt.category == "REJECT") die("INVOKE was rejected");
        }
    }
    // Round trips with `echo` for `seconds`; the peak daemon RSS meanwhile.
    std::vector<double> round_trips(const std::string& echo, double seconds, long& peak_kib) {
        std::vector<double> us;
        std::string cmd = packet(echo, self, "CMD", "ping");
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        auto next_sample = Clock::now();
        while (Clock::now() < end) {
            auto t0 = Clock::now();
            write_all(1, cmd);
            for (;;) {
                std::string bytes = daemon.next();
                wire::PacketView pkt = split(bytes);
                if (pkt.category == "DONE" && pkt.src == echo) break;
            }
            us.push_back(bench::seconds_since(t0) * 1e6);
            if (Clock::now() >= next_sample) {
                peak_kib = std::max(peak_kib, rss_kib(daemon_pid));
                next_sample = Clock::now() + std::chrono::milliseconds(20);
            }
        }
        return us;
    }
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

[[noreturn]] void run_session(int result_fd, double seconds) {
    Session s;
    std::string echo = s.invoke("--role echo");
    long idle_peak = 0;
    std::vector<double> quiet = s.round_trips(echo, std::min(seconds, 3.0), idle_peak);
    double quiet_median = percentile(quiet, 0.5), quiet_p99 = percentile(quiet, 0.99);
    char line[512];
    int n = std::snprintf(line, sizeof line,
                          "quiet           : daemon RSS %6.1f MiB   pair round trip median %8.1f "
                          "us  p99 %8.1f us\n",
                          idle_peak / 1024.0, quiet_median, quiet_p99);
    write_all(result_fd, std::string_view(line, static_cast<size_t>(n)));
    for (const Flood& f : kFloods) {
        std::vector<std::string> helpers;
        for (int i = 0; i < f.non_readers; ++i)
            helpers.push_back(s.invoke("--role idle"));
        std::string target = helpers.empty() ? "" : helpers.front();
        helpers.push_back(s.invoke("--role flood --kind " + std::string(f.kind) + " --target " +
                                   (target.empty() ? "none" : target)));
        long peak = 0;
        std::vector<double> during = s.round_trips(echo, seconds, peak);
        for (const auto& address : helpers) // they do not read: a KILL packet would wait
            ::kill(static_cast<pid_t>(std::strtol(address.c_str(), nullptr, 10)), SIGKILL);
        double median = percentile(during, 0.5), p99 = percentile(during, 0.99);
        n = std::snprintf(line, sizeof line,
                          "flood %-10s: daemon RSS %6.1f MiB (goal < 64)   pair round trip "
                          "median %8.1f us (+%.2f ms)  p99 %8.1f us (+%.2f ms; goal <= +10 ms)  "
                          "%zu trips\n",
                          f.kind, peak / 1024.0, median, (median - quiet_median) / 1000, p99,
                          (p99 - quiet_p99) / 1000, during.size());
        write_all(result_fd, std::string_view(line, static_cast<size_t>(n)));
    }
    std::exit(0);
}

} // namespace

int main(int argc, char** argv) {
    std::string role, kind, target;
    int result_fd = -1;
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--role" && i + 1 < argc)
            role = argv[++i];
        else if (arg == "--kind" && i + 1 < argc)
            kind = argv[++i];
        else if (arg == "--target" && i + 1 < argc)
            target = argv[++i];
        else if (arg == "--result-fd" && i + 1 < argc)
            result_fd = std::atoi(argv[++i]);
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
    }
    if (role == "echo") serve_echo();
    if (role == "idle") {
        for (;;)
            ::pause();
    }
    if (role == "flood") flood(kind, target);
    if (role == "session") run_session(result_fd, seconds);

    char self[4096];
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) die("readlink");
    self[len] = '\0';
    std::string dir(self, std::string_view(self).rfind('/'));
    std::printf("flood_bench: vldaemon %s, %g s per flood\n", VLDAEMON_BIN, seconds);
    std::fflush(stdout);
    std::string out = bench::run_for_results({VLDAEMON_BIN, "--path", dir, "--", self, "--role",
                                              "session", "--seconds", std::to_string(seconds)});
    std::fputs(out.c_str(), stdout);
    return out.empty() ? 1 : 0;
}
