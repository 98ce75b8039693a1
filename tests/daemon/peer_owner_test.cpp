// The owner of a connecting TCP socket, asked of the kernel: this process's
// own connection, one made by a child under another uid, and a four-tuple
// that no socket has.
#include "peer_owner.h"

#include <arpa/inet.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "unique_fd.h"

namespace zelm::daemon {
namespace {

struct Listener {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    Listener() {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    }
    // Accepts and returns the peer's and the server end's addresses.
    UniqueFd accept(sockaddr_in& peer, sockaddr_in& server) {
        socklen_t len = sizeof peer;
        UniqueFd conn(::accept(fd.get(), reinterpret_cast<sockaddr*>(&peer), &len));
        len = sizeof server;
        ::getsockname(conn.get(), reinterpret_cast<sockaddr*>(&server), &len);
        return conn;
    }
};

TEST(PeerOwner, finds_the_uid_of_the_connecting_socket) {
    Listener listener;
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(
        ::connect(client.get(), reinterpret_cast<sockaddr*>(&listener.addr), sizeof listener.addr),
        0);
    sockaddr_in peer{}, server{};
    UniqueFd conn = listener.accept(peer, server);
    EXPECT_EQ(tcp_peer_owner(peer, server), ::geteuid());
    // The daemon's own end of the connection is not the peer's socket: the
    // tuple the other way round is the accepted one, owned by us as well,
    // but a port no socket has is found by nobody.
    sockaddr_in unknown = peer;
    unknown.sin_port = htons(1);
    EXPECT_EQ(tcp_peer_owner(unknown, server), std::nullopt);
}

// A client that wrote and closed before the daemon looked: its socket
// lingers (reported as root's once it is a TIME_WAIT remnant) but belongs
// to nobody, so it must not pass for anyone's.
TEST(PeerOwner, a_closed_client_socket_has_no_owner) {
    Listener listener;
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(
        ::connect(client.get(), reinterpret_cast<sockaddr*>(&listener.addr), sizeof listener.addr),
        0);
    ASSERT_EQ(::write(client.get(), "x", 1), 1);
    client.reset();
    sockaddr_in peer{}, server{};
    UniqueFd conn = listener.accept(peer, server);
    EXPECT_EQ(tcp_peer_owner(peer, server), std::nullopt);
}

TEST(PeerOwner, finds_another_users_socket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Listener listener;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(1);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&listener.addr), sizeof listener.addr) != 0)
            ::_exit(2);
        char c;
        ::close(ready[1]);
        while (::read(ready[0], &c, 1) > 0) { // held open until the parent is done
        }
        ::_exit(0);
    }
    ::close(ready[0]);
    sockaddr_in peer{}, server{};
    UniqueFd conn = listener.accept(peer, server);
    EXPECT_EQ(tcp_peer_owner(peer, server), 65534u);
    ::close(ready[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace zelm::daemon
