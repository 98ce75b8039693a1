// The application's message operations on a peer: send one message, read
// the last message that arrived, read the records of an incoming stream.
//
// The sending side enforces no order of categories: DATA without BEGIN or
// DONE without CMD go out as asked. What a category does once sent (wait for
// ACK, stream state, own status) is the sender's business.
#include <cstring>
#include <mutex>

#include "core/handles.h"
#include "core/library_lock.h"
#include "core/state.h"
#include "messaging/messaging.h"

using namespace zelm::core;

namespace {

bool daemon_gone() {
    return ZelmErrorNo == ZELM_E_DAEMON_GONE;
}

} // namespace

extern "C" {

ZELM_API int zelm_send_msg(int handle, int category, const char* text, int length) {
    zelm::core::LibraryScope library;
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(handle)) return 0;
    ZelmEntry& e = ZelmMessage[handle];
    if (is_disabled_program(e)) return 1;
    if (e.entryState == ENTRY_LOST) {
        if (category == ZELM_KILL) {
            e.sendState = STREAM_CLOSED;
            e.recvState = STREAM_CLOSED;
            e.entryState = ENTRY_FREE;
            return 1;
        }
        if (!zelmP_reinvoke_process(handle)) return 0;
    }
    if (e.fNonVelmor && category != ZELM_DATA && category != ZELM_KILL && category != ZELM_INTR)
        return fail(ZELM_E_NON_VELMOR);
    if (e.entryState != ENTRY_ACTIVE) return fail(ZELM_E_HANDLE);
    if (length == 0) length = zelm_util_strlen(text);
    return zelm_send_send_msg(handle, category, text, length);
}

ZELM_API int zelm_send_msg_as(const char* from, int handle, int category, const char* text,
                              int length) {
    zelm::core::LibraryScope library;
    if (!valid_handle(handle)) return 0;
    ZelmEntry& e = ZelmMessage[handle];
    // The entry's own string is kept aside and put back untouched.
    char* kept = e.fromAddress;
    if (from) e.fromAddress = const_cast<char*>(from);
    int result = zelm_send_msg(handle, category, text, length);
    e.fromAddress = kept;
    return result;
}

ZELM_API int zelm_recv_msg(int handle, int* category, char* text) {
    zelm::core::LibraryScope library;
    if (ZelmErrorNo != 0) return 0;
    if (!check_handle(handle)) return 0;
    const ZelmEntry& e = ZelmMessage[handle];
    if (is_disabled_program(e)) return fail(ZELM_E_DISABLED);
    *category = e.lastCategory;
    copy_last_text(e, text);
    return 1;
}

ZELM_API int zelm_read_data(int handle, int* category, char* buffer, int* length) {
    zelm::core::LibraryScope library;
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(handle)) return 0;
    const ZelmEntry& e = ZelmMessage[handle];
    if (is_disabled_program(e)) return fail(ZELM_E_DISABLED);
    if (e.recvState == STREAM_DATA)
        return zelm_recv_read_data(handle, category, buffer, -1, length);
    return zelm_recv_read_data_from_ZelmInStreamData(handle, category, buffer, length);
}

ZELM_API int zelm_recv_data(int handle, int* category, char* buffer, int maxLength, int* length) {
    zelm::core::LibraryScope library;
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(handle)) return 0;
    return zelm_recv_read_data(handle, category, buffer, maxLength, length);
}

} // extern "C"
