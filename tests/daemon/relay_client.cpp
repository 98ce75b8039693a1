// relay_client: a stand-in for a family program in the daemon tests.
//
// It links nothing of the library. It connects its daemon channel (standard
// input and output, or the socket given by "-dro_sockfd N") to a test over a
// Unix socket and copies bytes both ways unchanged, so the test itself reads
// and writes the raw packets. On connecting it first sends one hello block:
// its own address ("pid@host", as the library computes it), its working
// directory, its argument count and one argument per line.
//
//   relay_client (--connect PATH | --fd N) [--exit-code N] [--ignore-term]
//                [--whole-packets] [--no-read] ...
//
// With --no-read it never reads its daemon channel, as a program that only
// writes: what the daemon sends it stays with the daemon.
//
// With --whole-packets the bytes from the test reach the daemon one whole
// packet per write, so that a packet that fits the channel's pipe lands in it
// at once, as a library that writes a packet in one piece does.
//
// It exits with --exit-code (default 0) when either side closes.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "wire/packet.h"

namespace {

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Copies one chunk; false when the source ended or the sink failed.
bool pump(int from, int to) {
    char buf[65536];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    return write_all(to, buf, static_cast<size_t>(n));
}

// Copies one chunk, but writes only whole packets (bytes that are not a
// packet pass as they come).
bool pump_packets(int from, int to, std::string& pending) {
    char buf[65536];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        write_all(to, pending.data(), pending.size()); // an unfinished packet, as it came
        return false;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t done = 0;
    for (;;) {
        zelm::wire::Frame frame = zelm::wire::next_frame(std::string_view(pending).substr(done));
        if (frame.status == zelm::wire::FrameStatus::need_more) break;
        size_t size =
            frame.status == zelm::wire::FrameStatus::complete ? frame.size : pending.size() - done;
        if (!write_all(to, pending.data() + done, size)) return false;
        done += size;
    }
    pending.erase(0, done);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int chan_in = 0, chan_out = 1, link = -1, exit_code = 0;
    bool whole_packets = false;
    bool no_read = false;
    const char* connect_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-dro_sockfd" && i + 1 < argc)
            chan_in = chan_out = std::atoi(argv[++i]);
        else if (arg == "--connect" && i + 1 < argc)
            connect_path = argv[++i];
        else if (arg == "--fd" && i + 1 < argc)
            link = std::atoi(argv[++i]);
        else if (arg == "--exit-code" && i + 1 < argc)
            exit_code = std::atoi(argv[++i]);
        else if (arg == "--whole-packets")
            whole_packets = true;
        else if (arg == "--no-read")
            no_read = true;
        else if (arg == "--ignore-term")
            ::signal(SIGTERM, SIG_IGN);
    }
    if (connect_path) {
        link = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", connect_path);
        if (::connect(link, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("relay_client: connect");
            return 100;
        }
    }
    if (link < 0) {
        std::fprintf(stderr, "relay_client: no --connect or --fd\n");
        return 100;
    }
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    char cwd[PATH_MAX] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    std::string hello = std::to_string(static_cast<unsigned long>(::getpid())) + "@" + host + "\n" +
                        cwd + "\n" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i)
        hello += std::string(argv[i]) + "\n";
    if (!write_all(link, hello.data(), hello.size())) return 101;

    pollfd fds[2] = {{no_read ? -1 : chan_in, POLLIN, 0}, {link, POLLIN, 0}};
    std::string pending; // --whole-packets: the start of a packet not yet whole
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 102;
        }
        if (fds[0].revents && !pump(chan_in, link)) break;
        if (fds[1].revents &&
            !(whole_packets ? pump_packets(link, chan_out, pending) : pump(link, chan_out)))
            break;
    }
    return exit_code;
}
