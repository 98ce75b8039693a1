// The daemon's log: one line per event on standard error, each with the wall
// clock time, so that a session can be followed from the log alone.
//
// Writing the log never holds up routing. Lines are formatted on the
// caller's thread and put into a bounded queue; one writer thread of the log
// writes them to standard error, each with one write(2), so lines never
// interleave inside a line. When nobody reads standard error the writer
// blocks, the queue fills, and further lines are dropped and counted; the
// count is written as a line of its own as soon as the writer gets through
// again. Peer text in a line is escaped by the caller (peer_text.h).
#pragma once

#include <chrono>
#include <cstddef>

namespace zelm::daemon {

class Log {
  public:
    static void set_verbose(bool on);
    static bool verbose();
    // One event line: "HH:MM:SS.mmm vldaemon: <text>".
    static void event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // A per-packet line; written only with -v.
    static void packet(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // Waits until the queued lines are written, at most `limit`; the daemon
    // calls it before it exits.
    static void flush(std::chrono::milliseconds limit);
    // Lines dropped so far because the queue was full.
    static size_t dropped();
};

} // namespace zelm::daemon
