// Descriptor calls on POSIX, routed through the overridable system-call
// table so that tests can inject interruptions, short transfers and
// failures. EINTR is retried here, once, for every caller.
#include "platform/posix_error.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelm::platform {
namespace {

long sys_read(int fd, void* buf, unsigned long count) {
    return ::read(fd, buf, count);
}
long sys_write(int fd, const void* buf, unsigned long count) {
    return ::write(fd, buf, count);
}
long sys_send(int fd, const void* buf, unsigned long count) {
    return ::send(fd, buf, count, MSG_NOSIGNAL);
}
long sys_recv(int fd, void* buf, unsigned long count) {
    return ::recv(fd, buf, count, 0);
}

int sys_poll_in(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}

const Syscalls kReal{sys_read, sys_write, sys_poll_in, sys_send, sys_recv};
Syscalls g_table = kReal;

// A hook reports failure through errno like the kernel; either way the
// error is translated once here.
bool interrupted() {
    return errno == EINTR;
}

// Runs the transfer again while a signal interrupts it before any byte.
template <typename Transfer> long retrying(Transfer transfer) {
    long n;
    do {
        n = transfer();
    } while (n < 0 && interrupted());
    return n;
}

// Writing to a pipe whose reader has gone must fail with EPIPE, not end the
// process: SIGPIPE is blocked on this thread for the write and a signal the
// write raised is taken back (sigtimedwait with no wait: nothing pending,
// nothing taken).
template <typename Write> long write_without_sigpipe(size_t count, Write write) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    // Only a blocked SIGPIPE can be pending here: an unblocked one would
    // have been delivered already. So the pending set is asked for only in
    // that rare case, and a write costs one system call less.
    bool was_pending = false;
    if (sigismember(&old_set, SIGPIPE)) {
        sigset_t pending;
        sigpending(&pending);
        was_pending = sigismember(&pending, SIGPIPE);
    }
    long n = retrying(write);
    int saved = errno;
    // A write that the reader's end interrupts returns what it wrote so far
    // and raises SIGPIPE all the same: a short write is looked at too.
    bool may_have_raised = n < 0 ? saved == EPIPE : static_cast<size_t>(n) < count;
    if (may_have_raised && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = saved;
    return n;
}

} // namespace

Syscalls& syscalls() {
    return g_table;
}
const Syscalls& real_syscalls() {
    return kReal;
}

long read_some(int fd, void* buf, size_t count) {
    long n = retrying([&] { return g_table.read(fd, buf, count); });
    if (n < 0) set_last_error_from_errno();
    return n;
}

long write_some(int fd, const void* buf, size_t count) {
    long n = write_without_sigpipe(count, [&] { return g_table.write(fd, buf, count); });
    if (n < 0) set_last_error_from_errno();
    return n;
}

long write_some_v(int fd, const WritePart* parts, int count) {
    IoVector v(parts, count);
    long n = write_without_sigpipe(v.total, [&] { return ::writev(fd, v.parts, v.count); });
    if (n < 0) set_last_error_from_errno();
    return n;
}

long write_some_v_held_pipe(int fd, const WritePart* parts, int count) {
    IoVector v(parts, count);
    long n = retrying([&] { return ::writev(fd, v.parts, v.count); });
    if (n < 0) set_last_error_from_errno();
    return n;
}

bool write_all(int fd, const void* buf, size_t count) {
    const char* p = static_cast<const char*>(buf);
    while (count > 0) {
        long n = write_some(fd, p, count);
        if (n <= 0) {
            if (n == 0) set_last_error(Error::closed);
            return false;
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

int wait_readable(int fd, int timeout_ms) {
    // A retried wait keeps its deadline, so signals cannot stretch it.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int r = g_table.poll_in(fd, timeout_ms);
        if (r >= 0) return r > 0 ? 1 : 0;
        if (!interrupted()) {
            set_last_error_from_errno();
            return -1;
        }
        if (timeout_ms > 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent =
                (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= timeout_ms) return 0;
            timeout_ms -= static_cast<int>(spent);
            start = now;
        }
    }
}

int dup_private(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0) set_last_error_from_errno();
    return copy;
}

bool redirect(int source, int target) {
    int r;
    do {
        r = ::dup2(source, target);
    } while (r < 0 && errno == EINTR);
    if (r < 0) set_last_error_from_errno();
    return r >= 0;
}

bool redirect_to_null(int target, bool write) {
    int fd = ::open("/dev/null", (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        set_last_error_from_errno();
        return false;
    }
    bool ok = redirect(fd, target);
    ::close(fd);
    return ok;
}

bool close_fd(int fd) {
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

bool is_terminal(int fd) {
    return ::isatty(fd) == 1;
}

std::FILE* create_unique_file(std::string& path_template, const char* mode) {
    int fd = ::mkstemp(path_template.data());
    if (fd < 0) {
        set_last_error_from_errno();
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) {
        set_last_error_from_errno();
        ::close(fd);
    }
    return f;
}

} // namespace zelm::platform
