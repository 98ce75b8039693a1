// The socket-diagnostics question of peer_owner.h: one inet_diag_req_v2 for
// an exact four-tuple, one inet_diag_msg back (or an error).
#include "peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace zelm::daemon {
namespace {

// The kernel answers at once; the limit only keeps a broken netlink socket
// from holding the daemon.
constexpr int kAnswerWaitMs = 200;

} // namespace

std::optional<uid_t> tcp_peer_owner(const sockaddr_in& client, const sockaddr_in& server) {
    UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl) return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } question{};
    question.header.nlmsg_len = sizeof question;
    question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    question.header.nlmsg_flags = NLM_F_REQUEST; // one socket, not a dump
    question.header.nlmsg_seq = 1;
    question.request.sdiag_family = AF_INET;
    question.request.sdiag_protocol = IPPROTO_TCP;
    question.request.idiag_states = ~0u;
    // The client's socket: its own end is the source, the daemon's the destination.
    question.request.id.idiag_sport = client.sin_port;
    question.request.id.idiag_dport = server.sin_port;
    question.request.id.idiag_src[0] = client.sin_addr.s_addr;
    question.request.id.idiag_dst[0] = server.sin_addr.s_addr;
    question.request.id.idiag_if = 0;
    question.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    question.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent = ::sendto(nl.get(), &question, sizeof question, 0,
                        reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof question)) return std::nullopt;

    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        pollfd p{nl.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, kAnswerWaitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        ssize_t n = ::recv(nl.get(), answer, sizeof answer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != 1) continue;
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The kernel matched the tuple; make sure it is the one asked for.
            if (msg->idiag_family != AF_INET || msg->id.idiag_sport != client.sin_port ||
                msg->id.idiag_dport != server.sin_port ||
                msg->id.idiag_src[0] != client.sin_addr.s_addr ||
                msg->id.idiag_dst[0] != server.sin_addr.s_addr)
                return std::nullopt;
            // A socket that no process holds any more (closed by its owner,
            // or a TIME_WAIT remnant, which the kernel reports as root's)
            // tells nobody's uid: its connection may still carry what its
            // owner wrote before closing it.
            if (msg->idiag_inode == 0) return std::nullopt;
            return static_cast<uid_t>(msg->idiag_uid);
        }
    }
}

} // namespace zelm::daemon
