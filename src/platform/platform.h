// The OS layer: everything the library asks of the operating system goes
// through this header. Nothing above it includes <sys/...>, <unistd.h>,
// <fcntl.h> or <cerrno>, or reads errno (the layer_includes test fails on
// such an include).
//
// Contract: calls never throw. Calls that can fail return false (or -1) and
// leave the reason in the value of last_error(), the one place where errno
// is translated.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/unique_fd.h" // UniqueFd owns one descriptor

namespace zelm::platform {

// ---- process ----------------------------------------------------------

// The calling process's id.
unsigned long process_id();

// The local host name (as gethostname reports it). False when the system
// has none.
bool host_name(std::string& out);

// Blocks the calling thread for about this many milliseconds.
void sleep_ms(long milliseconds);

// ---- errors -----------------------------------------------------------

enum class Error {
    none,
    interrupted,
    would_block,
    closed, // end of file, broken pipe, reset connection
    bad_handle,
    no_memory,
    timed_out,
    other,
};

// The error of the last failed call on this thread.
Error last_error();
const char* error_text(Error e);

// ---- synchronisation ----------------------------------------------------

// A manual-reset event: set() wakes every waiter and stays signalled until
// reset().
class Event {
  public:
    void set();
    void reset();
    bool is_set() const;
    void wait();
    // False when the time ran out first.
    bool wait_for_ms(long milliseconds);

  private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool signalled_ = false;
};

// A word that threads wait on until it changes (a futex), for hand-overs
// between two threads under a mutex that guards the awaited state: read
// ticket() under the mutex, unlock, wait(ticket). The waker changes the
// state under the mutex, then calls wake_all(), which enters the kernel
// only when somebody waits. Unlike a condition variable it never makes a
// woken thread queue on the mutex its waker still holds.
class WaitWord {
  public:
    uint32_t ticket() const { return value_.load(std::memory_order_acquire); }
    // Returns once the word is no longer `ticket` (or spuriously: the
    // caller looks at its state again).
    void wait(uint32_t ticket);
    void wake_all();

  private:
    std::atomic<uint32_t> value_{0};
    std::atomic<int> waiters_{0};
};

} // namespace zelm::platform

namespace zelm::platform {

// ---- paths ----------------------------------------------------------------

enum class PathKind { directory, regular, other };

// What `path` names, following symbolic links. False when it cannot be
// looked at (it does not exist, say).
bool path_kind(const char* path, PathKind& kind);
// Removes the directory entry `path` (a file, not a directory).
bool remove_file(const char* path);
// The working directory, NUL-terminated in `buffer` of `size` bytes; false
// when it does not fit or cannot be found.
bool current_directory(char* buffer, size_t size);
bool change_directory(const char* path);

// ---- terminal -----------------------------------------------------------

// Shows `message` and `prompt` on the controlling terminal and reads one
// byte from it. False at once when the process has no controlling terminal.
bool terminal_confirm(const char* message, const char* prompt);

} // namespace zelm::platform

namespace zelm::platform {

// ---- descriptors --------------------------------------------------------
//
// Every descriptor call below goes through an overridable table of system
// calls so that tests can inject EINTR, short transfers and failures. The
// wrappers themselves retry EINTR; a hook that returns -1 with
// Error::interrupted is therefore retried like the kernel's own.

struct Syscalls {
    long (*read)(int fd, void* buf, unsigned long count);
    long (*write)(int fd, const void* buf, unsigned long count);
    // Like poll(2) on one descriptor for input: 1 readable (or hung up),
    // 0 timed out, -1 failed. timeout_ms < 0 waits without limit.
    int (*poll_in)(int fd, int timeout_ms);
    long (*send)(int fd, const void* buf, unsigned long count);
    long (*recv)(int fd, void* buf, unsigned long count);
};

// The table in force; replace fields to inject faults, restore afterwards.
Syscalls& syscalls();
// The table of the real system calls.
const Syscalls& real_syscalls();

// Reads up to `count` bytes: the count read, 0 at end of file, -1 on failure.
long read_some(int fd, void* buf, size_t count);
// Writes up to `count` bytes without raising SIGPIPE: the count written
// (possibly short) or -1 (Error::closed when the reader has gone).
long write_some(int fd, const void* buf, size_t count);
// One piece of a gathered write.
struct WritePart {
    const void* data;
    size_t size;
};
inline constexpr int kMaxWriteParts = 8;
// As write_some, gathering the bytes from `count` pieces (at most
// kMaxWriteParts) in one system call.
long write_some_v(int fd, const WritePart* parts, int count);
// write_some_v for a pipe whose read end this process holds open itself
// (open_own_reader): no write can raise SIGPIPE, so the guard and its two
// changes of the signal mask are left out.
long write_some_v_held_pipe(int fd, const WritePart* parts, int count);
// Writes all `count` bytes; false on failure (some may have gone).
bool write_all(int fd, const void* buf, size_t count);
// Waits until `fd` is readable, hung up or failed: 1 ready, 0 timed out,
// -1 failed. timeout_ms < 0 waits without limit; never spins.
int wait_readable(int fd, int timeout_ms);
// Socket transfer (send never raises SIGPIPE).
long socket_send(int fd, const void* buf, size_t count);
long socket_send_v(int fd, const WritePart* parts, int count);
long socket_recv(int fd, void* buf, size_t count);
// socket_recv that waits for bytes also on a non-blocking socket. A
// blocking socket is read at once: no readiness check before each read.
long socket_recv_waiting(int fd, void* buf, size_t count);

// ---- TCP over IPv4 --------------------------------------------------------

// A close-on-exec IPv4 stream socket; -1 on failure.
int tcp_socket();
// Sets the send and then the receive buffer size; false when either fails.
bool set_socket_buffers(int fd, int bytes);
// Reads both buffer sizes; false when either cannot be read.
bool get_socket_buffers(int fd, int& send_bytes, int& receive_bytes);
// The IPv4 addresses that `host` resolves to, in the resolver's order, each
// in network byte order; false when the name resolves to none.
bool resolve_ipv4(const char* host, std::vector<unsigned>& addresses);
// Connects `fd` to the address (network byte order) and port (host order).
bool connect_ipv4(int fd, unsigned address, int port);
// The port of the services database entry `name` in host byte order, or
// -1 when there is none.
int service_port(const char* name);

// ---- wake-ups ---------------------------------------------------------------

// A descriptor that a thread polls beside its input so that another thread
// can wake it from a blocking wait (an eventfd). Thread-safe.
class Wakeup {
  public:
    Wakeup();
    int fd() const { return fd_.get(); }
    void signal();
    void clear();

  private:
    UniqueFd fd_;
};

// Waits until `fd` is readable (or hung up) or `wakeup` is signalled: 1 the
// descriptor is ready, 2 woken (the descriptor may be ready too), -1 failed.
int wait_readable_or_woken(int fd, const Wakeup& wakeup);

// Waits for one descriptor that another thread may switch off for a while,
// or for a Wakeup: an epoll set. The thread that reads the descriptor itself
// pauses the watch, so the waiting thread is not woken by bytes that are not
// its to read; resume() makes it look again (and wakes it at once when
// bytes wait). pause() and resume() cost nothing when there is nothing to
// change. Thread-safe.
class PausableWatch {
  public:
    explicit PausableWatch(const Wakeup& wakeup);
    PausableWatch(const PausableWatch&) = delete;
    PausableWatch& operator=(const PausableWatch&) = delete;
    // Watches `fd` from now on, unpaused (-1: none).
    void watch(int fd);
    void pause();
    void resume();
    bool paused() const { return paused_.load(std::memory_order_acquire); }
    // 1 the descriptor is ready, 2 woken (it may be ready too), -1 failed.
    int wait();

  private:
    // How fd_ stands in the epoll set; under mutex_.
    enum class Entry { absent, quiet, watched };
    void apply(Entry to); // mutex_ held
    void leave_while_paused();

    UniqueFd epoll_;
    std::mutex mutex_;
    int fd_ = -1;                 // under mutex_
    Entry entry_ = Entry::absent; // under mutex_
    std::atomic<bool> paused_{false};
};

// A pipe with close-on-exec ends: [0] read, [1] write.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end, size_t capacity);
// A read end, close-on-exec and non-blocking, of the pipe that `write_fd`
// writes to (opened again through /proc); -1 when `write_fd` is no pipe or
// /proc cannot be used.
int open_own_reader(int write_fd);
// Reads and drops whatever the non-blocking `fd` holds now.
void discard_available(int fd);
// A close-on-exec duplicate of `fd` numbered 10 or more, so that it never
// takes the place of a standard descriptor.
int dup_private(int fd);
// Makes `target` refer to what `source` refers to (dup2). False on failure.
bool redirect(int source, int target);
// Makes `target` refer to /dev/null, opened with `write` or read access.
bool redirect_to_null(int target, bool write);
bool close_fd(int fd);
// Creates a new file from `path_template`, whose last six characters are
// "XXXXXX" and become unique, and opens it as a stream with `mode`; the
// name is written back. Null on failure.
std::FILE* create_unique_file(std::string& path_template, const char* mode);
bool is_terminal(int fd);
bool is_socket(int fd);

// ---- threads ------------------------------------------------------------

// Starts a detached thread running fn(arg) with every signal blocked, so
// that the application's signals (and a signalfd of its own) go to its own
// threads only. False when it cannot be started.
bool start_thread(void (*fn)(void*), void* arg);
// Makes the calling thread a batch thread when it has the normal policy:
// its wake-ups then do not take the CPU from the thread that runs (they
// wait for it to block or for its time slice to end), at the same share of
// the CPU. Any other policy (the application's choice) stays.
void stop_preempting_on_wakeup();
// Ends the process at once with `status`, running no exit handlers.
[[noreturn]] void quick_exit_process(int status);

} // namespace zelm::platform
