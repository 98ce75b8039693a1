// Stand-ins for operations whose subsystems are not in the tree yet. Each
// keeps its callers working with the smallest faithful behaviour; the real
// one replaces it (delete the function here when its subsystem lands).
#include "core/library_lock.h"
#include "zelm.h"

extern "C" {

// Debug console mode: only its switch exists so far; it never takes over a
// start or a status question.
static int g_debug_mode;
ZELM_API int zelm_debug_init(int on) {
    zelm::core::LibraryScope library;
    g_debug_mode = on;
    return 1;
}
ZELM_API int zelm_debug_true(void) {
    zelm::core::LibraryScope library;
    return g_debug_mode;
}
ZELM_API int zelm_debug_invoke_entry(int, const char*, const char*, const char*, int, const char*,
                                     char*) {
    zelm::core::LibraryScope library;
    return 0;
}
ZELM_API int zelm_debug_query_status(int, int*, char*) {
    zelm::core::LibraryScope library;
    return 0;
}

// Attaching and detaching change channels; until then the channel stays.
ZELM_API int zelmP_close_chan(void) {
    zelm::core::LibraryScope library;
    return 1;
}

} // extern "C"
