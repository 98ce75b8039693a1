// Stream-socket transfer for the daemon link. send never raises SIGPIPE.
#include "platform/posix_error.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>

namespace zelm::platform {

long socket_send(int fd, const void* buf, size_t count) {
    long n;
    do {
        n = syscalls().send(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) set_last_error_from_errno();
    return n;
}

long socket_recv(int fd, void* buf, size_t count) {
    long n;
    do {
        n = syscalls().recv(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) set_last_error_from_errno();
    return n;
}

bool is_socket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace zelm::platform
