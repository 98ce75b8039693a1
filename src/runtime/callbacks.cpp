// The application's callbacks: one global callback and one per entry. Only
// what dispatch needs is here; the rest of serving lives with the core.
#include "core/handles.h"
#include "core/state.h"

using zelm::core::fail;

namespace {
ZelmCallback g_global_callback = nullptr;
}

extern "C" {

ZELM_API void zelmP_set_callback(ZelmCallback callback) {
    g_global_callback = callback;
}

ZELM_API int zelm_set_callback(ZelmCallback callback) {
    ZelmErrorNo = 0;
    if (!zelm::core::lib().initialized) return fail(ZELM_E_NOT_INITIALIZED);
    zelmP_set_callback(callback);
    return 1;
}

ZELM_API int zelm_set_local_callback(int handle, ZelmCallback callback, int noGlobal) {
    if (!zelm::core::check_handle(handle)) return 0;
    ZelmMessage[handle].localCallback = callback;
    ZelmMessage[handle].fNoGlobalCallback = noGlobal;
    return 1;
}

ZELM_API void zelmP_call_callback(int handle) {
    if (handle < 0) {
        if (g_global_callback) g_global_callback(handle);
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
    if (e.fNoGlobalCallback == 0 && g_global_callback) g_global_callback(handle);
    if (e.localCallback) e.localCallback(handle);
}

} // extern "C"
