// Programs for the urgent-message tests, run under the real daemon.
//
//   urgent_peer client LOOP REPEATS   session program: for each callback kind
//                                     starts a target REPEATS times, sends it
//                                     INTRs, then KILLs it (below)
//   urgent_peer target LOOP CALLBACK  a program whose own thread never enters
//                                     the library but to report, doing LOOP
//   urgent_peer sink                  takes messages and never reads them
//   urgent_peer ackwait               session program: a thread writes to
//                                     standard error while the main thread
//                                     waits for an acknowledgement
//   urgent_peer late_server           serves only once it got an INTR
//
// LOOP is what the target's own thread does between reports:
//   compute  arithmetic only           alloc   malloc and free
//   print    printf to stdout          both    print and alloc
//   blocked  print with every signal blocked
//   stuck    blocked for good in a printf to a full pipe (KILL only)
//   send     blocked for good in a library write to a sink (KILL only)
// CALLBACK is what the INTR and KILL callbacks do: none, print, free.
//
// The target's thread reports each INTR that its callback counted with a
// DATA "intr N" to the client, so the client sees that the application's
// own loop noticed it. KILL must end the target within a bound whatever its
// thread does; the client checks the bound and that the process is gone.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/blocked_in_write.h"
#include "support/peer_check.h"
#include "zelm.h"

namespace {

// How long a KILL may take, from the call to the peer's exit notice. The
// library ends a process within a second; the rest is slack for a loaded
// machine and the sanitizers.
constexpr double kKillBoundSeconds = 3.0;

std::vector<char> g_text(1 << 20);

// ---- target ---------------------------------------------------------------

std::string g_callback_kind;
std::atomic<int> g_intrs{0};
std::atomic<int> g_kills{0};
void* g_buffer = nullptr; // what a "free" callback frees

void urgent_callback(int handle) {
    int category = 0;
    if (handle < 0 ||
        !zelm_recv_msg_n(handle, &category, g_text.data(), static_cast<int>(g_text.size())))
        return;
    if (category != ZELM_INTR && category != ZELM_KILL) return;
    if (g_callback_kind == "print") {
        std::printf("%s callback, text [%s]\n", category == ZELM_KILL ? "KILL" : "INTR",
                    g_text.data());
        std::fflush(stdout);
    } else if (g_callback_kind == "free") {
        std::free(g_buffer);
        g_buffer = std::malloc(4096);
    }
    if (category == ZELM_KILL) {
        g_kills.fetch_add(1);
        std::fprintf(stderr, "target: KILL callback ran\n");
    } else {
        g_intrs.fetch_add(1);
    }
}

volatile unsigned long g_sink_value = 0;

void compute_a_while() {
    unsigned long v = g_sink_value;
    for (int i = 0; i < 20000; ++i)
        v = v * 6364136223846793005UL + 1442695040888963407UL;
    g_sink_value = v;
}

void alloc_a_while() {
    void* blocks[64];
    for (int round = 0; round < 4; ++round) {
        for (size_t i = 0; i < 64; ++i)
            blocks[i] = std::malloc(16 + (i * 97 + static_cast<size_t>(round) * 31) % 8192);
        for (void* b : blocks)
            std::free(b);
    }
}

void print_a_while() {
    for (int i = 0; i < 50; ++i)
        std::printf("progress %d of the measurement, value %lu\n", i, g_sink_value);
}

// Points standard output at a pipe that nobody reads and prints until a
// printf blocks for good, holding the stream's lock. The client waits for
// that after "ready".
[[noreturn]] void print_until_stuck(int parent) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    dup2(fds[1], 1);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    zelm_send_msg(parent, ZELM_DATA, "ready", 0);
    for (;;)
        std::printf("filling the pipe that nobody reads .................................\n");
}

// Streams DATA to a sink that never reads: the daemon holds this process
// back, so a library write blocks for good with the library lock held.
[[noreturn]] void send_until_stuck(int parent) {
    int sink = -1;
    char reason[512] = "";
    if (!zelm_invoke(&sink, "urgent_peer", nullptr, "sink", 0, reason, nullptr)) std::abort();
    zelm_send_msg(parent, ZELM_DATA, "ready", 0);
    std::string record(60000, 's');
    for (;;)
        zelm_send_msg(sink, ZELM_DATA, record.c_str(), 0);
}

int run_target(int parent, const std::string& loop, const std::string& callback) {
    // The client, not an ancestor, looks at this thread's system call.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    g_callback_kind = callback;
    g_buffer = std::malloc(4096);
    zelm_set_callback(urgent_callback);
    if (loop == "send") send_until_stuck(parent);
    // Printing goes nowhere: the lock of the stream is what matters.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (loop == "blocked") {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
    }
    if (loop == "stuck") print_until_stuck(parent);
    zelm_send_msg(parent, ZELM_DATA, "ready", 0);
    int reported = 0;
    for (;;) {
        if (loop == "compute") compute_a_while();
        if (loop == "alloc" || loop == "both") alloc_a_while();
        if (loop == "print" || loop == "both" || loop == "blocked") print_a_while();
        compute_a_while();
        int seen = g_intrs.load();
        while (reported < seen) {
            std::string report = "intr " + std::to_string(++reported);
            zelm_send_msg(parent, ZELM_DATA, report.c_str(), 0);
        }
    }
}

// ---- sink -------------------------------------------------------------------

int run_sink() {
    // Never reads: its inbox fills, then the daemon holds its senders.
    for (;;)
        pause();
}

// ---- client -----------------------------------------------------------------

struct Answer {
    int category = 0;
    std::string text;
};

Answer wait_for(int handle) {
    Answer a;
    int length = 0;
    if (zelm_wait_n(handle, &a.category, g_text.data(), static_cast<int>(g_text.size()), &length, 0,
                    1))
        a.text = g_text.data();
    return a;
}

pid_t pid_of(const std::string& address) {
    return static_cast<pid_t>(std::atol(address.substr(0, address.find('@')).c_str()));
}

// Whether the process of `pidfd` ends (or has ended) within `seconds`.
bool ends_within(int pidfd, double seconds) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, std::max(0, static_cast<int>(seconds * 1000))) == 1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One target's life: ready, INTRs seen by its own loop, KILL within bound.
double one_target(const std::string& loop, const std::string& callback) {
    int h = -1;
    char reason[512] = "";
    std::string args = "target " + loop + " " + callback;
    if (!zelm_invoke(&h, "urgent_peer", nullptr, args.c_str(), 0, reason, nullptr)) {
        CHECK(!"target started");
        return 0;
    }
    Answer a = wait_for(h);
    CHECK(a.category == ZELM_DATA && a.text == "ready");
    bool reports = loop != "stuck" && loop != "send";
    if (reports) {
        for (int i = 1; i <= 3; ++i) {
            std::string n = std::to_string(i);
            CHECK(zelm_send_msg(h, ZELM_INTR, ("stop " + n).c_str(), 0));
            a = wait_for(h);
            CHECK(a.category == ZELM_DATA && a.text == "intr " + n);
            if (a.text != "intr " + n)
                std::fprintf(stderr, "client: %s/%s: got %d [%s]\n", loop.c_str(), callback.c_str(),
                             a.category, a.text.c_str());
        }
    }
    pid_t pid = pid_of(ZelmMessage[h].address);
    // The target's own thread fills the pipe (or the sink and the daemon's
    // queue) first, until its write blocks.
    if (!reports)
        CHECK(zelm::test::wait_until_sleeping_in_write(pid, pid, std::chrono::seconds(30)));
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    CHECK(pidfd >= 0);
    auto start = std::chrono::steady_clock::now();
    CHECK(zelm_kill(h));
    double took = seconds_since(start);
    CHECK(took < kKillBoundSeconds);
    // The exit notice can come a moment before the process is gone.
    CHECK(pidfd >= 0 && ends_within(pidfd, kKillBoundSeconds - took));
    if (pidfd >= 0) ::close(pidfd);
    return took;
}

int run_client(const std::string& loop, int repeats) {
    double slowest = 0;
    for (const char* callback : {"none", "print", "free"})
        for (int r = 0; r < repeats; ++r)
            slowest = std::max(slowest, one_target(loop, callback));
    std::fprintf(stderr, "client: %s: slowest KILL %.3f s, %d failures\n", loop.c_str(), slowest,
                 g_failures);
    return g_failures ? 1 : 0;
}

// ---- standard error during an acknowledgement wait -------------------------

std::mutex g_go_mutex;
std::condition_variable g_go;
bool g_go_flag = false;

void late_callback(int handle) {
    int category = 0;
    if (handle >= 0 &&
        zelm_recv_msg_n(handle, &category, g_text.data(), static_cast<int>(g_text.size())) &&
        category == ZELM_INTR) {
        std::lock_guard lock(g_go_mutex);
        g_go_flag = true;
        g_go.notify_all();
    }
}

int run_late_server(int parent) {
    zelm_set_callback(late_callback);
    zelm_send_msg(parent, ZELM_DATA, "ready", 0);
    {
        std::unique_lock lock(g_go_mutex);
        g_go.wait(lock, [] { return g_go_flag; });
    }
    // Reading starts only now: the CMD waiting in the inbox is
    // acknowledged here, after the INTR.
    zelm_set_callback(nullptr);
    VLnvtMainLoop();
    return 0;
}

int run_ackwait() {
    int server = -1;
    char reason[512] = "";
    if (!zelm_invoke(&server, "urgent_peer", nullptr, "late_server", 0, reason, nullptr)) return 1;
    // Its INTR callback is set: the INTR below cannot come too early.
    CHECK(wait_for(server).text == "ready");
    std::atomic<bool> written{false};
    std::string line(200, 'e');
    std::thread writer([&] {
        // Far more than the pipes between here and the daemon hold.
        for (int i = 0; i < 2000; ++i)
            std::fprintf(stderr, "stderr line %d %s\n", i, line.c_str());
        written = true;
        // Only now may the server acknowledge: the INTR lets it read.
        zelm_send_msg(server, ZELM_INTR, "go", 0);
    });
    bool acked = zelm_send_msg(server, ZELM_CMD, "anything", 0);
    CHECK(acked);
    CHECK(written.load());
    writer.join();
    // Nobody answers the command (the server has no callback): end it.
    CHECK(zelm_kill(server));
    std::fprintf(stderr, "client: ackwait done, %d failures\n", g_failures);
    return g_failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    g_program = "urgent_peer";
    int handle = -1;
    if (!zelm_init(&argc, argv, &handle)) return 3;
    std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "client" && argc >= 4) return run_client(argv[2], std::atoi(argv[3]));
    if (mode == "target" && argc >= 4) return run_target(handle, argv[2], argv[3]);
    if (mode == "sink") return run_sink();
    if (mode == "ackwait") return run_ackwait();
    if (mode == "late_server") return run_late_server(handle);
    std::fprintf(stderr, "usage: urgent_peer client LOOP REPEATS | target LOOP CALLBACK | sink | "
                         "ackwait | late_server\n");
    return 2;
}
