// Checks the descriptor a service manager passed before the port takes it:
// only a listening IPv4 TCP socket can serve as the port, since the access
// rules read the peer as an IPv4 address.
#include "socket_activation.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "peer_text.h"

namespace zelm::daemon {
namespace {

// Descriptors passed by the service manager are numbered from this one up; only the first is ever
// checked here.
constexpr int kFirstPassedFd = 3; // SD_LISTEN_FDS_START

// Accepts only text that is wholly a decimal number: "12" gives 12, while "", " 12" and "12x" give
// nothing, as from_chars takes no leading blank and must reach the end of the text.
std::optional<long> parse_number(std::string_view text) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Activation failed(std::string message) {
    Activation a;
    a.kind = Activation::Kind::error;
    a.message = std::move(message);
    return a;
}

// Reads an int socket option and gives -1 on failure, which matches no value a caller expects, so
// a descriptor that fails the call is rejected.
int socket_option(int fd, int option) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &len) == 0 ? value : -1;
}

} // namespace

Activation take_activation_socket() {
    const char* fds_env = std::getenv("LISTEN_FDS");
    const char* pid_env = std::getenv("LISTEN_PID");
    // The values are copied before unsetenv, which may free what getenv returned, and all three
    // variables are removed before the first return, so every path clears them.
    std::string fds_text = fds_env ? fds_env : "";
    std::string pid_text = pid_env ? pid_env : "";
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDNAMES");
    if (!fds_env) return {};

    auto pid = parse_number(pid_text);
    // A missing or unparsable LISTEN_PID counts as another process's, so descriptor 3 is not
    // touched.
    if (!pid || *pid != static_cast<long>(::getpid())) {
        Activation a;
        a.kind = Activation::Kind::foreign;
        a.message = "LISTEN_FDS is for process \"" + loggable(pid_text, 32) + "\", not this one (" +
                    std::to_string(::getpid()) + "): the passed descriptors are left alone";
        return a;
    }
    auto count = parse_number(fds_text);
    // A count that is not a number or is negative is an error; zero means none, and exactly one
    // descriptor is required.
    if (!count || *count < 0)
        return failed("LISTEN_FDS \"" + loggable(fds_text, 32) + "\" is not a count");
    if (*count == 0) return {};
    if (*count != 1)
        return failed("the service manager passed " + std::to_string(*count) +
                      " descriptors; vldaemon serves one TCP port (one ListenStream=)");

    int fd = kFirstPassedFd;
    struct stat st {};
    // fstat fails, for instance with EBADF, when nothing is open as descriptor 3.
    if (::fstat(fd, &st) != 0)
        return failed("descriptor 3 from the service manager: " +
                      std::string(std::strerror(errno)));
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // The tests run in order and stop at the first that fails, so getsockname runs only on a
    // listening stream socket; an IPv6 or Unix socket fails the family test.
    if (!S_ISSOCK(st.st_mode) || socket_option(fd, SO_TYPE) != SOCK_STREAM ||
        socket_option(fd, SO_ACCEPTCONN) != 1 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.ss_family != AF_INET)
        return failed("descriptor 3 from the service manager is not a listening TCP socket on "
                      "an IPv4 address (ListenStream=ADDRESS:PORT)");
    // Ours now: the programs the daemon starts must not inherit it, and the
    // event loop accepts until EAGAIN.
    int flags = ::fcntl(fd, F_GETFL);
    // The status flags read just before are kept, with O_NONBLOCK added to them.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return failed("descriptor 3 from the service manager: " +
                      std::string(std::strerror(errno)));
    Activation a;
    a.kind = Activation::Kind::socket;
    // Only here does descriptor 3 go into a UniqueFd; the error returns above leave it open as it
    // was passed.
    a.fd.reset(fd);
    return a;
}

} // namespace zelm::daemon
