// Stand-ins for operations whose subsystems are not in the tree yet. Each
// keeps start-up working with the smallest faithful behaviour; the real one
// replaces it (delete the function here when its subsystem lands).
#include "files/file_slots.h"
#include "procdir/program_lookup.h"
#include "zelm.h"

extern "C" {

// Standard I/O: the console channel needs no set-up.
ZELM_API int init_stdio(int, char**) { return 1; }
// Input thread: nothing to read until the runtime exists.
ZELM_API int startStdinThread2(void) { return 1; }
ZELM_API int zelm_send_init(void) { return 1; }
ZELM_API int zelm_recv_init(void) { return 1; }
ZELM_API int zelm_queue_init(void) { return 1; }
ZELM_API int zelm_queue_put_msg(const char*, const char*, const char*, int, int) { return 1; }
ZELM_API int zelm_queue_flush_queue(void) { return 1; }

static int g_debug_mode;
ZELM_API int zelm_debug_init(int on) {
    g_debug_mode = on;
    return 1;
}
ZELM_API int zelm_debug_true(void) { return g_debug_mode; }

ZELM_API int zelmP_enable_server_protocal(const char*, const char*) { return 1; }
ZELM_API int zelmP_disable_server_protocal(const char*) { return 1; }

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
