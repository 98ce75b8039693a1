// Sockets: stream transfer for the daemon link (send never raises
// SIGPIPE), IPv4 TCP connections to a daemon's port, and the eventfd that
// wakes a thread out of its wait for input.
#include "platform/posix_error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelm::platform {

// Retries only when a signal interrupted the call. Any other failure is recorded as the last error
// and its negative result is returned. A short count comes back as is, and the caller sends the
// rest.
long socket_send(int fd, const void* buf, size_t count) {
    long n;
    do {
        n = syscalls().send(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) set_last_error_from_errno();
    return n;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE rather than raise SIGPIPE. `v` lives
// through the whole loop because msg_iov points into it.
long socket_send_v(int fd, const WritePart* parts, int count) {
    IoVector v(parts, count);
    msghdr message{};
    message.msg_iov = v.parts;
    message.msg_iovlen = static_cast<size_t>(v.count);
    long n;
    do {
        n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) set_last_error_from_errno();
    return n;
}

// Returns 0 when the peer ended the stream and a negative value on failure, with the last error
// set.
long socket_recv(int fd, void* buf, size_t count) {
    long n;
    do {
        n = syscalls().recv(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) set_last_error_from_errno();
    return n;
}

// A non-blocking socket with nothing to read gives EAGAIN or EWOULDBLOCK. This then waits for
// input with no timeout and tries again, so the caller only ever sees data, the end (0) or a real
// failure (-1).
long socket_recv_waiting(int fd, void* buf, size_t count) {
    for (;;) {
        long n = socket_recv(fd, buf, count);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        if (wait_readable(fd, -1) < 0) return -1;
    }
}

// A descriptor that fstat cannot examine, such as a closed one, counts as no socket.
bool is_socket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace zelm::platform

namespace zelm::platform {

// SOCK_CLOEXEC keeps the descriptor out of programs this process executes.
int tcp_socket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) set_last_error_from_errno();
    return fd;
}

// Both buffers get the same size. The send buffer may already be changed when a failure of the
// second call returns false. Linux doubles the value it stores, which get_socket_buffers shows.
bool set_socket_buffers(int fd, int bytes) {
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

bool get_socket_buffers(int fd, int& send_bytes, int& receive_bytes) {
    socklen_t n = sizeof send_bytes;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_bytes, &n) != 0) {
        set_last_error_from_errno();
        return false;
    }
    // getsockopt wrote the first option's length into `n`, so it is set again before the second
    // call.
    n = sizeof receive_bytes;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, &n) != 0) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

// A null or empty host fails without setting an error. getaddrinfo's codes are not errno values,
// so its failure becomes Error::other. Addresses stay in network byte order, ready for
// connect_ipv4.
bool resolve_ipv4(const char* host, std::vector<unsigned>& addresses) {
    addresses.clear();
    if (!host || !*host) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
        set_last_error(Error::other);
        return false;
    }
    for (addrinfo* a = found; a; a = a->ai_next)
        if (a->ai_family == AF_INET)
            addresses.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return !addresses.empty();
}

bool connect_ipv4(int fd, unsigned address, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // `port` is in host order; `address` is already in network order.
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = address;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) set_last_error_from_errno();
    return rc == 0;
}

// Returns the port in host order, or -1 when the name is unknown. `buf` holds the strings of the
// record that getservbyname_r fills.
int service_port(const char* name) {
    // getservbyname_r: the plain call shares one static record.
    servent entry{}, *found = nullptr;
    char buf[1024];
    if (::getservbyname_r(name, nullptr, &entry, buf, sizeof buf, &found) != 0 || !found) return -1;
    return ntohs(static_cast<uint16_t>(found->s_port));
}

// The counter starts at zero. Non-blocking mode keeps signal() and clear() from ever blocking.
Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Adds one to the counter. Several signals before a clear add up, and a failing write is ignored.
void Wakeup::signal() {
    uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

// A single read returns the summed count and resets it to zero. When nothing was signalled, the
// read fails with EAGAIN and is ignored.
void Wakeup::clear() {
    uint64_t value;
    (void)!::read(fd_.get(), &value, sizeof value);
}

int wait_readable_or_woken(int fd, const Wakeup& wakeup) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
    for (;;) {
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            set_last_error_from_errno();
            return -1;
        }
        // A wake-up wins even when `fd` is readable too. Any other event on `fd`, such as a
        // hang-up or an error, gives 1, and its read then reports it.
        if (fds[1].revents) return 2;
        return 1;
    }
}

} // namespace zelm::platform
