// Timers: wall-clock marks in seconds and microseconds at millisecond
// resolution, processor-time marks in seconds. The bounds are loose: the
// tests look for wrong units and marks that do not move, not for speed.
#include <chrono>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "zelm.h"

namespace {

// Keeps the processor busy for `ms` milliseconds of this process's own
// time, however loaded the machine is.
void burn_cpu(int ms) {
    volatile unsigned long v = 1;
    std::clock_t start = std::clock();
    while ((std::clock() - start) * 1000 / CLOCKS_PER_SEC < ms)
        for (int i = 0; i < 10000; ++i)
            v = v * 6364136223846793005UL + 1;
}

TEST(Timers, wall_clock_marks_count_seconds_and_whole_milliseconds) {
    ASSERT_EQ(zelm_start_time(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    int s = -1, us = -1;
    ASSERT_EQ(zelm_elapsed_time(&s, &us), 1);
    double elapsed = s + us / 1e6;
    EXPECT_GE(elapsed, 0.1);
    EXPECT_LT(elapsed, 30.0);
    EXPECT_EQ(us % 1000, 0) << "millisecond resolution";
    EXPECT_LT(us, 1000000);

    // The elapsed mark moved; the total one did not.
    ASSERT_EQ(zelm_elapsed_time(&s, &us), 1);
    EXPECT_LT(s + us / 1e6, 0.1);
    ASSERT_EQ(zelm_total_time(&s, &us), 1);
    EXPECT_GE(s + us / 1e6, 0.1);
}

TEST(Timers, processor_time_is_in_seconds) {
    ASSERT_EQ(zelm_start_cpu_time(), 1);
    burn_cpu(200);
    double elapsed = -1, total = -1;
    ASSERT_EQ(zelm_elapsed_cpu_time(&elapsed), 1);
    // Ticks taken for milliseconds would read a thousand times too much.
    EXPECT_GE(elapsed, 0.19);
    EXPECT_LT(elapsed, 30.0);
    ASSERT_EQ(zelm_total_cpu_time(&total), 1);
    EXPECT_GE(total, elapsed);
    ASSERT_EQ(zelm_elapsed_cpu_time(&elapsed), 1);
    EXPECT_LT(elapsed, 0.05);
}

} // namespace
