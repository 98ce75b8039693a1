// port_client: one packet to the daemon's TCP port and the first answer, for
// the port tests that must connect as another user (the test starts it
// after setresuid).
//
//   port_client IP PORT SOURCE CATEGORY BODY [then-close]
//
// Prints "CATEGORY BODY" of the first packet that comes back, or "closed"
// when the daemon closes the connection first, or "timeout". With
// "then-close" it closes right after writing and prints "sent".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "wire/packet.h"

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: port_client IP PORT SOURCE CATEGORY BODY [then-close]\n");
        return 2;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    ::inet_pton(AF_INET, argv[1], &addr.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::puts("connect failed");
        return 1;
    }
    std::string bytes;
    zelm::wire::append_packet(bytes, "dro", argv[3], argv[4], argv[5]);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::puts("closed");
        return 0;
    }
    if (argc == 7) {
        std::puts("sent");
        return 0;
    }
    std::string in;
    for (;;) {
        auto frame = zelm::wire::next_frame(in);
        if (frame.status == zelm::wire::FrameStatus::complete) {
            zelm::wire::PacketView pkt;
            zelm::wire::split_packet(std::string_view(in).substr(6, frame.size - 6), pkt);
            std::string body =
                pkt.body ? std::string(pkt.body, static_cast<size_t>(pkt.body_len)) : std::string();
            body = body.substr(0, body.find('\0'));
            std::printf("%.*s%s%s\n", static_cast<int>(pkt.category.size()), pkt.category.data(),
                        body.empty() ? "" : " ", body.c_str());
            return 0;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            std::puts("timeout");
            return 0;
        }
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            std::puts("closed");
            return 0;
        }
        in.append(chunk, static_cast<size_t>(n));
    }
}
