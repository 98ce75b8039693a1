// The application's message operations on a peer: send one message, read
// the last message that arrived, read the records of an incoming stream.
//
// The sending side enforces no order of categories: DATA without BEGIN or
// DONE without CMD go out as asked. What a category does once sent (wait for
// ACK, stream state, own status) is the sender's business.
#include <cstring>
#include <mutex>

#include "app/app.h"
#include "messaging/dispatch.h"
#include "messaging/sender.h"
#include "messaging/stream_buffer.h"
#include "state/handles.h"
#include "state/state.h"
#include "state/util.h"

using namespace zelm::state;

namespace {

bool daemon_gone() {
    return ZelmErrorNo == ZELM_E_DAEMON_GONE;
}

} // namespace

namespace zelm::app {

int send_message(int handle, int category, const char* text, int length) {
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(handle)) return 0;
    ZelmEntry& e = ZelmMessage[handle];
    if (is_disabled_program(e)) return 1;
    // The peer's end has arrived, unread (DATA waits for no answer that
    // would read it): nothing sent now would reach the peer. A KILL goes
    // out all the same and finds the end as its answer.
    if (e.entryState == ENTRY_ACTIVE && category != ZELM_KILL &&
        zelm::messaging::act_on_arrived_end(handle))
        return fail(ZELM_E_CLOSED);
    if (e.entryState == ENTRY_LOST) {
        if (category == ZELM_KILL) {
            e.sendState = STREAM_CLOSED;
            e.recvState = STREAM_CLOSED;
            e.entryState = ENTRY_FREE;
            return 1;
        }
        if (!zelm::app::reinvoke(handle)) return 0;
    }
    if (e.fNonVelmor && category != ZELM_DATA && category != ZELM_KILL && category != ZELM_INTR)
        return fail(ZELM_E_NON_VELMOR);
    // Freed when its peer's end was reported: that is what END, which reads
    // the report, says too.
    if (e.entryState == ENTRY_FREE && e.lastCategory == ZELM_SRVR_ERR) return fail(ZELM_E_CLOSED);
    if (e.entryState != ENTRY_ACTIVE) return fail(ZELM_E_HANDLE);
    if (length == 0) length = zelm::state::string_length(text);
    return zelm::messaging::send_to_entry(handle, category, text, length);
}

int send_message_as(const char* from, int handle, int category, const char* text, int length) {
    if (!valid_handle(handle)) return 0;
    ZelmEntry& e = ZelmMessage[handle];
    // The entry's own string is kept aside and put back untouched.
    char* kept = e.fromAddress;
    if (from) e.fromAddress = const_cast<char*>(from);
    int result = zelm::app::send_message(handle, category, text, length);
    e.fromAddress = kept;
    return result;
}

int last_message(int handle, int* category, char* text, int size) {
    if (ZelmErrorNo != 0) return 0;
    if (!check_handle(handle)) return 0;
    const ZelmEntry& e = ZelmMessage[handle];
    if (is_disabled_program(e)) return fail(ZELM_E_DISABLED);
    *category = e.lastCategory;
    return zelm::state::copy_last_text_n(e, text, size) ? 1 : fail(ZELM_E_TOO_LONG);
}

int read_data(int handle, int* category, char* buffer, int size, int* length) {
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(handle)) return 0;
    const ZelmEntry& e = ZelmMessage[handle];
    if (is_disabled_program(e)) return fail(ZELM_E_DISABLED);
    if (e.recvState == STREAM_DATA)
        return zelm::messaging::recv_read_data(handle, category, buffer, size, length);
    return zelm::messaging::recv_read_buffered(handle, category, buffer, size, length);
}

int receive_data(int handle, int* category, char* buffer, int maxLength, int* length) {
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(handle)) return 0;
    return zelm::messaging::recv_read_data(handle, category, buffer, maxLength, length);
}

} // namespace zelm::app
