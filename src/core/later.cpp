// Stand-ins for operations whose subsystems are not in the tree yet. Each
// keeps start-up working with the smallest faithful behaviour; the real one
// replaces it (delete the function here when its subsystem lands).
#include "files/file_slots.h"
#include "procdir/program_lookup.h"
#include "zelm.h"
#include "core/state.h"

#include <mutex>

extern "C" {

static int g_debug_mode;
ZELM_API int zelm_debug_init(int on) {
    g_debug_mode = on;
    return 1;
}
ZELM_API int zelm_debug_true(void) { return g_debug_mode; }

ZELM_API int zelmP_enable_server_protocal(const char*, const char*) { return 1; }
ZELM_API int zelmP_disable_server_protocal(const char*) { return 1; }
ZELM_API int zelmP_notify(const char*) { return 1; }

// Shutdown, reduced to what KILL needs: the exit notice to the daemon, then
// the end of the process.
ZELM_API int zelm_deinit(void) {
    zelm::core::Library& l = zelm::core::lib();
    if (!l.initialized) return 1;
    if (ZelmErrorNo != ZELM_E_DAEMON_GONE) {
        ZelmEntry& e = ZelmMessage[0];
        e.entryState = ENTRY_ACTIVE;
        ZelmErrorNo = 0;
        l.initialized = 0;
        if (zelm_util_strcpy(&e.fromAddress, l.own_address) && zelm_util_strcpy(&e.address, "dro")) {
            e.fNonVelmor = e.fReinvoke = 0;
            e.sendState = e.recvState = STREAM_IDLE;
            e.fImmediateIntrKill = 0;
            std::lock_guard lock(l.send_lock);
            zelm_send_send_msg(0, ZELM_SRVR_ERR, l.status_text, 0);
        }
    }
    deinit_stdio();
    return 1;  // not reached
}

} // extern "C"

namespace zelm::procdir {
// Until the daemon's process list can be asked, a peer that writes first is
// kept without a program name.
Lookup program_at(const char*, std::string& program) {
    program.clear();
    return Lookup::found;
}
} // namespace zelm::procdir

extern "C" ZELM_API int zelmP_close_chan(void) { return 1; }
