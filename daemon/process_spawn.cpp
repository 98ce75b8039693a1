// posix_spawn with the daemon's descriptor and signal set-up; see process_spawn.h.
#include "process_spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Passed to the spawn so that each child inherits the daemon's environment.
extern char** environ;

namespace zelm::daemon {
namespace {

// Owns the posix_spawn attribute and file-action objects.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    // O_CLOEXEC keeps the daemon's copies out of other children; the child gets its ends through
    // the spawn's dup2 actions.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Larger channel pipes mean fewer wake-ups when a stream passes through.
constexpr int kPipeSize = 1 << 20;

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string errno_reason(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

} // namespace

std::optional<SpawnedChild> spawn_child(const SpawnSpec& spec, std::string& reason) {
    // Checked beforehand so that a missing directory gives a clear reason instead of a generic
    // spawn failure.
    if (!spec.work_dir.empty()) {
        struct stat st {};
        if (::stat(spec.work_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            reason = "working directory does not exist: " + spec.work_dir;
            return std::nullopt;
        }
    }

    SpawnSetup setup;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // What the daemon blocks or ignores for itself, children get back.
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ})
        sigaddset(&defaults, sig);
    // The child starts with no signals blocked, and each signal in `defaults` back at its default
    // action.
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    // Process group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
    // Resets the child to SCHED_OTHER with priority 0, whatever policy the daemon runs under.
    if (spec.normal_policy) {
        sched_param priority{};
        posix_spawnattr_setschedpolicy(&setup.attr, SCHED_OTHER);
        posix_spawnattr_setschedparam(&setup.attr, &priority);
        flags |= POSIX_SPAWN_SETSCHEDULER;
    }
    posix_spawnattr_setflags(&setup.attr, flags);
    if (!spec.work_dir.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, spec.work_dir.c_str());

    SpawnedChild child;
    UniqueFd child_in, child_out; // the child's ends; closed here after the spawn
    // One socket pair carries both directions; the daemon keeps sv[0] as read_end and the child
    // gets sv[1] at kSocketFd.
    if (spec.io == ChildIo::family_socket) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            reason = errno_reason("socketpair", errno);
            return std::nullopt;
        }
        child.read_end.reset(sv[0]);
        child_in.reset(sv[1]);
        // A dup2 from a descriptor to itself leaves close-on-exec set, and the socket would close
        // at exec; moving it above kSocketFd makes the dup2 a real copy.
        if (child_in.get() == kSocketFd) { // make dup2 a real copy without close-on-exec
            child_in.reset(::fcntl(sv[1], F_DUPFD_CLOEXEC, kSocketFd + 1));
            if (!child_in) {
                reason = errno_reason("fcntl", errno);
                return std::nullopt;
            }
        }
        posix_spawn_file_actions_adddup2(&setup.actions, child_in.get(), kSocketFd);
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else {
        UniqueFd out_read;
        // Two pipes: child_in feeds the child's stdin from write_end, and child_out carries its
        // stdout to read_end.
        if (!make_pipe(child_in, child.write_end) || !make_pipe(out_read, child_out)) {
            reason = errno_reason("pipe", errno);
            return std::nullopt;
        }
        child.read_end = std::move(out_read);
        posix_spawn_file_actions_adddup2(&setup.actions, child_in.get(), STDIN_FILENO);
        if (spec.io == ChildIo::foreign_discard) {
            // Output is thrown away here, and read_end is closed after the spawn.
            posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY,
                                             0);
        } else {
            posix_spawn_file_actions_adddup2(&setup.actions, child_out.get(), STDOUT_FILENO);
        }
        // Standard error shares the stdout pipe, which is why the separate capture below skips
        // this mode.
        if (spec.io == ChildIo::foreign_merged)
            posix_spawn_file_actions_adddup2(&setup.actions, child_out.get(), STDERR_FILENO);
    }

    UniqueFd child_err;
    if (spec.capture_stderr && spec.io != ChildIo::foreign_merged) {
        if (!make_pipe(child.err_read, child_err)) {
            reason = errno_reason("pipe", errno);
            return std::nullopt;
        }
        // File actions run in order, and a descriptor at or below kSocketFd may be the target of
        // an earlier dup2 and be overwritten before it is copied to stderr.
        if (child_err.get() <= kSocketFd) { // not replaced by an earlier dup2
            child_err.reset(::fcntl(child_err.get(), F_DUPFD_CLOEXEC, kSocketFd + 1));
            if (!child_err) {
                reason = errno_reason("fcntl", errno);
                return std::nullopt;
            }
        }
        posix_spawn_file_actions_adddup2(&setup.actions, child_err.get(), STDERR_FILENO);
    }

    // argv points into the strings of spec.argv, which outlive the spawn call, and ends with the
    // null pointer exec expects.
    std::vector<char*> argv;
    argv.reserve(spec.argv.size() + 1);
    for (const auto& arg : spec.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // With search_path the file is looked up in PATH by posix_spawnp.
    int rc = spec.search_path ? posix_spawnp(&pid, spec.file.c_str(), &setup.actions, &setup.attr,
                                             argv.data(), environ)
                              : posix_spawn(&pid, spec.file.c_str(), &setup.actions, &setup.attr,
                                            argv.data(), environ);
    if (rc != 0) {
        // posix_spawn returns its error number instead of setting errno, so rc is the reason.
        reason = errno_reason("cannot start program", rc);
        return std::nullopt;
    }
    child.pid = pid;
    if (spec.io == ChildIo::foreign_discard) {
        child.read_end.reset(); // nothing comes back
    } else {
        set_nonblocking(child.read_end.get());
    }
    if (child.write_end) set_nonblocking(child.write_end.get());
    if (child.err_read) set_nonblocking(child.err_read.get());
    // Pipe sizes apply to pipes only, not to the socket pair; write_end always exists in the pipe
    // modes.
    if (spec.io != ChildIo::family_socket) {
        // Best effort: the size is capped by /proc/sys/fs/pipe-max-size.
        if (child.read_end) ::fcntl(child.read_end.get(), F_SETPIPE_SZ, kPipeSize);
        ::fcntl(child.write_end.get(), F_SETPIPE_SZ, kPipeSize);
    }
    // child_in, child_out and child_err close as this returns, so the daemon sees end-of-file once
    // the child has closed its ends.
    return child;
}

} // namespace zelm::daemon
