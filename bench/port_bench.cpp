// port_bench: the daemon's TCP port against plain TCP on loopback, in one run.
//
//   port_bench              prints the medians and ratios of:
//   1. connect + QUERYP? + QUERYP + close (as the library asks another
//      daemon), against connect + one line + its echo + close to a minimal
//      echo server;
//   2. QUERYP? round trips on a kept connection, against line round trips on
//      a kept connection to the echo server;
//   3. a whole attach/detach cycle (connect, ATTACH, AACK, DETACH, DACK, the
//      daemon's close), against the echo connect of 1.
// Goal: a query within 2x of the echo. The daemon lists one attached process,
// so each answer carries a record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_packets.h"
#include "bench_util.h"
#include "wire/packet.h"

namespace {

namespace wire = zelm::wire;
using bench::Clock;
using bench::median;
using bench::packet;
using bench::seconds_since;

// Each connect leaves a socket in TIME_WAIT on the side that closes first:
// the counts stay well below the ephemeral port range.
constexpr int kRounds = 5;
constexpr int kConnects = 800;
constexpr int kRoundTrips = 5000;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "port_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        die("connect");
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    if (!bench::write_all(fd, bytes.data(), bytes.size())) die("write");
}

// Reads one whole packet into `buf`; false at the end of input.
bool read_packet(int fd, std::string& buf) {
    buf.clear();
    char chunk[4096];
    for (;;) {
        wire::Frame f = wire::next_frame(buf);
        if (f.status == wire::FrameStatus::complete) return true;
        if (f.status != wire::FrameStatus::need_more) die("bad packet");
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
    }
}

bool read_line(int fd) {
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
    }
}

// The minimal echo server: every line back as it came, on any number of
// connections at once.
[[noreturn]] void serve_echo(int listener) {
    std::vector<pollfd> fds = {{listener, POLLIN, 0}};
    char buf[4096];
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t i = fds.size(); i-- > 1;) {
            if (!fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0 || !bench::write_all(fds[i].fd, buf, static_cast<size_t>(n))) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
        if (fds[0].revents) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fds.push_back({fd, POLLIN, 0});
        }
    }
}

int listen_loopback(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("listen");
    return ntohs(addr.sin_port);
}

// Starts "vldaemon --port 0" and reads its port from the log line.
int start_daemon(pid_t& pid) {
    int err[2];
    if (::pipe(err) != 0) die("pipe");
    pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::close(err[0]);
        ::execl(VLDAEMON_BIN, "vldaemon", "--port", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(err[1]);
    std::string log;
    char c;
    while (log.find('\n', log.find("listening on ")) == std::string::npos) {
        if (::read(err[0], &c, 1) != 1) die("vldaemon did not start");
        log.push_back(c);
    }
    // The rest of the log is not read: the daemon drops lines then, and
    // never waits for them.
    size_t at = log.find(" port ", log.find("listening on "));
    return std::atoi(log.c_str() + at + 6);
}

} // namespace

int main() {
    std::string self = bench::own_address();
    std::string host = self.substr(self.find('@') + 1);
    int listener;
    int echo_port = listen_loopback(listener);
    pid_t echo_pid = ::fork();
    if (echo_pid == 0) serve_echo(listener);
    ::close(listener);
    pid_t daemon_pid;
    int port = start_daemon(daemon_pid);

    // A listed process, so that every answer carries a record.
    std::string buf;
    int listed = connect_to(port);
    send_all(listed, packet("dro", self, "ATTACH", "port_bench -"));
    if (!read_packet(listed, buf)) die("attach");

    const std::string question = "1@x NULL NULL AllProcess ByName";
    const std::string query = packet("dro", "1@x", "QUERYP?", question);
    const std::string line = "ping\n";
    auto echo_connect = [&] {
        int fd = connect_to(echo_port);
        send_all(fd, line);
        if (!read_line(fd)) die("echo");
        ::close(fd);
    };
    auto query_connect = [&] {
        int fd = connect_to(port);
        send_all(fd, query);
        if (!read_packet(fd, buf)) die("query");
        ::close(fd);
    };
    // Another address than the listed process's: it is attached too.
    std::string cycler = "1" + self;
    const std::string attach = packet("dro", cycler, "ATTACH", "cycler -");
    const std::string detach = packet("dro", cycler, "DETACH");
    auto attach_cycle = [&] {
        int fd = connect_to(port);
        send_all(fd, attach);
        if (!read_packet(fd, buf) || buf.find(" AACK") == std::string::npos) die("attach");
        send_all(fd, detach);
        if (!read_packet(fd, buf) || buf.find(" DACK") == std::string::npos) die("detach");
        if (read_packet(fd, buf)) die("no close after DACK");
        ::close(fd);
    };
    int echo_kept = connect_to(echo_port);
    int query_kept = connect_to(port);
    auto echo_trip = [&] {
        send_all(echo_kept, line);
        if (!read_line(echo_kept)) die("echo");
    };
    auto query_trip = [&] {
        send_all(query_kept, query);
        if (!read_packet(query_kept, buf)) die("query");
    };
    auto per_call_us = [](int count, auto&& one) { return bench::mean_us(count, one); };

    std::vector<double> ec, qc, qc_x, et, qt, qt_x, ac, ac_x;
    for (int round = 0; round < kRounds; ++round) {
        bool daemon_first = round % 2 == 1; // the second side tends to come out slower
        double e = 0, q = 0, a = 0;
        if (daemon_first) q = per_call_us(kConnects, query_connect);
        e = per_call_us(kConnects, echo_connect);
        if (!daemon_first) q = per_call_us(kConnects, query_connect);
        a = per_call_us(kConnects, attach_cycle);
        ec.push_back(e);
        qc.push_back(q);
        qc_x.push_back(q / e);
        ac.push_back(a);
        ac_x.push_back(a / e);
        double et1 = 0, qt1 = 0;
        if (daemon_first) qt1 = per_call_us(kRoundTrips, query_trip);
        et1 = per_call_us(kRoundTrips, echo_trip);
        if (!daemon_first) qt1 = per_call_us(kRoundTrips, query_trip);
        et.push_back(et1);
        qt.push_back(qt1);
        qt_x.push_back(qt1 / et1);
    }
    std::printf("TCP port (medians of %d rounds):\n", kRounds);
    std::printf("  connect+query+close : port %8.1f us   connect+echo+close %8.1f us   ratio "
                "%.2fx (goal <= 2x)\n",
                median(qc), median(ec), median(qc_x));
    std::printf("  query, kept conn.   : port %8.1f us   echo, kept conn.   %8.1f us   ratio "
                "%.2fx (goal <= 2x)\n",
                median(qt), median(et), median(qt_x));
    std::printf("  attach+detach cycle : port %8.1f us   connect+echo+close %8.1f us   ratio "
                "%.2fx\n",
                median(ac), median(ec), median(ac_x));
    ::close(echo_kept);
    ::close(query_kept);
    ::close(listed);
    ::kill(echo_pid, SIGTERM);
    ::kill(daemon_pid, SIGTERM);
    ::waitpid(echo_pid, nullptr, 0);
    ::waitpid(daemon_pid, nullptr, 0);
    return 0;
}
