// The serving program's main loop: report IDLE to the daemon, then read and
// dispatch one message after another; callbacks run from the dispatch. The
// process ends through KILL or zelm_deinit; when the daemon is gone there is
// nothing left to serve, so the loop shuts down instead of spinning on the
// closed channel.
#include <cstdio>

#include "channel/channel.h"
#include "messaging/application_hooks.h"
#include "messaging/reader.h"
#include "messaging/sender.h"
#include "runtime/runtime.h"
#include "state/state.h"

using zelm::state::lib;

namespace zelm::runtime {

int announce_idle() {
    return zelm::messaging::send_to_daemon(ZELM_STATUS, ZelmStatusFlagString[0]);
}

int stdin_handler() {
    if (zelm::channel::ipc_debug()) {
        std::fprintf(stderr, "(1) zelm_rad_stdin_handler(): stdin_msgCnt=%d\n",
                     lib().handler_trace++);
        std::fflush(stderr);
    }
    int ok = zelm::messaging::read_and_dispatch_one(0);
    if (!ok && ZelmErrorNo) {
        std::fprintf(stderr, "<zelm_rad_stdin_handler(pid=%s)> FAILED: ZelmErrorNo=%d\n",
                     lib().pid_string, ZelmErrorNo);
        std::fflush(stderr);
    }
    return ok;
}

int main_loop() {
    if (!zelm::runtime::stdio_ready()) {
        std::fprintf(
            stderr,
            "VLnvtMainLoop: invalid stdio redirection, use -dro_debug or vldaemon, aborting...\n");
        std::fflush(stderr);
        return 0;
    }
    if (!zelm::runtime::announce_idle()) return 0;
    for (;;) {
        if (!zelm::runtime::stdin_handler() && ZelmErrorNo == ZELM_E_DAEMON_GONE)
            zelm::messaging::application_hooks().shutdown();
    }
}

} // namespace zelm::runtime
