// Standard I/O set-up. The daemon channel (fd 0/1 in pipe mode, the
// "-dro_sockfd" socket in socket mode) is taken into private close-on-exec
// descriptors that only the library uses. In pipe mode fd 0 then reads
// /dev/null and fd 1 writes to standard error, so nothing the application
// prints or reads can corrupt the packet stream. In socket mode standard
// error is re-routed into a pipe whose lines the stderr thread sends to the
// daemon as STDERR packets.
//
// Linux has no console to allocate: the console flag only sets the terminal
// title (an escape sequence, when standard error is a terminal).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/channel.h"
#include "messaging/messaging.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "state/state.h"
#include "support/kbl.h"

namespace platform = zelm::platform;
using zelm::state::lib;

namespace {

constexpr size_t kStderrPipeSize = 32768;
constexpr size_t kStderrLine = 512;
constexpr int kFlushDeadlineMs = 150;
constexpr int kStderrDrainMs = 1000;

// Kept with the library's state (state.h): the channel's part is read by
// every layer.
zelm::state::StdioState& g() {
    return lib().stdio;
}

void say(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void take_base_name(const char* path) {
    if (!path) return;
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    std::snprintf(g().base_name, sizeof g().base_name, "%s", base);
}

void set_title(const char* title) {
    if (platform::is_terminal(2)) std::fprintf(stderr, "\033]0;%s\007", title);
}

// Events that threads may still set while the process runs its exit
// handlers, so they are never destroyed. At exit the stderr pipe is closed
// and the lines still in it are sent before the process ends; a flush of
// every stream runs on a thread of its own. Both are waited for with a
// deadline: a child that inherited the pipe keeps it open, and stream locks
// have no timed wait (a lock kept by a blocked writer must not keep the
// process from ending).
struct ExitEvents {
    platform::Event stderr_drained;
    platform::Event streams_flushed;
};
ExitEvents& exit_events() {
    alignas(ExitEvents) static unsigned char storage[sizeof(ExitEvents)];
    static ExitEvents* instance = ::new (storage) ExitEvents();
    return *instance;
}

void stderr_drained() {
    exit_events().stderr_drained.set();
}

void drain_stderr_within(int ms) {
    if (!g().stderr_rerouted) return;
    platform::redirect_to_null(2, true);
    exit_events().stderr_drained.wait_for_ms(ms);
}

void drain_stderr_at_exit() {
    drain_stderr_within(kStderrDrainMs);
}

void stderr_thread(void*) {
    zelm::runtime::stderr_thread_main(nullptr);
}

// Standard error into a pipe drained by the stderr thread.
void reroute_stderr() {
    if (g().stderr_rerouted) return;
    platform::UniqueFd rd, wr;
    if (!platform::make_pipe(rd, wr, kStderrPipeSize)) return;
    g().stderr_read_fd = rd.get();
    if (!platform::start_thread(stderr_thread, nullptr)) {
        g().stderr_read_fd = -1;
        return;
    }
    rd.release();
    g().stderr_rerouted = 1;
    std::fflush(stderr);
    if (platform::redirect(wr.get(), 2)) stderr_fildes = 2;
    std::atexit(drain_stderr_at_exit);
}

bool fd_open(int fd) {
    platform::UniqueFd probe(platform::dup_private(fd));
    return probe.valid();
}

void flush_all(void*) {
    std::fflush(nullptr);
    exit_events().streams_flushed.set();
}

void flush_streams_within(int ms) {
    if (platform::start_thread(flush_all, nullptr)) exit_events().streams_flushed.wait_for_ms(ms);
}

void exit_beeper() {
    if (const char* v = kbl_getenv("WAIT_PERIOD")) g().wait_period = std::atoi(v);
    for (int i = 0; i < g().wait_period; ++i) {
        if (platform::is_terminal(2)) say("\a");
        kbl_sleep(1);
    }
}

} // namespace

namespace zelm::runtime {

bool stdio_ready() {
    return g().ready != 0;
}
void clear_dro_debug() {
    g().dro_debug = 0;
}

int init_stdio(int argc, char** argv) {
    bool socket_mode = false, no_console = false, parent = false;
    int socket_fd = -1;
    if (argc == 1) g().console = 1;
    for (int i = 0; argc >= 2 && argv && i < argc; ++i) {
        const char* a = argv[i];
        if (!a) continue;
        if (kbl_strcmp(a, "-dro_nochan") == 0) return 1;
        if (kbl_strcmp(a, "-dro_debug") == 0) g().dro_debug = 1;
        if (kbl_strcmp(a, "-dro_stderr") == 0) g().console = 1;
        if (kbl_strcmp(a, "-dro_noconsole") == 0) {
            g().console = 0;
            no_console = true;
        }
        if (kbl_strcmp(a, "-dro_parentid") == 0) parent = true;
        // A "-dro_sockfd" without a value names no socket.
        if (kbl_strcmp(a, "-dro_sockfd") == 0 && i + 1 < argc && argv[i + 1]) {
            socket_mode = true;
            socket_fd = std::atoi(argv[++i]);
        }
    }
    if (g().console == 0) {
        if (g().ipc_debug) say("(1) Console not allocated...\n");
    } else {
        if (g().ipc_debug) say("(1) AllocConsole()...\n");
        take_base_name(argv ? argv[0] : nullptr);
        char title[64 + 256 + 4];
        std::snprintf(title, sizeof title, "(%s) %s", g().base_name, lib().own_address);
        set_title(title);
    }
    if (socket_mode) {
        g().in_fd = g().out_fd = platform::dup_private(socket_fd);
        if (g().in_fd >= 0) platform::close_fd(socket_fd);
        if (!g().dro_debug) reroute_stderr();
    } else {
        bool in_ok = fd_open(0), out_ok = fd_open(1), err_ok = fd_open(2) || no_console;
        if (!in_ok || !out_ok || !err_ok) {
            say("zelm_init_stdio(): invlaid file descriptor(s) for stdin, stdout or stderr\n");
            return 0;
        }
        g().in_fd = platform::dup_private(0);
        g().out_fd = platform::dup_private(1);
        if (g().in_fd < 0 || g().out_fd < 0) {
            say("zelm_init_stdio(): invlaid file descriptor(s) for stdin, stdout or stderr\n");
            return 0;
        }
        stdin_fildes = g().in_fd;
        stdout_fildes = g().out_fd;
        // The channel is withheld from the rest of the process.
        if (parent && !g().dro_debug) {
            std::fflush(stdout);
            platform::redirect_to_null(0, false);
            platform::redirect(2, 1);
            // A daemon's pipe: writes to it need no SIGPIPE guard.
            zelm::channel::hold_output_reader(g().out_fd);
        }
    }
    if (is_debug_mode_active_for("CORVANE_DEBUG_MODE", "ipc", 1, 0)) {
        g().ipc_debug = 1;
        if (const char* v = kbl_getenv("CORVANE_DEBUG_MODE"))
            std::fprintf(stderr, "(1) CORVANE_DEBUG_MODE=%s\n", v), std::fflush(stderr);
    }
    if (is_debug_mode_active_for("CORVANE_DEBUG_MODE", "wait", 1, 0)) {
        if (const char* v = kbl_getenv("WAIT_PERIOD")) g().wait_period = std::atoi(v);
        for (int n = g().wait_period; n >= 1; --n) {
            std::fprintf(stderr,
                         n == 1 ? "...waiting to start for %d second\n"
                                : "...waiting to start for %d seconds\n",
                         n);
            std::fflush(stderr);
            kbl_sleep(1);
        }
        say("...starting now!\n");
        std::atexit(exit_beeper);
    }
    g().ready = 1;
    return 1;
}

void end_process() {
    if (zelm::state::on_init_thread()) {
        std::fflush(nullptr);
        std::exit(0);
    }
    // Ending from the input thread (KILL): the application's thread runs on
    // and may keep a stream's lock (a write to a full pipe), so streams are
    // flushed with a deadline and no exit handler runs.
    flush_streams_within(kFlushDeadlineMs);
    drain_stderr_within(kFlushDeadlineMs);
    platform::quick_exit_process(0);
}

int stdout_handle() {
    return g().out_fd;
}
void set_stdout_handle(int handle) {
    g().out_fd = handle;
}
int ipc_debug_mode() {
    return g().ipc_debug;
}
int dro_debug_mode() {
    return g().dro_debug;
}

// Sends each line written to standard error to the daemon as STDERR. Reads
// whatever the pipe holds at once and splits it into lines; ends (and says
// so to a shutdown that waits for it) at the pipe's end.
void stderr_thread_main(void*) {
    if (g().dro_debug) return;
    lib().identity_set.wait();
    char line[kStderrLine];
    size_t n = 0;
    char chunk[4096];
    for (;;) {
        long got = platform::read_some(g().stderr_read_fd, chunk, sizeof chunk);
        if (got <= 0) break;
        for (long i = 0; i < got; ++i) {
            char c = chunk[i];
            if (c == '\r') continue;
            if (c != '\n') line[n++] = c;
            if (c != '\n' && n < kStderrLine - 1) continue;
            line[n] = '\0';
            n = 0;
            // Sent without the library lock: a line written while the
            // application's thread waits inside the library goes at once.
            if (!zelm::messaging::send_raw("dro", lib().own_address, ZELM_STDERR, line)) {
                stderr_drained();
                return;
            }
        }
    }
    stderr_drained();
}

} // namespace zelm::runtime
