// The daemon's log: one line per event on standard error, each with the wall
// clock time, so that a session can be followed from the log alone.
//
// Lines are formatted into a local buffer and written with one write(2), so
// lines from the daemon and from children that share its standard error do
// not interleave inside a line.
#pragma once

namespace zelm::daemon {

class Log {
  public:
    static void set_verbose(bool on);
    static bool verbose();
    // One event line: "HH:MM:SS.mmm vldaemon: <text>".
    static void event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // A per-packet line; written only with -v.
    static void packet(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
};

} // namespace zelm::daemon
