// The application's callbacks: one global callback and one per entry. Only
// what dispatch needs is here; the rest of serving lives in the application
// layer.
#include "messaging/callbacks.h"

#include "messaging/inbox.h"
#include "state/handles.h"
#include "state/library_lock.h"
#include "state/state.h"

using zelm::state::fail;

namespace {
// Runs a callback of the application. On the application's thread it runs
// without the library lock, so that an INTR can be handled while it
// computes; the input thread keeps the lock through the callbacks of KILL
// and INTR, so the application's library calls wait until they are done.
void run_application(ZelmCallback callback, int handle) {
    if (zelm::messaging::direct_source()) {
        callback(handle);
        return;
    }
    int& running = zelm::state::lib().callback_entry;
    int outer = running;
    running = handle;
    {
        zelm::state::LibraryUnlocked application;
        callback(handle);
    }
    running = outer;
}
} // namespace

namespace zelm::messaging {

void set_global_callback(ZelmCallback callback) {
    zelm::state::lib().global_callback = callback;
}

int set_callback(ZelmCallback callback) {
    ZelmErrorNo = 0;
    if (!zelm::state::lib().initialized) return fail(ZELM_E_NOT_INITIALIZED);
    zelm::messaging::set_global_callback(callback);
    return 1;
}

int set_local_callback(int handle, ZelmCallback callback, int noGlobal) {
    if (!zelm::state::check_handle(handle)) return 0;
    ZelmMessage[handle].localCallback = callback;
    ZelmMessage[handle].fNoGlobalCallback = noGlobal;
    return 1;
}

void call_callback(int handle) {
    if (handle < 0) {
        if (ZelmCallback global = zelm::state::lib().global_callback)
            run_application(global, handle);
        return;
    }
    if (!zelm::state::valid_handle(handle)) return;
    ZelmEntry& e = ZelmMessage[handle];
    if (e.fWaiting) {
        bool urgent = e.lastCategory == ZELM_KILL || e.lastCategory == ZELM_INTR;
        if (!(e.fImmediateIntrKill && urgent)) {
            e.fWaiting = 0;
            return;
        }
    }
    ZelmCallback global = e.fNoGlobalCallback == 0 ? zelm::state::lib().global_callback : nullptr;
    if (global) run_application(global, handle);
    if (ZelmCallback local = e.localCallback) run_application(local, handle);
}

} // namespace zelm::messaging
