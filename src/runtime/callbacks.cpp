// The application's callbacks: one global callback and one per entry. Only
// what dispatch needs is here; the rest of serving lives with the core.
#include "core/handles.h"
#include "core/library_lock.h"
#include "core/state.h"
#include "messaging/inbox.h"

using zelm::core::fail;

namespace {
ZelmCallback g_global_callback = nullptr;

// Runs a callback of the application. On the application's thread it runs
// without the library lock, so that an INTR can be handled while it
// computes; the input thread keeps the lock through the callbacks of KILL
// and INTR, so the application's library calls wait until they are done.
void run_application(ZelmCallback callback, int handle) {
    if (zelm::messaging::direct_source()) {
        callback(handle);
        return;
    }
    zelm::core::LibraryUnlocked application;
    callback(handle);
}
} // namespace

extern "C" {

ZELM_API void zelmP_set_callback(ZelmCallback callback) {
    zelm::core::LibraryScope library;
    g_global_callback = callback;
}

ZELM_API int zelm_set_callback(ZelmCallback callback) {
    zelm::core::LibraryScope library;
    ZelmErrorNo = 0;
    if (!zelm::core::lib().initialized) return fail(ZELM_E_NOT_INITIALIZED);
    zelmP_set_callback(callback);
    return 1;
}

ZELM_API int zelm_set_local_callback(int handle, ZelmCallback callback, int noGlobal) {
    zelm::core::LibraryScope library;
    if (!zelm::core::check_handle(handle)) return 0;
    ZelmMessage[handle].localCallback = callback;
    ZelmMessage[handle].fNoGlobalCallback = noGlobal;
    return 1;
}

ZELM_API void zelmP_call_callback(int handle) {
    zelm::core::LibraryScope library;
    if (handle < 0) {
        if (ZelmCallback global = g_global_callback) run_application(global, handle);
        return;
    }
    if (!zelm::core::valid_handle(handle)) return;
    ZelmEntry& e = ZelmMessage[handle];
    if (e.fWaiting) {
        bool urgent = e.lastCategory == ZELM_KILL || e.lastCategory == ZELM_INTR;
        if (!(e.fImmediateIntrKill && urgent)) {
            e.fWaiting = 0;
            return;
        }
    }
    ZelmCallback global = e.fNoGlobalCallback == 0 ? g_global_callback : nullptr;
    if (global) run_application(global, handle);
    if (ZelmCallback local = e.localCallback) run_application(local, handle);
}

} // extern "C"
