// Anonymous pipes with close-on-exec ends and a chosen capacity, and a
// process's own read end of a pipe it writes to.
#include "platform/posix_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zelm::platform {

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end, size_t capacity) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        set_last_error_from_errno();
        return false;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // The kernel rounds up and may refuse; the default capacity also works.
    if (capacity > 0) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity));
    return true;
}

int open_own_reader(int write_fd) {
    struct stat written {};
    if (::fstat(write_fd, &written) != 0 || !S_ISFIFO(written.st_mode)) return -1;
    // Opening the descriptor's /proc entry opens the pipe itself anew; for
    // reading it does not wait, as a writer (write_fd) exists.
    std::string path = "/proc/self/fd/" + std::to_string(write_fd);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != written.st_dev ||
        opened.st_ino != written.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void discard_available(int fd) {
    char scratch[16384];
    for (;;) {
        long n = ::read(fd, scratch, sizeof scratch);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

} // namespace zelm::platform
