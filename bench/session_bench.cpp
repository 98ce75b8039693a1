// session_bench: two library programs talking through vldaemon, side by side
// with what they would otherwise use, in one run.
//
//   session_bench [--quick] [--verbose]
//
// runs everything and prints one table (--quick: fewer rounds; --verbose:
// the logs of vldaemon and dbus-daemon on standard error).
//
// Measured:
//   a. CMD -> DONE between two library processes through vldaemon: the
//      client's zelm_send_msg(CMD) (which waits for the ACK) and zelm_wait for
//      the DONE that the server's callback sends;
//   b. a raw relay ping-pong A -> relay -> B -> relay -> A over pipes, the
//      floor for any request/reply that a daemon routes;
//   c. a D-Bus method call round trip through a private dbus-daemon with
//      sd-bus (only when the benchmark was built with libsystemd);
//   d. streams of 100-byte and 64 KiB records through vldaemon (BEGIN, DATA
//      records with zelm_send_msg, END; read with zelm_read_data) against the
//      same bytes through a raw pipe and through the raw relay.
//
// The top-level process runs (b), (c) and the raw streams itself, then starts
// "vldaemon -- session_bench --role client"; the client invokes
// "session_bench --role server", measures (a) and (d) and hands its numbers
// back on the descriptor named by --result-fd.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef ZELM_BENCH_SD_BUS
#include <systemd/sd-bus.h>
#endif

#include "bench_util.h"
#include "zelm.h"

namespace {

using bench::Clock;
using bench::Pipe;
using bench::seconds_since;

bool g_quick = false;
bool g_verbose = false; // keep the daemons' logs on standard error

// Sends the standard error of a daemon about to be started to /dev/null.
void quiet_stderr() {
    if (g_verbose) return;
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::dup2(fd, 2);
}
// Timings on a shared machine swing from run to run: the benchmark runs
// several rounds and reports medians, and every ratio is taken within one
// round before its median is taken.
int rounds() {
    return g_quick ? 1 : 5;
}
int round_trips() {
    return g_quick ? 2000 : 5000;
}
long small_records() {
    return g_quick ? 100000 : 200000;
}
long large_records() {
    return g_quick ? 512 : 1024;
} // 32 or 64 MiB
constexpr int kSmall = 100;
constexpr int kLarge = 64 * 1024;

void die(const char* what) {
    std::fprintf(stderr, "session_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void write_all(int fd, const char* data, size_t size) {
    if (!bench::write_all(fd, data, size)) die("write");
}

void read_all(int fd, char* data, size_t size) {
    // The other side is gone: the helper's work is done.
    if (!bench::read_all(fd, data, size)) std::exit(0);
}

// ---------------------------------------------------------------------------
// Library programs: the server and the client that runs under the daemon.

char g_text[kLarge + 1024];

void fill_record(char* out, int size, long number) {
    std::memset(out, 'a' + static_cast<int>(number % 26), static_cast<size_t>(size));
}

// The server's callback: "ping" is answered DONE; "send COUNT SIZE" streams
// COUNT records of SIZE bytes back, then DONE.
void on_message(int handle) {
    int category = 0;
    if (handle < 0) std::exit(0); // the daemon is gone
    if (!zelm_recv_msg_n(handle, &category, g_text, static_cast<int>(sizeof g_text)) ||
        category != ZELM_CMD)
        return;
    long count = 0;
    int size = 0;
    if (std::sscanf(g_text, "send %ld %d", &count, &size) == 2) {
        static char record[kLarge];
        zelm_send_msg(handle, ZELM_BEGIN, "records", 0);
        for (long i = 0; i < count; ++i) {
            fill_record(record, size, i);
            zelm_send_msg(handle, ZELM_DATA, record, size);
        }
        zelm_send_msg(handle, ZELM_END, "end", 0);
    }
    zelm_send_msg(handle, ZELM_DONE, "pong", 0);
}

[[noreturn]] void run_server(int argc, char** argv) {
    int parent = -1;
    if (!zelm_init(&argc, argv, &parent)) die("zelm_init (server)");
    zelm_set_callback(on_message);
    VLnvtMainLoop();
    std::exit(0);
}

void expect(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "session_bench: %s failed: %s\n", what,
                 zelm_get_error_message(zelm_get_error_no()));
    std::exit(1);
}

double cmd_done_us(int server, int count) {
    int category = 0, length = 0;
    auto one = [&] {
        expect(zelm_send_msg(server, ZELM_CMD, "ping", 0), "CMD");
        expect(zelm_wait_n(server, &category, g_text, static_cast<int>(sizeof g_text), &length, 0,
                           1) &&
                   category == ZELM_DONE,
               "DONE");
    };
    return bench::mean_us(count, one);
}

// Records per second of a stream from the server, every record's length and
// first byte checked.
double stream_records_s(int server, long count, int size) {
    static char record[kLarge + 16];
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "send %ld %d", count, size);
    int category = 0, length = 0;
    auto t0 = Clock::now();
    expect(zelm_send_msg(server, ZELM_CMD, cmd, 0), "CMD send");
    expect(zelm_wait_n(server, &category, g_text, static_cast<int>(sizeof g_text), &length, 0, 1) &&
               category == ZELM_BEGIN,
           "BEGIN");
    long got = 0;
    while (zelm_read_data_n(server, &category, record, static_cast<int>(sizeof record), &length) &&
           category == ZELM_DATA) {
        // A record too large for the packing buffer's first size makes the
        // sender flush a packet without records; it reads as an empty record.
        if (length == 0) continue;
        if (length != size || record[0] != 'a' + got % 26) {
            std::fprintf(stderr,
                         "session_bench: record %ld of %d bytes is wrong (%d bytes, first %d)\n",
                         got, size, length, record[0]);
            std::exit(1);
        }
        ++got;
    }
    double seconds = seconds_since(t0);
    expect(category == ZELM_END && got == count, "stream END");
    expect(zelm_wait_n(server, &category, g_text, static_cast<int>(sizeof g_text), &length, 0, 1) &&
               category == ZELM_DONE,
           "DONE");
    return static_cast<double>(count) / seconds;
}

[[noreturn]] void run_client(int argc, char** argv, int result_fd) {
    int parent = -1, server = -1;
    char reason[1024] = "";
    if (!zelm_init(&argc, argv, &parent)) die("zelm_init (client)");
    std::string args = g_quick ? "--role server --quick" : "--role server";
    if (!zelm_invoke(&server, "session_bench", nullptr, args.c_str(), 0, reason, nullptr)) {
        std::fprintf(stderr, "session_bench: the daemon refused to start the server: %s\n", reason);
        std::exit(1);
    }
    double cmd_done = cmd_done_us(server, round_trips());
    stream_records_s(server, small_records() / 10, kSmall); // warm-up
    double small = stream_records_s(server, small_records(), kSmall);
    double large = stream_records_s(server, large_records(), kLarge);
    char line[256];
    int n = std::snprintf(line, sizeof line, "%f %f %f\n", cmd_done, small, large);
    write_all(result_fd, line, static_cast<size_t>(n));
    zelm_kill(server);
    zelm_deinit();
    std::exit(0);
}

// ---------------------------------------------------------------------------
// The floor: plain processes and pipes.

template <typename Body> pid_t fork_helper(Body body) {
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        body();
        std::exit(0);
    }
    return pid;
}

void end_helpers(std::vector<pid_t>& helpers) {
    for (pid_t pid : helpers) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    helpers.clear();
}

// Copies bytes from a_in to b_out and from b_in to a_out, as they come.
void relay(int a_in, int a_out, int b_in, int b_out) {
    pollfd fds[2] = {{a_in, POLLIN, 0}, {b_in, POLLIN, 0}};
    static char buf[256 * 1024];
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) return;
            write_all(i == 0 ? b_out : a_out, buf, static_cast<size_t>(n));
        }
    }
}

constexpr size_t kPing = 64; // about the size of a CMD packet

double relay_ping_pong_us() {
    Pipe to_relay, from_relay, to_b, from_b;
    std::vector<pid_t> helpers;
    helpers.push_back(fork_helper([&] { relay(to_relay.r, from_relay.w, from_b.r, to_b.w); }));
    helpers.push_back(fork_helper([&] {
        char msg[kPing];
        for (;;) {
            read_all(to_b.r, msg, sizeof msg);
            write_all(from_b.w, msg, sizeof msg);
        }
    }));
    char msg[kPing] = "000060 b a CMD ping";
    auto one = [&] {
        write_all(to_relay.w, msg, sizeof msg);
        read_all(from_relay.r, msg, sizeof msg);
    };
    double us = bench::mean_us(round_trips(), one);
    end_helpers(helpers);
    for (int fd :
         {to_relay.r, to_relay.w, from_relay.r, from_relay.w, to_b.r, to_b.w, from_b.r, from_b.w})
        ::close(fd);
    return us;
}

// Records per second of `count` records of `size` bytes (each with a six-byte
// length, as a packed DATA record has) from a writer to a reader, directly
// through a pipe or through the relay. The writer gathers small records into
// 64 KiB writes, as any buffered writer would.
double raw_stream_records_s(long count, int size, bool through_relay) {
    Pipe first, second, back;
    // As large as the daemon's channel pipes, so that the floor is a fair one.
    for (int fd : {first.w, second.w})
        ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    std::vector<pid_t> helpers;
    int reader_in = first.r;
    if (through_relay) {
        Pipe unused;
        helpers.push_back(fork_helper([&] { relay(first.r, unused.w, unused.r, second.w); }));
        reader_in = second.r;
    }
    const size_t total = static_cast<size_t>(count) * (6 + static_cast<size_t>(size));
    helpers.push_back(fork_helper([&] {
        static char buf[256 * 1024];
        size_t got = 0;
        while (got < total) {
            ssize_t n = ::read(reader_in, buf, sizeof buf);
            if (n <= 0) die("read");
            got += static_cast<size_t>(n);
        }
        write_all(back.w, "k", 1);
    }));
    std::vector<char> out(std::max<size_t>(64 * 1024, 6 + static_cast<size_t>(size)));
    size_t used = 0;
    auto t0 = Clock::now();
    for (long i = 0; i < count; ++i) {
        if (used + 6 + static_cast<size_t>(size) > out.size()) {
            write_all(first.w, out.data(), used);
            used = 0;
        }
        std::snprintf(out.data() + used, 7, "%06d", size);
        fill_record(out.data() + used + 6, size, i);
        used += 6 + static_cast<size_t>(size);
    }
    write_all(first.w, out.data(), used);
    char c;
    read_all(back.r, &c, 1);
    double rate = static_cast<double>(count) / seconds_since(t0);
    end_helpers(helpers);
    for (int fd : {first.r, first.w, second.r, second.w, back.r, back.w})
        ::close(fd);
    return rate;
}

// ---------------------------------------------------------------------------
// D-Bus: a method call through a private dbus-daemon.

#ifdef ZELM_BENCH_SD_BUS
constexpr const char* kBusName = "org.zelm.Bench";

int on_ping(sd_bus_message* m, void*, sd_bus_error*) {
    const char* text = nullptr;
    if (sd_bus_message_read(m, "s", &text) < 0) return -EINVAL;
    return sd_bus_reply_method_return(m, "s", "pong");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Ping", "s", "s", on_ping, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

sd_bus* connect_bus(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        std::fprintf(stderr, "session_bench: cannot connect to %s\n", address.c_str());
        std::exit(1);
    }
    return bus;
}

// Microseconds per call, or a negative number when dbus-daemon cannot run.
double dbus_call_us() {
    char dir_template[] = "/tmp/session_bench.XXXXXX";
    if (!::mkdtemp(dir_template)) die("mkdtemp");
    std::string dir = dir_template;
    std::string config = dir + "/bus.conf";
    FILE* f = std::fopen(config.c_str(), "w");
    if (!f) die("bus.conf");
    std::fprintf(
        f,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=%s</listen>\n"
        "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
        "    <allow own=\"*\"/>\n  </policy>\n"
        "</busconfig>\n",
        dir.c_str());
    std::fclose(f);
    Pipe address_pipe;
    std::string fd_arg = "--print-address=" + std::to_string(address_pipe.w);
    pid_t bus_pid = ::fork();
    if (bus_pid == 0) {
        ::fcntl(address_pipe.w, F_SETFD, 0); // inherited by dbus-daemon
        quiet_stderr();
        ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile",
                 ("--config-file=" + config).c_str(), fd_arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(address_pipe.w);
    std::string address;
    char c;
    while (::read(address_pipe.r, &c, 1) == 1 && c != '\n')
        address.push_back(c);
    ::close(address_pipe.r);
    if (address.empty()) {
        ::waitpid(bus_pid, nullptr, 0);
        return -1;
    }
    Pipe ready;
    pid_t server = fork_helper([&] {
        sd_bus* bus = connect_bus(address);
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_object_vtable(bus, &slot, "/org/zelm/Bench", kBusName, kVtable, nullptr) <
                0 ||
            sd_bus_request_name(bus, kBusName, 0) < 0)
            die("sd-bus server");
        write_all(ready.w, "k", 1);
        for (;;) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) std::exit(0);
            if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) std::exit(0);
        }
    });
    ::close(ready.w);
    read_all(ready.r, &c, 1);
    ::close(ready.r);
    sd_bus* bus = connect_bus(address);
    auto one = [&] {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, kBusName, "/org/zelm/Bench", kBusName, "Ping", &error, &reply,
                               "s", "ping") < 0)
            die("sd_bus_call_method");
        const char* text = nullptr;
        sd_bus_message_read(reply, "s", &text);
        sd_bus_message_unref(reply);
    };
    double us = bench::mean_us(round_trips(), one);
    sd_bus_flush_close_unref(bus);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ::kill(bus_pid, SIGTERM);
    ::waitpid(bus_pid, nullptr, 0);
    ::unlink(config.c_str());
    ::rmdir(dir.c_str());
    return us;
}
#endif

// ---------------------------------------------------------------------------
// The library programs under the daemon, from the top level.

bool run_under_daemon(const char* self, double& cmd_done, double& small, double& large) {
    std::string dir(self, std::string_view(self).rfind('/'));
    std::vector<std::string> argv = {VLDAEMON_BIN, "--path", dir, "--", self, "--role", "client"};
    if (g_quick) argv.push_back("--quick");
    // The programs' own failures still show in the missing results.
    std::string out = bench::run_for_results(argv, quiet_stderr);
    return std::sscanf(out.c_str(), "%lf %lf %lf", &cmd_done, &small, &large) == 3;
}

} // namespace

int main(int argc, char** argv) {
    const bench::RoleArgs args = bench::parse_role_args(argc, argv);
    const std::string& role = args.role;
    const int result_fd = args.result_fd;
    g_quick = args.quick;
    g_verbose = args.verbose;
    if (role == "server") run_server(argc, argv);
    if (role == "client") run_client(argc, argv, result_fd);

    const std::string self_path = bench::own_path();
    if (self_path.empty()) die("readlink");
    const char* self = self_path.c_str();
    std::signal(SIGPIPE, SIG_IGN);

    struct Round {
        double relay_us, dbus_us = -1, pipe_small, relay_small, pipe_large, relay_large;
        double cmd_us = 0, zelm_small = 0, zelm_large = 0;
    };
    std::vector<Round> results;
    for (int r = 0; r < rounds(); ++r) {
        Round x;
        x.relay_us = relay_ping_pong_us();
#ifdef ZELM_BENCH_SD_BUS
        x.dbus_us = dbus_call_us();
#endif
        x.pipe_small = raw_stream_records_s(small_records(), kSmall, false);
        x.relay_small = raw_stream_records_s(small_records(), kSmall, true);
        x.pipe_large = raw_stream_records_s(large_records(), kLarge, false);
        x.relay_large = raw_stream_records_s(large_records(), kLarge, true);
        if (!run_under_daemon(self, x.cmd_us, x.zelm_small, x.zelm_large)) {
            std::fprintf(stderr, "session_bench: the session under vldaemon gave no results\n");
            return 1;
        }
        results.push_back(x);
    }
    auto median = [&](auto value) {
        std::vector<double> v;
        for (const Round& x : results)
            v.push_back(value(x));
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double relay_us = median([](const Round& x) { return x.relay_us; });
    double dbus_us = median([](const Round& x) { return x.dbus_us; });
    double cmd_us = median([](const Round& x) { return x.cmd_us; });
    double pipe_small = median([](const Round& x) { return x.pipe_small; });
    double relay_small = median([](const Round& x) { return x.relay_small; });
    double zelm_small = median([](const Round& x) { return x.zelm_small; });
    double pipe_large = median([](const Round& x) { return x.pipe_large; });
    double relay_large = median([](const Round& x) { return x.relay_large; });
    double zelm_large = median([](const Round& x) { return x.zelm_large; });

    // The goals hold for every round: the worst round's ratio is shown too.
    auto worst = [&](auto value, bool lower_is_better) {
        double w = value(results.front());
        for (const Round& x : results)
            w = lower_is_better ? std::max(w, value(x)) : std::min(w, value(x));
        return w;
    };
    auto cmd_relay = [](const Round& x) { return x.cmd_us / x.relay_us; };
    auto cmd_dbus = [](const Round& x) { return x.cmd_us / x.dbus_us; };
    auto small_ratio = [](const Round& x) { return x.zelm_small / x.relay_small; };
    auto large_ratio = [](const Round& x) { return x.zelm_large / x.relay_large; };
    auto mib = [](double records, int size) { return records * size / (1 << 20); };
    std::printf("medians of %d round%s\n\n", rounds(), rounds() == 1 ? "" : "s");
    std::printf("request/reply (lower is better)\n");
    std::printf("  raw relay ping-pong      %9.2f us\n", relay_us);
    if (dbus_us > 0)
        std::printf("  D-Bus method call        %9.2f us\n", dbus_us);
    else
        std::printf("  D-Bus method call        skipped (%s)\n",
#ifdef ZELM_BENCH_SD_BUS
                    "dbus-daemon did not start"
#else
                    "built without libsystemd; scripts/bench.sh installs it"
#endif
        );
    std::printf("  zelm CMD -> DONE         %9.2f us   %.2fx the relay", cmd_us, median(cmd_relay));
    if (dbus_us > 0)
        std::printf(", %.2fx D-Bus (goals <= 2x the relay, <= 0.7x D-Bus)", median(cmd_dbus));
    std::printf("\n  worst round              %.2fx the relay", worst(cmd_relay, true));
    if (dbus_us > 0) std::printf(", %.2fx D-Bus", worst(cmd_dbus, true));
    std::printf("\n\nstreams (records/s, higher is better)\n");
    std::printf("  %-10s %14s %14s %14s %10s\n", "record", "raw pipe", "raw relay", "zelm",
                "zelm/relay");
    std::printf("  %-10s %14.0f %14.0f %14.0f %9.2fx   goal >= 5000000 records/s\n", "100 B",
                pipe_small, relay_small, zelm_small, median(small_ratio));
    std::printf("  %-10s %14.0f %14.0f %14.0f %9.2fx   goal >= 0.7x the relay\n", "64 KiB",
                pipe_large, relay_large, zelm_large, median(large_ratio));
    std::printf("  worst round: 100 B %.0f records/s, 64 KiB %.2fx the relay\n",
                worst([](const Round& x) { return x.zelm_small; }, false),
                worst(large_ratio, false));
    std::printf("  (64 KiB in MiB/s: raw pipe %.0f, raw relay %.0f, zelm %.0f)\n",
                mib(pipe_large, kLarge), mib(relay_large, kLarge), mib(zelm_large, kLarge));
    return 0;
}
