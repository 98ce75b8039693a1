// The OS layer: everything the library asks of the operating system goes
// through this header. Nothing above it includes <sys/...> or reads errno.
//
// Contract: calls never throw. Calls that can fail return false (or -1) and
// leave the reason in the value of last_error(), the one place where errno
// is translated.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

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
    closed,       // end of file, broken pipe, reset connection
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

} // namespace zelm::platform

namespace zelm::platform {

// ---- terminal -----------------------------------------------------------

// Shows `message` and `prompt` on the controlling terminal and reads one
// byte from it. False at once when the process has no controlling terminal.
bool terminal_confirm(const char* message, const char* prompt);

} // namespace zelm::platform
