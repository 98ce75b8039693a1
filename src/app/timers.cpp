// Timers for a program's own progress reports: wall-clock marks read as
// seconds and milliseconds, and processor-time marks kept in milliseconds.
// clock() counts CLOCKS_PER_SEC ticks a second (a million here, not a
// thousand), so ticks are turned into milliseconds before the marks are
// compared, and the differences are taken in 64 bits, which clock()'s range
// needs on a long run.
#include <time.h>

#include <cstdint>

#include "app/app.h"

namespace {

struct WallMark {
    int64_t seconds = 0;
    int milliseconds = 0;
};

// Library state touched only under the library lock.
WallMark g_start, g_last;
int64_t g_cpu_start = 0, g_cpu_last = 0; // milliseconds

WallMark wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<int64_t>(ts.tv_sec), static_cast<int>(ts.tv_nsec / 1000000)};
}

int64_t cpu_now_ms() {
    return static_cast<int64_t>(clock()) * 1000 / CLOCKS_PER_SEC;
}

void measure(const WallMark& mark, int* seconds, int* microseconds) {
    WallMark now = wall_now();
    int64_t s = now.seconds - mark.seconds;
    int ms = now.milliseconds - mark.milliseconds;
    if (ms < 0) {
        s -= 1;
        ms += 1000;
    }
    if (seconds) *seconds = static_cast<int>(s);
    if (microseconds) *microseconds = ms * 1000;
    g_last = now;
}

} // namespace

namespace zelm::app {

int start_time() {
    g_start = wall_now();
    g_last = wall_now();
    return 1;
}

int elapsed_time(int* seconds, int* microseconds) {
    measure(g_last, seconds, microseconds);
    return 1;
}

int total_time(int* seconds, int* microseconds) {
    measure(g_start, seconds, microseconds);
    return 1;
}

int start_cpu_time() {
    g_cpu_start = cpu_now_ms();
    g_cpu_last = cpu_now_ms();
    return 1;
}

int elapsed_cpu_time(double* seconds) {
    int64_t now = cpu_now_ms();
    if (seconds) *seconds = static_cast<double>(now - g_cpu_last) / 1000.0;
    g_cpu_last = now;
    return 1;
}

int total_cpu_time(double* seconds) {
    int64_t now = cpu_now_ms();
    if (seconds) *seconds = static_cast<double>(now - g_cpu_start) / 1000.0;
    g_cpu_last = now;
    return 1;
}

} // namespace zelm::app
