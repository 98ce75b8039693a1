// daemon_bench: how vldaemon compares with doing the same work without it.
//
//   daemon_bench            runs everything and prints three ratios (medians),
//                           as scheduled and with every process on one CPU
//
// It starts "vldaemon -- daemon_bench --role session", and the session
// program measures, in one run:
//   1. round trip of a small packet A -> daemon -> B -> daemon -> A, against
//      A -> relay -> B -> relay -> A through a minimal relay process that
//      copies bytes with plain read/write;
//   2. streaming throughput of DATA packets A -> daemon -> B, against the same
//      bytes written into a raw pipe to a reading process;
//   3. time from INVOKE to ACCEPT, against fork+exec of the same program
//      (measured until the exec happened, as posix_spawn does).
// The session program writes its numbers to the descriptor named by
// --result-fd and the top-level process prints them.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_packets.h"
#include "bench_util.h"
#include "wire/packet.h"

namespace {

using bench::Clock;
using bench::median;
using bench::Pipe;
using bench::seconds_since;
using wire_frame = zelm::wire::Frame;
namespace wire = zelm::wire;

// Timings on a shared machine swing from run to run: each comparison runs
// kRounds times, in alternating order, and the medians are printed
// (ratios are taken within a round before their median is taken).
constexpr int kRounds = 6;
constexpr int kRoundTrips = 5000;
constexpr size_t kStreamBytes = 64u << 20;
constexpr size_t kStreamBody = 64 * 1024;
constexpr int kInvokes = 200;
constexpr int kChannelPipe = 1 << 20; // what the daemon gives its channels

void die(const char* what) {
    std::fprintf(stderr, "daemon_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void write_all(int fd, std::string_view bytes) {
    if (!bench::write_all(fd, bytes.data(), bytes.size())) die("write");
}

// Reads whole packets from one descriptor, straight into its buffer. Bytes
// already handed out are dropped only when the buffer runs out of room, so
// that the cost per packet does not grow with how much one read returned
// (a pipe of 1 MiB gives longer reads than one of 64 KiB).
class Reader {
  public:
    explicit Reader(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kCapacity)) {}
    // The next packet's bytes; exits on end of input.
    std::string_view next() {
        start_ += consumed_;
        consumed_ = 0;
        for (;;) {
            std::string_view have(buf_.get() + start_, end_ - start_);
            wire::Frame f = wire::next_frame(have);
            if (f.status == wire::FrameStatus::complete) {
                consumed_ = f.size;
                return have.substr(0, f.size);
            }
            if (f.status != wire::FrameStatus::need_more) die("bad packet");
            if (kCapacity - end_ < kReadSize) {
                std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
                end_ -= start_;
                start_ = 0;
            }
            ssize_t n = ::read(fd_, buf_.get() + end_, kReadSize);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) std::exit(0);
            end_ += static_cast<size_t>(n);
        }
    }

  private:
    static constexpr size_t kReadSize = 256 * 1024;
    static constexpr size_t kCapacity = 2 * wire::kPacketLimit + kReadSize;
    int fd_;
    std::unique_ptr<char[]> buf_;
    size_t start_ = 0, end_ = 0, consumed_ = 0;
};

using bench::own_address;
using bench::packet;

// B: answers every CMD with DONE to its source; counts DATA and answers END
// with ACK. Runs on (in, out) until the input ends.
[[noreturn]] void serve_echo(int in, int out) {
    std::string self = own_address();
    Reader reader(in);
    for (;;) {
        wire::PacketView pkt;
        std::string_view bytes = reader.next();
        if (!wire::split_packet(bytes.substr(6), pkt)) die("split");
        if (pkt.category == "CMD") {
            write_all(out, packet(pkt.src, self, "DONE", "pong"));
        } else if (pkt.category == "END") {
            write_all(out, packet(pkt.src, self, "ACK"));
        }
    }
}

// The minimal relay: copies bytes between (a_in, a_out) and (b_in, b_out).
[[noreturn]] void serve_relay(int a_in, int a_out, int b_in, int b_out) {
    pollfd fds[2] = {{a_in, POLLIN, 0}, {b_in, POLLIN, 0}};
    char buf[256 * 1024];
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) std::exit(0);
            write_all(i == 0 ? b_out : a_out, std::string_view(buf, static_cast<size_t>(n)));
        }
    }
}

// Round trips from (in, out) to peer `dest`: CMD out, DONE back.
double round_trip_us(Reader& reader, int out, const std::string& self, const std::string& dest) {
    std::string cmd = packet(dest, self, "CMD", "ping");
    for (int i = 0; i < 1000; ++i) { // warm-up
        write_all(out, cmd);
        reader.next();
    }
    auto t0 = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        write_all(out, cmd);
        reader.next();
    }
    return seconds_since(t0) * 1e6 / kRoundTrips;
}

// Streams kStreamBytes of DATA to `dest`, then END; waits for the ACK.
double stream_mib_s(Reader& reader, int out, const std::string& self, const std::string& dest) {
    std::string data = packet(dest, self, "DATA", std::string(kStreamBody, 'x'));
    std::string batch;
    for (int i = 0; i < 16; ++i)
        batch += data;
    size_t sent = 0;
    auto t0 = Clock::now();
    while (sent < kStreamBytes) {
        write_all(out, batch);
        sent += batch.size();
    }
    write_all(out, packet(dest, self, "END", "done"));
    reader.next();
    return static_cast<double>(sent) / (1 << 20) / seconds_since(t0);
}

[[noreturn]] void run_session(int result_fd, const char* self_path) {
    std::string self = own_address();
    Reader daemon(0);
    auto invoke = [&](const std::string& args) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) die("getcwd");
        write_all(1, packet("dro", self, "INVOKE", std::string(cwd) + " daemon_bench " + args));
        wire::PacketView pkt;
        do
            wire::split_packet(daemon.next().substr(6),
                               pkt); // skips exit notices of earlier children
        while (pkt.category == "SRVR_ERR");
        if (pkt.category != "ACCEPT") die("INVOKE was rejected");
        std::string body(pkt.body, static_cast<size_t>(pkt.body_len));
        return body.substr(0, body.find('\0'));
    };

    // 1. Round trip through the daemon and through the minimal relay.
    std::string b = invoke("--role echo");
    Pipe to_relay, from_relay, to_echo, from_echo;
    std::vector<pid_t> helpers;
    auto start_helper = [&helpers](auto serve) { // `serve` never returns
        pid_t pid = ::fork();
        if (pid == 0) serve();
        helpers.push_back(pid);
    };
    start_helper([&] { serve_relay(to_relay.r, from_relay.w, from_echo.r, to_echo.w); });
    start_helper([&] { serve_echo(to_echo.r, from_echo.w); });
    Reader relay(from_relay.r);
    Pipe to_sink, from_sink;
    start_helper([&] { serve_echo(to_sink.r, from_sink.w); });
    Reader sink(from_sink.r);
    // The same with the pipe size the daemon gives its channels.
    Pipe to_wide_sink, from_wide_sink;
    ::fcntl(to_wide_sink.w, F_SETPIPE_SZ, kChannelPipe);
    start_helper([&] { serve_echo(to_wide_sink.r, from_wide_sink.w); });
    Reader wide_sink(from_wide_sink.r);
    std::vector<double> daemon_rts, relay_rts, rt_ratios, daemon_streams, pipe_streams,
        stream_ratios;
    std::vector<double> relay_streams, relay_stream_ratios, wide_streams, wide_stream_ratios;
    for (int round = 0; round < kRounds; ++round) {
        // Whichever side runs second in a round tends to come out slower on
        // this kind of machine, so the order alternates.
        bool daemon_first = round % 2 == 1;
        if (daemon_first) daemon_rts.push_back(round_trip_us(daemon, 1, self, b));
        relay_rts.push_back(round_trip_us(relay, to_relay.w, self, "echo"));
        if (!daemon_first) daemon_rts.push_back(round_trip_us(daemon, 1, self, b));
        rt_ratios.push_back(daemon_rts.back() / relay_rts.back());
        // 2. Streaming through the daemon and through a raw pipe.
        if (daemon_first) daemon_streams.push_back(stream_mib_s(daemon, 1, self, b));
        pipe_streams.push_back(stream_mib_s(sink, to_sink.w, self, "sink"));
        if (!daemon_first) daemon_streams.push_back(stream_mib_s(daemon, 1, self, b));
        stream_ratios.push_back(daemon_streams.back() / pipe_streams.back());
        // For reference: the same stream through the minimal relay, which
        // like the daemon puts a third process on the path.
        relay_streams.push_back(stream_mib_s(relay, to_relay.w, self, "echo"));
        relay_stream_ratios.push_back(daemon_streams.back() / relay_streams.back());
        wide_streams.push_back(stream_mib_s(wide_sink, to_wide_sink.w, self, "sink"));
        wide_stream_ratios.push_back(daemon_streams.back() / wide_streams.back());
    }
    for (pid_t pid : helpers) { // they hold each other's pipes open: end them
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    // 3. INVOKE -> ACCEPT against fork+exec of the same program.
    double accept_only = 0;
    for (int i = 0; i < kInvokes; ++i) {
        auto s = Clock::now();
        invoke("--role exit");
        accept_only += seconds_since(s);
    }
    double fork_exec = 0;
    for (int i = 0; i < kInvokes; ++i) {
        Pipe exec_seen;
        auto s = Clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(exec_seen.r);
            ::execl(self_path, "daemon_bench", "--role", "exit", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(exec_seen.w);
        char c;
        while (::read(exec_seen.r, &c, 1) > 0) {
        } // end of file: the exec happened
        fork_exec += seconds_since(s);
        ::close(exec_seen.r);
        ::waitpid(pid, nullptr, 0);
    }
    char line[512];
    int n = std::snprintf(line, sizeof line, "%f %f %f %f %f %f %f %f %f %f %f %f\n",
                          median(daemon_rts), median(relay_rts), median(rt_ratios),
                          median(daemon_streams), median(pipe_streams), median(stream_ratios),
                          accept_only * 1e6 / kInvokes, fork_exec * 1e6 / kInvokes,
                          median(relay_streams), median(relay_stream_ratios), median(wide_streams),
                          median(wide_stream_ratios));
    write_all(result_fd, std::string_view(line, static_cast<size_t>(n)));
    std::exit(0);
}

// Runs "vldaemon -- daemon_bench --role session" (on CPU `cpu` only, when it
// is not -1) and returns what the session wrote.
std::string run_under_daemon(const char* self, const std::string& dir, int cpu) {
    return bench::run_for_results({VLDAEMON_BIN, "--path", dir, "--", self, "--role", "session"},
                                  [cpu] {
                                      if (cpu < 0) return;
                                      cpu_set_t one;
                                      CPU_ZERO(&one);
                                      CPU_SET(cpu, &one);
                                      if (::sched_setaffinity(0, sizeof one, &one) != 0) _exit(126);
                                  });
}

bool report(const char* placement, const std::string& out) {
    double rt_d, rt_r, rt_x, st_d, st_p, st_x, inv, fe, st_r, st_rx, st_w, st_wx;
    if (std::sscanf(out.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &rt_d, &rt_r,
                    &rt_x, &st_d, &st_p, &st_x, &inv, &fe, &st_r, &st_rx, &st_w, &st_wx) != 12)
        return false;
    std::printf("%s:\n", placement);
    std::printf("  round trip     : daemon %8.2f us   minimal relay %8.2f us   ratio %.2fx (goal "
                "<= 1.5x)\n",
                rt_d, rt_r, rt_x);
    std::printf(
        "  streaming      : daemon %8.1f MiB/s raw pipe %8.1f MiB/s ratio %.2f  (goal >= 0.5)\n",
        st_d, st_p, st_x);
    std::printf("                   daemon %8.1f MiB/s 1 MiB pipe %8.1f MiB/s ratio %.2f\n", st_d,
                st_w, st_wx);
    std::printf("    (reference)  : daemon %8.1f MiB/s minimal relay %6.1f MiB/s ratio %.2f\n",
                st_d, st_r, st_rx);
    std::printf("  INVOKE->ACCEPT : daemon %8.1f us   fork+exec     %8.1f us   ratio %.2fx\n", inv,
                fe, inv / fe);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const bench::RoleArgs args = bench::parse_role_args(argc, argv);
    const std::string& role = args.role;
    const int result_fd = args.result_fd;
    if (role == "echo") serve_echo(0, 1);
    if (role == "exit") return 0;

    const std::string self_path = bench::own_path();
    if (self_path.empty()) die("readlink");
    const char* self = self_path.c_str();
    if (role == "session") run_session(result_fd, self);

    // Top level: run the daemon with this program as its session, once as
    // the scheduler places the processes and once with all of them on one
    // CPU. On a small virtual machine the first swings with where the
    // processes land (a raw pipe between two CPUs can be several times slower
    // than on one); the second is the steady figure.
    std::string dir(self, std::string_view(self).rfind('/'));
    std::printf("daemon_bench: vldaemon %s\n", VLDAEMON_BIN);
    bool ok = report("as scheduled", run_under_daemon(self, dir, -1));
    int cpu = ::sched_getcpu();
    ok = report("all on one CPU", run_under_daemon(self, dir, cpu < 0 ? 0 : cpu)) && ok;
    return ok ? 0 : 1;
}
