// Log lines: time stamp, program name, text, newline, one write each.
#include "log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace zelm::daemon {
namespace {

bool g_verbose = false;

void vwrite_line(const char* fmt, va_list ap) {
    char line[2048];
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    int n = std::snprintf(line, sizeof line, "%02d:%02d:%02d.%03ld vldaemon: ", local.tm_hour,
                          local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec / 1000));
    int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, fmt, ap);
    size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
    if (len > sizeof line - 2) len = sizeof line - 2;
    line[len++] = '\n';
    int saved = errno; // logging never disturbs the caller's errno
    size_t done = 0;
    while (done < len) {
        ssize_t w = ::write(STDERR_FILENO, line + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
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

} // namespace zelm::daemon
