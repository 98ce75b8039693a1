/* A measurement program that reports through the status server while it
 * has the network analyzer write its data: it opens a status session,
 * starts the analyzer in the directory given as its argument, asks for a
 * one-port and a two-port Touchstone file, shows each step as progress
 * (a failure as a warning), waits until the status server has shown
 * everything, and stops the analyzer.
 *
 *   vldaemon --path build/examples:build/servers/bin -- nwa_status DIR
 */
#include <stdio.h>

#include "zelm.h"

static int session;

static void progress(const char* step, const char* detail) {
    zelm_status_display_de(session, ZELM_STATUS_PROGRESS, step, detail, NULL);
}

static int warn(const char* step) {
    zelm_status_display_de(session, ZELM_STATUS_WARNING, step, zelm_nwa_get_error_message(), NULL);
    return 1;
}

int main(int argc, char** argv) {
    int parent = -1, failed = 0;
    if (!zelm_init(&argc, argv, &parent)) return 2;
    const char* dir = argc > 1 ? argv[1] : ".";

    session = zelm_status_open_session();
    if (!session) {
        fprintf(stderr, "nwa_status: no status server: %s\n",
                zelm_get_error_message(zelm_get_error_no()));
        return 1;
    }
    zelm_status_display_de(session, ZELM_STATUS_INFO, "network analyzer measurement", dir, NULL);

    /* Given before the start, the directory goes to the new server. */
    zelm_nwa_chdir(dir);
    if (!zelm_nwa_invoke()) {
        warn("cannot start the network analyzer");
        zelm_status_sync();
        return 1;
    }
    zelm_nwa_get_version();
    progress("one-port reflection", "dut.s1p");
    if (!zelm_nwa_s1p("dut.s1p")) failed = warn("one-port file");
    progress("two-port S-parameters", "dut.s2p");
    if (!zelm_nwa_s2p("dut.s2p")) failed = warn("two-port file");
    /* A name outside the analyzer's directory is refused. */
    if (zelm_nwa_s1p("../elsewhere.s1p")) failed = 1;

    zelm_status_display_de(session, ZELM_STATUS_INFO, failed ? "measurement failed" : "done", NULL,
                           NULL);
    if (!zelm_status_sync()) failed = 1;
    zelm_status_show_session(session);
    zelm_status_close_session(session);
    if (!zelm_nwa_kill()) failed = 1;
    printf("nwa_status: %s\n", failed ? "failed" : "files written");
    return failed;
}
