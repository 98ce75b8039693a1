// The pipe channel's own read end of its output pipe.
//
// A write to a pipe whose readers are all gone raises SIGPIPE, which would
// end the process unless the application handles it; so every write is
// guarded (the signal blocked around it and taken back), at two changes of
// the signal mask per write. While this process holds a read end of its
// output pipe itself, the daemon's end going away cannot raise SIGPIPE, and
// writes go without the guard. Nobody reads that end while the channel
// lives: the daemon's end reads everything.
//
// The daemon closes both directions together (it ends or drops the
// process). So when the input ends, the held end is given up: bytes still
// in the pipe are dropped (nobody is left to read them), which lets a write
// blocked on the full pipe finish; once no write is under way the end is
// closed, and later writes meet the daemon's end as EPIPE behind the guard
// again, which reports the daemon gone.
//
// Any thread may write; enter() and leave() count the writes under way
// without a lock, and release() (the thread that found the end) waits for
// them with the wake-up that the last one out gives.
#include <atomic>

#include "channel/channel.h"
#include "platform/platform.h"

namespace platform = zelm::platform;

namespace {

class OutputReader {
  public:
    void hold(int write_fd) {
        int fd = platform::open_own_reader(write_fd);
        if (fd < 0) return; // writes keep the guard
        read_fd_ = fd;
        write_fd_.store(write_fd, std::memory_order_release);
    }

    // True when a write to `fd` may go without the guard; the caller then
    // calls leave() after it.
    bool enter(int fd) {
        if (fd < 0 || write_fd_.load(std::memory_order_acquire) != fd) return false;
        writers_.fetch_add(1);
        if (!released_.load()) return true;
        leave();
        return false;
    }

    void leave() {
        if (writers_.fetch_sub(1) == 1 && released_.load()) all_out_.signal();
    }

    void release() {
        if (write_fd_.load(std::memory_order_acquire) < 0 || released_.exchange(true)) return;
        // A write that entered before the flag may be blocked on the full
        // pipe: what it and others put there is dropped until it is out.
        for (;;) {
            platform::discard_available(read_fd_);
            if (writers_.load() == 0) break;
            platform::wait_readable_or_woken(read_fd_, all_out_);
            all_out_.clear();
        }
        platform::close_fd(read_fd_);
    }

  private:
    std::atomic<int> write_fd_{-1}; // the output pipe's write end; -1: none held
    int read_fd_ = -1;              // set before write_fd_, closed by release()
    std::atomic<int> writers_{0};
    std::atomic<bool> released_{false};
    platform::Wakeup all_out_;
};

OutputReader& output_reader() {
    // Never destroyed: a thread may still write while the process exits.
    alignas(OutputReader) static unsigned char storage[sizeof(OutputReader)];
    static OutputReader* instance = ::new (storage) OutputReader();
    return *instance;
}

} // namespace

namespace zelm::channel {

void hold_output_reader(int write_fd) {
    output_reader().hold(write_fd);
}

void release_output_reader() {
    output_reader().release();
}

long write_pipe_v(int fd, const platform::WritePart* parts, int count) {
    OutputReader& reader = output_reader();
    if (!reader.enter(fd)) return platform::write_some_v(fd, parts, count);
    long n = platform::write_some_v_held_pipe(fd, parts, count);
    reader.leave();
    return n;
}

} // namespace zelm::channel
