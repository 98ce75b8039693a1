// zelm_deinit: the exit notice to the daemon, then the end of the process.
//
// Entry 0 becomes the link to the daemon for the notice (whatever it was:
// normally the parent's entry, whose program name decides whether the
// notice may be sent at all). When the daemon is already gone nothing is
// sent and nothing is reset; the process still ends with status 0.
//
// On the input thread (a KILL, or zelm_deinit from a KILL or INTR callback)
// the application's thread may still be in a callback that reads its
// entries: the notice then goes through a free entry and nothing is freed,
// since the process ends next.
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "app/app.h"
#include "messaging/inbox.h"
#include "messaging/queue.h"
#include "messaging/sender.h"
#include "runtime/runtime.h"
#include "state/handles.h"
#include "state/state.h"
#include "state/util.h"

using namespace zelm::state;

namespace {

void free_option(int row) {
    std::free(reinterpret_cast<void*>(static_cast<intptr_t>(ZelmArgs[row].value)));
    ZelmArgs[row].value = 0;
}

// The entry that carries the notice: 0, or on the input thread a free one
// when there is one.
int link_entry(bool aside) {
    if (aside)
        for (int i = 1; i < table_size(); ++i)
            if (ZelmMessage[i].entryState == ENTRY_FREE) return i;
    return 0;
}

// Sends the exit notice; false when the table must be left as it is.
bool send_exit_notice(Library& l, bool aside) {
    bool disabled = is_disabled_program(ZelmMessage[0]);
    int handle = link_entry(aside);
    ZelmEntry& link = ZelmMessage[handle];
    link.entryState = ENTRY_ACTIVE;
    ZelmErrorNo = 0;
    l.initialized = 0;
    if (!zelm::state::assign_string(&link.fromAddress, l.own_address) ||
        !zelm::state::assign_string(&link.address, "dro"))
        return false;
    link.fNonVelmor = 0;
    link.fReinvoke = 0;
    link.sendState = STREAM_IDLE;
    link.recvState = STREAM_IDLE;
    link.fImmediateIntrKill = 0;
    if (disabled) return true;
    return zelm::messaging::send_to_entry(handle, ZELM_SRVR_ERR, l.status_text, 0) != 0 ||
           ZelmErrorNo != ZELM_E_WRITE;
}

} // namespace

namespace zelm::app {

int shutdown() {
    Library& l = lib();
    if (!l.initialized) return 1;
    bool aside = zelm::messaging::direct_source() != nullptr;
    if (ZelmErrorNo != ZELM_E_DAEMON_GONE && send_exit_notice(l, aside) && !aside) {
        for (int i = 0; i < table_size(); ++i)
            zelm::state::deinit_entry(i);
        free_option(ZELM_ARG_OUTFILE);
        free_option(ZELM_ARG_PARENTID);
        free_option(ZELM_ARG_PARENTNAME);
        zelm::messaging::queue_deinit();
    }
    zelm::runtime::end_process();
    return 1; // not reached: deinit_stdio ends the process
}

} // namespace zelm::app
