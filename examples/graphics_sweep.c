/* graphics_sweep: a measurement program that shows its results through the
 * family's graphics server.
 *
 *   graphics_sweep DIR
 *
 * It starts dadodav through the daemon, points it at DIR (made if
 * missing), and streams one sweep as three groups:
 *
 *   gain    amplifier gain and noise figure against frequency (real)
 *   S21     a transmission coefficient against frequency (complex,
 *           drawn as magnitude and phase)
 *   delay   delay, a count and a status text per process corner (a text
 *           sweep variable)
 *
 * then asks which windows are open and stops the server. DIR then holds
 * gain, S21 and delay as .svg, .png and .csv, and index.html. Rows go as
 * packed binary, or as text with -dro_asciionly.
 */
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "zelm.h"

#define POINTS 41

/* The values, so that a reader of the files can check them. */
static double frequency(int i) {
    return 1e6 * (i + 1);
}
static double gain(int i) {
    return 20.0 - 0.5 * i + sin((double)i);
}
static float noise(int i) {
    return (float)(2.0 + 0.01 * i * i);
}
static double s21_re(int i) {
    return cos(i * 0.2) / (1.0 + 0.1 * i);
}
static double s21_im(int i) {
    return -sin(i * 0.2) / (1.0 + 0.1 * i);
}

static const char* corners[] = {"tt", "ff", "ss", "fs \"skewed\"", "sf, cold"};
static const double delays[] = {12.5, 9.75, 16.0, 11.0, 14.25};
static const int counts[] = {0, INT_MAX, INT_MIN, -7, 42};
static const char* statuses[] = {"ok", "fast", "slow \"check\"", "", "a, b"};

static int failed(const char* what) {
    fprintf(stderr, "graphics_sweep: %s: %s\n", what, zelm_graphics_get_error_message());
    return 0;
}

static void real_group(void) {
    int i;
    zelm_graphics_mgbegin();
    zelm_graphics_caption("Amplifier gain");
    zelm_graphics_swpvar("freq", "Hz", 0, 3, 3, 0);
    zelm_graphics_uname("sweep1\\gain", "", "", 1);
    zelm_graphics_mname("gain", 2, 2);
    zelm_graphics_fname("gain", "dB", 3, 3, 0);
    zelm_graphics_fname("nf", "dB", 2, 2, 0);
    for (i = 0; i < POINTS; ++i) {
        double f = frequency(i), g = gain(i);
        float n = noise(i);
        void* row[3];
        row[0] = &f;
        row[1] = &g;
        row[2] = i == 7 ? NULL : &n; /* one reading missing */
        zelm_graphics_data(row);
    }
    zelm_graphics_mgend();
}

static void complex_group(void) {
    int i;
    zelm_graphics_mgbegin();
    zelm_graphics_caption("Transmission S21");
    zelm_graphics_swpvar("freq", "Hz", 0, 3, 3, 0);
    zelm_graphics_uname("sweep1\\S21", "", "", 1);
    zelm_graphics_mname("S21", 4, 2);
    zelm_graphics_fname("re", "", 3, 3, 0);
    zelm_graphics_fname("im", "", 3, 3, 0);
    for (i = 0; i < POINTS; ++i) {
        double f = frequency(i), re = s21_re(i), im = s21_im(i);
        void* row[3];
        row[0] = &f;
        row[1] = &re;
        row[2] = &im;
        zelm_graphics_data(row);
    }
    zelm_graphics_mgend();
}

static void text_group(void) {
    int i;
    zelm_graphics_mgbegin();
    zelm_graphics_caption("Delay per corner");
    zelm_graphics_swpvar("corner", "", 0, 0, 0, 0);
    zelm_graphics_uname("sweep1\\delay", "", "", 1);
    zelm_graphics_mname("delay", 2, 3);
    zelm_graphics_fname("delay", "ps", 3, 3, 0);
    zelm_graphics_fname("count", "", 1, 1, 0);
    zelm_graphics_fname("status", "", 0, 0, 0);
    for (i = 0; i < 5; ++i) {
        double d = delays[i];
        int c = counts[i];
        void* row[4];
        row[0] = (void*)corners[i];
        row[1] = &d;
        row[2] = (void*)&c;
        row[3] = (void*)statuses[i];
        zelm_graphics_data(row);
    }
    zelm_graphics_mgend();
}

static int run(const char* dir) {
    static char reply[ZELM_MAX_TEXT_SIZE];
    char absolute[4096];
    mkdir(dir, 0755);
    if (!realpath(dir, absolute)) {
        perror(dir);
        return 0;
    }
    if (!zelm_graphics_invoke()) return failed("invoke");
    if (!zelm_graphics_chdir(absolute)) return failed("chdir");
    if (!zelm_graphics_begin_data()) return failed("begin");
    zelm_graphics_identify("sweep1");
    zelm_graphics_mode(0);
    real_group();
    complex_group();
    text_group();
    if (!zelm_graphics_end_data()) return failed("stream");
    zelm_graphics_open(zelm_graphics_get_handle(), reply);
    printf("graphics_sweep: %s mode, open windows: %s\n", zelm_if_asciionly() ? "text" : "binary",
           reply);
    printf("graphics_sweep: plots in %s/index.html\n", absolute);
    fflush(stdout);
    if (!zelm_graphics_kill()) return failed("kill");
    return 1;
}

int main(int argc, char** argv) {
    int parent = -1;
    int ok;
    if (!zelm_init(&argc, argv, &parent)) {
        fprintf(stderr, "graphics_sweep: zelm_init: %s\n",
                zelm_get_error_message(zelm_get_error_no()));
        return 1;
    }
    ok = run(argc > 1 ? argv[1] : "plots");
    zelm_deinit();
    return ok ? 0 : 1;
}
