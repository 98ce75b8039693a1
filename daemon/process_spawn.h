// Starting a child process and making its channel.
//
// Children are started with posix_spawn (vfork and exec underneath, so an
// exec failure comes back as the call's result rather than as a child that
// dies at once). The daemon's own signal mask is not inherited: the child
// starts with every signal unblocked and the daemon's handled signals at
// their defaults, and with the normal scheduling policy when the daemon
// runs as a batch thread. Each child leads a process group of its own, so
// that ending a child also ends what it started by itself.
//
// Descriptors: every descriptor of the daemon is close-on-exec; the child
// gets only its channel. Family programs get pipes on standard input and
// output, or one end of a socketpair on descriptor kSocketFd. Programs
// outside the family get a pipe on standard input and, by mode, their
// standard output (and error) on a pipe back, or discarded.
//
// Standard error. The daemon's own standard error is its log, and a child
// that wrote there could fill it (nobody may be reading) or forge log lines.
// So by default a child's standard error is a pipe of its own that the
// daemon reads and logs line by line, escaped and rate-limited; only when the
// operator asks ("--child-stderr inherit") does the child share the daemon's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace zelm::daemon {

enum class ChildIo {
    family_pipes,    // stdin/stdout are the channel
    family_socket,   // a socket on kSocketFd is the channel
    foreign_stdout,  // stdin from DATA, stdout back (mode 0)
    foreign_merged,  // stdin from DATA, stdout and stderr back (mode 1)
    foreign_discard, // stdin from DATA, stdout discarded (mode 3)
};

// The descriptor number a socket channel has in the child.
inline constexpr int kSocketFd = 3;

struct SpawnSpec {
    std::string file;              // absolute path, or a name looked up in PATH
    bool search_path = false;      // only for the operator's own program
    std::vector<std::string> argv; // argv[0] included
    std::string work_dir;          // empty: the daemon's own
    ChildIo io = ChildIo::family_pipes;
    bool capture_stderr = true; // a pipe back to the daemon; false: inherited
    // Started with the normal scheduling policy, not the daemon's own.
    bool normal_policy = false;
};

struct SpawnedChild {
    pid_t pid = -1;
    UniqueFd read_end;  // the daemon reads the child's output (socket: both ways)
    UniqueFd write_end; // the daemon writes the child's input; empty for a socket
    UniqueFd err_read;  // the child's standard error, when captured
};

// Starts the child; on failure returns nothing and a one-line reason.
std::optional<SpawnedChild> spawn_child(const SpawnSpec& spec, std::string& reason);

} // namespace zelm::daemon
