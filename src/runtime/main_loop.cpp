// The serving program's main loop: report IDLE to the daemon, then read and
// dispatch one message after another; callbacks run from the dispatch. The
// process ends through KILL or zelm_deinit; when the daemon is gone there is
// nothing left to serve, so the loop shuts down instead of spinning on the
// closed channel.
#include <cstdio>

#include "core/library_lock.h"
#include "core/state.h"
#include "runtime/runtime.h"

using zelm::core::lib;

namespace {
int g_handler_trace = 0;
}

extern "C" {

ZELM_API int VLnvtAccept(void) {
    zelm::core::LibraryScope library;
    return zelm::core::send_to_daemon(ZELM_STATUS, ZelmStatusFlagString[0]);
}

ZELM_API int zelm_rad_stdin_handler(void) {
    zelm::core::LibraryScope library;
    if (zelm::runtime::ipc_debug()) {
        std::fprintf(stderr, "(1) zelm_rad_stdin_handler(): stdin_msgCnt=%d\n", g_handler_trace++);
        std::fflush(stderr);
    }
    int ok = zelm_recv_read_and_parse_message(0);
    if (!ok && ZelmErrorNo) {
        std::fprintf(stderr, "<zelm_rad_stdin_handler(pid=%s)> FAILED: ZelmErrorNo=%d\n",
                     lib().pid_string, ZelmErrorNo);
        std::fflush(stderr);
    }
    return ok;
}

ZELM_API int VLnvtMainLoop(void) {
    zelm::core::LibraryScope library;
    if (!zelm::runtime::stdio_ready()) {
        std::fprintf(
            stderr,
            "VLnvtMainLoop: invalid stdio redirection, use -dro_debug or vldaemon, aborting...\n");
        std::fflush(stderr);
        return 0;
    }
    if (!VLnvtAccept()) return 0;
    for (;;) {
        if (!zelm_rad_stdin_handler() && ZelmErrorNo == ZELM_E_DAEMON_GONE) zelm_deinit();
    }
}

ZELM_API int VLMainLoop(void) {
    zelm::core::LibraryScope library;
    return VLnvtMainLoop();
}
ZELM_API int VLMainLoopEx(void) {
    zelm::core::LibraryScope library;
    return VLnvtMainLoop();
}

} // extern "C"
