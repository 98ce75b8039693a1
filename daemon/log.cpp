// Log lines: time stamp, program name, text, newline; a bounded queue and
// one writer thread (see log.h).
#include "log.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zelm::daemon {
namespace {

constexpr size_t kMaxQueuedBytes = 256 * 1024; // lines waiting for the writer, at most

bool g_verbose = false;

// Shared with the writer thread, which is detached and may still be blocked
// in write(2) when the daemon exits; it holds its own reference.
struct LogQueue {
    std::mutex mutex;
    std::condition_variable wake;    // the writer: lines are waiting
    std::condition_variable written; // flush(): the queue is empty
    std::deque<std::string> lines;
    size_t bytes = 0;
    size_t dropped = 0; // lines dropped since the last report
    size_t dropped_total = 0;
    bool writing = false; // the writer holds a line it is writing
};

std::shared_ptr<LogQueue> g_queue;
std::once_flag g_started;

void write_all(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

std::string stamp() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char text[40];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld vldaemon: ", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<long>(tv.tv_usec / 1000));
    return text;
}

void writer(std::shared_ptr<LogQueue> q) {
    std::unique_lock lock(q->mutex);
    for (;;) {
        q->wake.wait(lock, [&] { return !q->lines.empty() || q->dropped > 0; });
        std::string line;
        if (q->dropped > 0 && q->lines.empty()) {
            line = stamp() + std::to_string(q->dropped) +
                   " log lines dropped: standard error was not read\n";
            q->dropped = 0;
        } else {
            line = std::move(q->lines.front());
            q->lines.pop_front();
            q->bytes -= line.size();
        }
        q->writing = true;
        lock.unlock();
        write_all(line);
        lock.lock();
        q->writing = false;
        if (q->lines.empty() && q->dropped == 0) q->written.notify_all();
    }
}

void start() {
    g_queue = std::make_shared<LogQueue>();
    // The writer takes no signals: the daemon reads its signals from a
    // signalfd on the main thread, and a thread that did not block them
    // would have them delivered to it instead.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    std::thread(writer, g_queue).detach();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void vwrite_line(const char* fmt, va_list ap) {
    int saved = errno; // logging never disturbs the caller's errno
    char text[2048];
    int m = std::vsnprintf(text, sizeof text, fmt, ap);
    std::string line = stamp();
    line.append(text, m < 0 ? 0 : std::min(static_cast<size_t>(m), sizeof text - 1));
    line.push_back('\n');
    std::call_once(g_started, start);
    {
        std::lock_guard lock(g_queue->mutex);
        if (g_queue->bytes + line.size() > kMaxQueuedBytes) {
            ++g_queue->dropped;
            ++g_queue->dropped_total;
        } else {
            g_queue->bytes += line.size();
            g_queue->lines.push_back(std::move(line));
        }
    }
    g_queue->wake.notify_one();
    errno = saved;
}

} // namespace

void Log::set_verbose(bool on) {
    g_verbose = on;
}
bool Log::verbose() {
    return g_verbose;
}

void Log::event(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwrite_line(fmt, ap);
    va_end(ap);
}

void Log::packet(const char* fmt, ...) {
    if (!g_verbose) return;
    va_list ap;
    va_start(ap, fmt);
    vwrite_line(fmt, ap);
    va_end(ap);
}

void Log::flush(std::chrono::milliseconds limit) {
    if (!g_queue) return;
    std::unique_lock lock(g_queue->mutex);
    g_queue->written.wait_for(lock, limit, [&] {
        return g_queue->lines.empty() && g_queue->dropped == 0 && !g_queue->writing;
    });
}

size_t Log::dropped() {
    if (!g_queue) return 0;
    std::lock_guard lock(g_queue->mutex);
    return g_queue->dropped_total;
}

} // namespace zelm::daemon
