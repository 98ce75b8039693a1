// Process identity and sleeping on POSIX.
#include "platform/posix_error.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <unistd.h>

namespace zelm::platform {
namespace {
// Kept per thread, so one thread's failure never overwrites another thread's reason; it starts as
// none.
thread_local Error t_last_error = Error::none;
} // namespace

// Only these errno values get an Error of their own; any other, ENOENT for instance, becomes
// Error::other.
Error translate_errno(int e) {
    switch (e) {
    case 0:
        return Error::none;
    case EINTR:
        return Error::interrupted;
    case EAGAIN:
        return Error::would_block;
    case EPIPE:
    // A reset connection counts as closed like a broken pipe: either way the peer is gone.
    case ECONNRESET:
        return Error::closed;
    case EBADF:
        return Error::bad_handle;
    case ENOMEM:
        return Error::no_memory;
    case ETIMEDOUT:
        return Error::timed_out;
    default:
        return Error::other;
    }
}

void set_last_error_from_errno() {
    t_last_error = translate_errno(errno);
}
void set_last_error(Error e) {
    t_last_error = e;
}
Error last_error() {
    return t_last_error;
}

const char* error_text(Error e) {
    switch (e) {
    case Error::none:
        return "no error";
    case Error::interrupted:
        return "interrupted";
    case Error::would_block:
        return "would block";
    case Error::closed:
        return "closed";
    case Error::bad_handle:
        return "bad handle";
    case Error::no_memory:
        return "out of memory";
    case Error::timed_out:
        return "timed out";
    case Error::other:
        // other shares the generic text below with any value outside the enumeration.
        break;
    }
    return "system error";
}

unsigned long process_id() {
    return static_cast<unsigned long>(::getpid());
}

bool host_name(std::string& out) {
    // The last byte is never handed to gethostname, so it stays zero and buf is NUL-terminated
    // even for a truncated name.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') {
        set_last_error_from_errno();
        return false;
    }
    out = buf;
    return true;
}

void sleep_ms(long milliseconds) {
    if (milliseconds <= 0) return;
    // 2500 ms becomes {2, 500000000}; zero or less returned above without sleeping.
    timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a signal resumes the sleep for the remainder
    // rather than starting it over.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace zelm::platform
