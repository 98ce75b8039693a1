// Raw reads and writes on the daemon channel, by channel type. Writers
// serialise whole packets with the wire lock (state.h); a socket read waits
// in poll without any lock, so a sender never waits behind a reader. A pipe
// read waits, without limit, for its first byte and then up to 30 s for the
// whole count; an idle channel therefore costs no wake-ups.
#include "channel/channel.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/platform.h"
#include "state/library_lock.h"
#include "state/state.h"

namespace platform = zelm::platform;
using zelm::state::lib;

namespace {

// Applies only after the first byte has arrived; the first read has no limit.
constexpr int kWholeCountWaitMs = 30000;

int socket_read(int fd, void* buf, unsigned count, unsigned* out) {
    // A negative result fails; zero bytes is success with *out set to 0.
    long n = platform::socket_recv_waiting(fd, buf, count);
    if (n < 0) return 0;
    if (out) *out = static_cast<unsigned>(n);
    return 1;
}

int socket_write(int fd, const void* buf, unsigned count, unsigned* out) {
    long n = platform::socket_send(fd, buf, count);
    if (out) *out = static_cast<unsigned>(n);
    // Succeeds only for a non-negative count no larger than requested; *out gets the returned
    // count either way.
    return n >= 0 && static_cast<unsigned long>(n) <= count ? 1 : 0;
}

int pipe_read(int fd, void* buf, unsigned count, unsigned* out) {
    char* p = static_cast<char*>(buf);
    // The first read blocks without a deadline; an error fails, and 0 bytes skips the loop and
    // returns success with 0.
    long n = platform::read_some(fd, p, count);
    if (n < 0) return 0;
    unsigned done = static_cast<unsigned>(n);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWholeCountWaitMs);
    // Stops at the deadline, when the fd is not reported readable, or when a read returns 0 or
    // less. A partial count is still success: asking for 100 and getting 40 before the deadline
    // returns 1 with *out = 40.
    while (n > 0 && done < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || platform::wait_readable(fd, static_cast<int>(left.count())) != 1)
            break;
        n = platform::read_some(fd, p + done, count - done);
        if (n > 0) done += static_cast<unsigned>(n);
    }
    if (out) *out = done;
    return 1;
}

int console_read(int fd, void* buf, unsigned count, unsigned* out) {
    long n = platform::read_some(fd, buf, count);
    if (n < 0) return 0;
    if (out) *out = static_cast<unsigned>(n);
    return 1;
}

} // namespace

namespace zelm::channel {

int in_fd() {
    // atomic_ref lets other threads read and store these shared fields without the library lock.
    return std::atomic_ref<int>(lib().stdio.in_fd).load();
}
int out_fd() {
    return std::atomic_ref<int>(lib().stdio.out_fd).load();
}
int channel_type() {
    return std::atomic_ref<int>(ZelmChanType).load();
}
int socket_fd() {
    return std::atomic_ref<int>(lib().sock_fd).load();
}
void set_socket_fd(int fd) {
    std::atomic_ref<int>(lib().sock_fd).store(fd);
}

bool ipc_debug() {
    return lib().stdio.ipc_debug != 0;
}
bool dro_debug() {
    return lib().stdio.dro_debug != 0;
}

long read_channel_some(char* buf, size_t count) {
    // Every type other than socket reads from in_fd, including console and none.
    if (channel_type() == CHAN_SOCKET) {
        return platform::socket_recv_waiting(socket_fd(), buf, count);
    }
    return platform::read_some(in_fd(), buf, count);
}

// Loops over short reads; a zero or negative read fails, and the caller cannot tell how many bytes
// arrived.
bool read_channel_exact(char* buf, unsigned count) {
    unsigned done = 0;
    while (done < count) {
        long got = read_channel_some(buf + done, count - done);
        if (got <= 0) return false;
        done += static_cast<unsigned>(got);
    }
    return true;
}

int wait_for_channel() {
    // Blocks until the event is signalled, then resets it so that the next call waits again; no
    // data is read and *outCount is left untouched.
    lib().no_chan_event.wait();
    lib().no_chan_event.reset();
    return 1;
}

int read_channel(int handle, void* buffer, unsigned count, unsigned* outCount) {
    // For pipe and console the handle is the fd to read; the socket case ignores it and uses
    // socket_fd.
    switch (channel_type()) {
    case CHAN_SOCKET:
        return socket_read(socket_fd(), buffer, count, outCount);
    case CHAN_PIPE:
        return pipe_read(handle, buffer, count, outCount);
    case CHAN_CONSOLE:
        return console_read(handle, buffer, count, outCount);
    case CHAN_NONE:
        return zelm::channel::wait_for_channel();
    default:
        return 0;
    }
}

int read_socket(int socket, void* buffer, unsigned count, unsigned* outCount) {
    return socket_read(socket, buffer, count, outCount);
}

int write_channel(int handle, const void* buffer, unsigned count, unsigned* outCount) {
    // Goes through the vectored path as a single part, so locking and the watch resume apply the
    // same way.
    platform::WritePart whole{buffer, count};
    size_t written = 0;
    int ok = write_channel_v(handle, &whole, 1, &written);
    if (outCount) *outCount = static_cast<unsigned>(written);
    return ok;
}

int write_channel_v(int handle, const platform::WritePart* parts, int count, size_t* written) {
    // A write may block while the daemon holds us back; whatever it sends
    // meanwhile (KILL) must still be read.
    state::resume_channel_watch();
    long n;
    switch (channel_type()) {
    case CHAN_SOCKET:
        n = platform::socket_send_v(socket_fd(), parts, count);
        break;
    case CHAN_PIPE:
        n = write_pipe_v(handle, parts, count);
        break;
    case CHAN_CONSOLE:
        n = platform::write_some_v(handle, parts, count);
        break;
    // With no channel every byte is reported as written and nothing is sent.
    case CHAN_NONE:
        n = 0;
        for (int i = 0; i < count; ++i)
            n += static_cast<long>(parts[i].size);
        break;
    default:
        n = -1;
        break;
    }
    *written = n < 0 ? 0 : static_cast<size_t>(n);
    return n >= 0 ? 1 : 0;
}

int write_socket(int socket, const void* buffer, unsigned count, unsigned* outCount) {
    // Resumes the watch for the same reason as write_channel_v, so a KILL sent during a blocked
    // write is still read.
    state::resume_channel_watch();
    return socket_write(socket, buffer, count, outCount);
}

} // namespace zelm::channel
