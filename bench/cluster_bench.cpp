// cluster_bench: two hosts' daemons linked through NATS, against the NATS
// floor, in one run.
//
//   cluster_bench [--quick]
//
// Measured:
//   a. CMD -> DONE from a program on "alpha" to one on "beta" through both
//      daemons and a NATS server (zelm_send_msg waits for the ACK, zelm_wait
//      for the DONE);
//   b. the same exchange between two programs of one daemon;
//   c. a request/reply round trip between two plain cnats clients through
//      the same NATS server: the floor for (a);
//   d. 64 KiB records streamed alpha -> beta (BEGIN, DATA..., END, then a
//      CMD that answers once all arrived), against 64 KiB messages from one
//      plain cnats client to another (the last one answered): the floor.
//
// The daemons run in UTS namespaces of their own (unshare --uts, as root).
// The top-level process starts nats-server and the daemons; the session
// program on alpha ("--role client") measures everything, the floor too,
// and writes it to the file named by --result. Timings on this kind of
// machine swing from minute to minute, so the exchanges run in rounds, each
// round measures (a), (b) and (c) back to back, and every ratio is taken
// within one round before its median is taken.
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/c_argv.h"
#include "support/free_port.h"
#include "zelm.h"

namespace {

using bench::Clock;
using bench::seconds_since;

constexpr int kRecord = 64 * 1024;
std::vector<char> g_text(1 << 20);

// ---- the programs under the daemons --------------------------------------------

long g_received = 0;

void server_callback(int handle) {
    int category = 0, length = 0;
    if (handle < 0 ||
        !zelm_recv_msg_n(handle, &category, g_text.data(), static_cast<int>(g_text.size())))
        return;
    if (category == ZELM_BEGIN) {
        while (zelm_read_data_n(handle, &category, g_text.data(), static_cast<int>(g_text.size()),
                                &length) &&
               category == ZELM_DATA)
            g_received += length;
    } else if (category == ZELM_CMD) {
        zelm_send_msg(handle, ZELM_DONE, std::to_string(g_received).c_str(), 0);
    }
}

double cmd_done_us(int peer, int rounds) {
    int category = 0, length = 0;
    return bench::mean_us(rounds, [&] {
        zelm_send_msg(peer, ZELM_CMD, "ping", 0);
        zelm_wait_n(peer, &category, g_text.data(), static_cast<int>(g_text.size()), &length, 0, 1);
    });
}

double stream_mb_s(int peer, long total) {
    std::vector<char> record(kRecord, 'r');
    int category = 0, length = 0;
    auto t0 = Clock::now();
    zelm_send_msg(peer, ZELM_BEGIN, "bench", 0);
    for (long sent = 0; sent < total; sent += kRecord)
        zelm_send_msg(peer, ZELM_DATA, record.data(), kRecord);
    zelm_send_msg(peer, ZELM_END, "end", 0);
    zelm_send_msg(peer, ZELM_CMD, "count", 0);
    zelm_wait_n(peer, &category, g_text.data(), static_cast<int>(g_text.size()), &length, 0, 1);
    return total / 1e6 / seconds_since(t0);
}

// ---- the NATS floor ------------------------------------------------------------------

void echo(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
    if (natsMsg_GetReply(msg)) natsConnection_Publish(nc, natsMsg_GetReply(msg), "pong", 4);
    natsMsg_Destroy(msg);
}

struct Sink {
    std::mutex lock;
    std::condition_variable done;
    long bytes = 0;
};

void sink(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* s = static_cast<Sink*>(closure);
    std::lock_guard guard(s->lock);
    s->bytes += natsMsg_GetDataLength(msg);
    s->done.notify_all();
    natsMsg_Destroy(msg);
}

// Two plain cnats clients through the same NATS server: one asks or
// streams, the other answers or counts.
class NatsFloor {
  public:
    explicit NatsFloor(const std::string& url) {
        // As the daemons use it: every publish written at once.
        natsOptions* opts = nullptr;
        natsOptions_Create(&opts);
        natsOptions_SetURL(opts, url.c_str());
        natsOptions_SetSendAsap(opts, true);
        natsConnection_Connect(&a_, opts);
        natsConnection_Connect(&b_, opts);
        natsOptions_Destroy(opts);
        natsConnection_Subscribe(&echo_sub_, b_, "bench.echo", echo, nullptr);
        natsConnection_Subscribe(&sink_sub_, b_, "bench.sink", sink, &sink_);
        natsSubscription_SetPendingLimits(sink_sub_, -1, 1 << 30);
        natsConnection_Flush(b_);
    }
    ~NatsFloor() {
        natsSubscription_Destroy(echo_sub_);
        natsSubscription_Destroy(sink_sub_);
        natsConnection_Destroy(a_);
        natsConnection_Destroy(b_);
    }
    NatsFloor(const NatsFloor&) = delete;
    NatsFloor& operator=(const NatsFloor&) = delete;

    bool connected() const { return a_ && b_ && echo_sub_ && sink_sub_; }

    double round_trip_us(int count) {
        return bench::mean_us(count, [&] {
            natsMsg* reply = nullptr;
            natsConnection_RequestString(&reply, a_, "bench.echo", "ping", 5000);
            natsMsg_Destroy(reply);
        });
    }

    double stream_mb_s(long bytes) {
        std::vector<char> record(kRecord, 'r');
        {
            std::lock_guard guard(sink_.lock);
            sink_.bytes = 0;
        }
        auto t0 = Clock::now();
        for (long sent = 0; sent < bytes; sent += kRecord)
            natsConnection_Publish(a_, "bench.sink", record.data(), kRecord);
        natsConnection_Flush(a_);
        std::unique_lock guard(sink_.lock);
        sink_.done.wait_for(guard, std::chrono::seconds(120), [&] { return sink_.bytes >= bytes; });
        return bytes / 1e6 / seconds_since(t0);
    }

  private:
    natsConnection *a_ = nullptr, *b_ = nullptr;
    natsSubscription *echo_sub_ = nullptr, *sink_sub_ = nullptr;
    Sink sink_;
};

// ---- the session on alpha ------------------------------------------------------------

// One line per round: the floor, across hosts, within one daemon (us per
// round trip); then one line of streams: across hosts, within one daemon,
// the floor (MB/s).
int run_client(const std::string& result, const std::string& url, int rounds, int round_trips,
               long bytes) {
    int local = -1, remote = -1;
    char reason[1024] = "";
    if (!zelm_invoke(&local, "cluster_bench", nullptr, "--role server", 0, reason, nullptr) ||
        !zelm_invoke(&remote, "cluster_bench", "beta", "--role server", 0, reason, nullptr)) {
        std::fprintf(stderr, "cluster_bench: start refused: %s\n", reason);
        return 1;
    }
    NatsFloor floor(url);
    if (!floor.connected()) {
        std::fprintf(stderr, "cluster_bench: the floor's clients cannot reach %s\n", url.c_str());
        return 1;
    }
    std::ofstream out(result);
    for (int r = 0; r < rounds; ++r) {
        double floor_us = floor.round_trip_us(round_trips);
        double remote_us = cmd_done_us(remote, round_trips);
        double local_us = cmd_done_us(local, round_trips);
        out << floor_us << " " << remote_us << " " << local_us << "\n";
    }
    double remote_mb = stream_mb_s(remote, bytes);
    double local_mb = stream_mb_s(local, bytes);
    double floor_mb = floor.stream_mb_s(bytes);
    out << "streams " << remote_mb << " " << local_mb << " " << floor_mb << "\n";
    zelm_kill(remote);
    zelm_kill(local);
    return 0;
}

// ---- the top level --------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
    std::vector<char*> args = c_argv(argv);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(out_fd >= 0 ? out_fd : null, 2);
        ::dup2(null, 1);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Reads `fd` until `text` went by (or the writer closed it).
bool wait_line(int fd, const char* text) {
    std::string seen;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find(text) != std::string::npos) return true;
    }
}

std::vector<std::string> in_host(const std::string& host, std::vector<std::string> argv) {
    std::vector<std::string> full = {
        "unshare", "--uts", "sh", "-c", "hostname \"$0\" && exec \"$@\"", host};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

} // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string role, result, url;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--quick")
            quick = true;
        else if (arg == "--role" && i + 1 < argc)
            role = argv[++i];
        else if (arg == "--result" && i + 1 < argc)
            result = argv[++i];
        else if (arg == "--nats" && i + 1 < argc)
            url = argv[++i];
    }
    const int rounds = quick ? 1 : 5;
    const int round_trips = quick ? 500 : 1000;
    const long bytes = quick ? 64L << 20 : 512L << 20;
    if (role == "server" || role == "client") {
        int parent = -1;
        if (!zelm_init(&argc, argv, &parent)) return 1;
        if (role == "server") {
            zelm_set_callback(server_callback);
            VLnvtMainLoop();
            return 0;
        }
        int status = run_client(result, url, rounds, round_trips, bytes);
        if (status == 0) zelm_deinit();
        return status;
    }

    std::string self = bench::own_path();
    std::string dir = self.substr(0, self.rfind('/'));
    url = "nats://127.0.0.1:" + std::to_string(free_port());
    bench::Pipe nats_log;
    pid_t nats =
        spawn({"nats-server", "-a", "127.0.0.1", "-p", url.substr(url.rfind(':') + 1)}, nats_log.w);
    ::close(nats_log.w);
    if (!wait_line(nats_log.r, "Server is ready")) {
        std::fprintf(stderr, "cluster_bench: nats-server did not start\n");
        return 1;
    }

    char tmpl[] = "/tmp/cluster-bench-XXXXXX";
    std::string result_file = std::string(::mkdtemp(tmpl)) + "/result";
    bench::Pipe beta_log, alpha_log;
    pid_t beta = spawn(in_host("beta", {VLDAEMON_BIN, "--no-port", "--path", dir, "--cluster", url,
                                        "--accept-remote-invoke"}),
                       beta_log.w);
    ::close(beta_log.w);
    wait_line(beta_log.r, "cluster: host beta on");
    pid_t alpha =
        spawn(in_host("alpha", {VLDAEMON_BIN, "--no-port", "--path", dir, "--cluster", url, "--",
                                "cluster_bench", "--role", "client", "--result", result_file,
                                "--nats", url, quick ? "--quick" : ""}),
              alpha_log.w);
    ::close(alpha_log.w);
    int status = 0;
    ::waitpid(alpha, &status, 0);
    ::kill(beta, SIGTERM);
    ::waitpid(beta, nullptr, 0);
    ::kill(nats, SIGTERM);
    ::waitpid(nats, nullptr, 0);

    struct Round {
        double floor_us, remote_us, local_us;
    };
    std::vector<Round> results;
    double remote_mb = 0, local_mb = 0, floor_mb = 0;
    std::ifstream in(result_file);
    for (std::string word; in >> word;) {
        if (word == "streams") {
            in >> remote_mb >> local_mb >> floor_mb;
            break;
        }
        Round x{std::stod(word), 0, 0};
        in >> x.remote_us >> x.local_us;
        results.push_back(x);
    }
    std::remove(result_file.c_str());
    ::rmdir(result_file.substr(0, result_file.rfind('/')).c_str());
    if (results.size() != static_cast<size_t>(rounds) || remote_mb <= 0) {
        std::fprintf(stderr, "cluster_bench: the session on alpha failed (status %d)\n", status);
        return 1;
    }
    auto median = [&](auto value) {
        std::vector<double> v;
        for (const Round& x : results)
            v.push_back(value(x));
        return bench::median(v);
    };
    auto worst = [&](auto value) {
        double w = 0;
        for (const Round& x : results)
            w = std::max(w, value(x));
        return w;
    };
    auto to_floor = [](const Round& x) { return x.remote_us / x.floor_us; };
    auto to_local = [](const Round& x) { return x.remote_us / x.local_us; };
    std::printf("medians of %d round%s\n\n", rounds, rounds == 1 ? "" : "s");
    std::printf("CMD->DONE alpha->beta through NATS   %9.1f us\n",
                median([](const Round& x) { return x.remote_us; }));
    std::printf("CMD->DONE within one daemon          %9.1f us   ratio %.2f\n",
                median([](const Round& x) { return x.local_us; }), median(to_local));
    std::printf("NATS request/reply (floor)           %9.1f us   ratio %.2f (goal <= 1.3)\n",
                median([](const Round& x) { return x.floor_us; }), median(to_floor));
    std::printf("  worst round                                    ratio %.2f\n", worst(to_floor));
    std::printf("64 KiB stream alpha->beta            %9.1f MB/s\n", remote_mb);
    std::printf("64 KiB stream within one daemon      %9.1f MB/s ratio %.2f\n", local_mb,
                local_mb / remote_mb);
    std::printf("64 KiB NATS publish (floor)          %9.1f MB/s ratio %.2f (goal <= 1.3)\n",
                floor_mb, floor_mb / remote_mb);
    return 0;
}
