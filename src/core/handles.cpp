// The handle table: one ZelmEntry per peer, named by its index.
//
// The table has no lock: the main thread changes it, and so does message
// dispatch, which runs on the main thread inside a waiting call. Entries are
// never compacted; strings survive a reset and are freed by the next
// assignment to the same field.
#include <cstring>
#include <string>
#include <string_view>

#include "core/handles.h"
#include "core/library_lock.h"
#include "core/state.h"
#include "messaging/messaging.h"
#include "messaging/outband_wait.h"
#include "procdir/program_lookup.h"
#include "support/kbl.h"

using zelm::messaging::OutbandWait;

using zelm::core::fail;
using zelm::core::table_size;
using zelm::core::valid_handle;

namespace zelm::core {

// Lost and disabled entries count as in use too; only ENTRY_FREE is available.
bool in_use(const ZelmEntry& e) {
    return e.entryState != ENTRY_FREE;
}

// Null matches nothing, not even another null, so entries without a program or address never
// compare equal.
bool same_text(const char* a, const char* b) {
    return a && b && kbl_strcmp(a, b) == 0;
}

// The whole table is scanned, so the peer is disabled if any disabled entry shares its program,
// including the peer itself. A peer with no program never is.
bool is_disabled_program(const ZelmEntry& peer) {
    if (!peer.program) return false;
    for (int i = 0, n = table_size(); i < n; ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        if (e.entryState == ENTRY_DISABLED && same_text(e.program, peer.program)) return true;
    }
    return false;
}

// `out` must hold lastTextLen + 1 bytes. For signal categories the bytes come from the signal
// buffer, but the length is still the entry's lastTextLen. A null source or zero length gives "".
void copy_last_text(const ZelmEntry& e, char* out) {
    if (!out) return;
    bool signal = e.lastCategory == ZELM_KILL || e.lastCategory == ZELM_INTR ||
                  e.lastCategory == ZELM_SRVR_ERR;
    const char* text = signal ? zelm::messaging::signal_buffer() : e.lastText;
    if (!text || e.lastTextLen <= 0) {
        out[0] = '\0';
        return;
    }
    std::memcpy(out, text, static_cast<size_t>(e.lastTextLen));
    out[e.lastTextLen] = '\0';
}

int check_handle(int handle) {
    return valid_handle(handle) ? 1 : fail(ZELM_E_HANDLE);
}

namespace {

// The program name without drive and extension, as two programs are compared.
std::string_view bare_program(const char* program) {
    // The extension offset counts from the start of the full name, so the drive length is taken
    // off it. With a 2-character drive and an extension at offset 6, the view keeps 4 characters
    // from offset 2. The view points into `program`'s storage.
    int drive = 0, ext = 0;
    std::string_view p(program);
    if (gfile_hasdrv(program, &drive)) p.remove_prefix(static_cast<size_t>(drive));
    if (gfile_hasext(program, &ext)) p = p.substr(0, static_cast<size_t>(ext - drive));
    return p;
}

// The lowest entry in state ENTRY_ACTIVE or ENTRY_LOST whose field matches.
int find_reachable(char* ZelmEntry::*field, const char* value) {
    // The member pointer lets one scan serve both the address and the program lookups; free and
    // disabled entries are skipped.
    for (int i = 0, n = table_size(); i < n; ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        if ((e.entryState == ENTRY_ACTIVE || e.entryState == ENTRY_LOST) &&
            same_text(e.*field, value))
            return i;
    }
    return -1;
}

} // namespace
} // namespace zelm::core

using namespace zelm::core;

extern "C" {

// Returns the first free index below the current table size but does not reserve it. Until the
// caller sets entryState, a second call returns the same index. When every entry is in use, the
// handle is -1 and the error is ZELM_E_TABLE_FULL.
ZELM_API int zelmP_get_new_zelmHandle(int* handle) {
    zelm::core::LibraryScope library;
    ZelmErrorNo = 0;
    for (int i = 0, n = table_size(); i < n; ++i) {
        if (!in_use(ZelmMessage[i])) {
            *handle = i;
            return 1;
        }
    }
    *handle = -1;
    return fail(ZELM_E_TABLE_FULL);
}

// Any entry in use can match, lost and disabled ones included. Failing that, exact gives -1 with
// ZELM_E_SOURCE, and otherwise a new entry is built for the address.
ZELM_API int zelmP_find_entry_exact(const char* address, int exact) {
    zelm::core::LibraryScope library;
    ZelmErrorNo = 0;
    for (int i = 0, n = table_size(); i < n; ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        if (in_use(e) && same_text(e.address, address)) return i;
    }
    if (exact) {
        fail(ZELM_E_SOURCE);
        return -1;
    }
    return new_entry_for(address);
}

ZELM_API int zelmP_is_connected(const char* program, const char* address) {
    zelm::core::LibraryScope library;
    if (!program || !address) return -1;
    // Names are compared without drive and extension, so the same program given two ways still
    // matches; entries with no program are skipped.
    std::string_view wanted = bare_program(program);
    for (int i = 0, n = table_size(); i < n; ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        if (in_use(e) && e.program && same_text(e.address, address) &&
            bare_program(e.program) == wanted)
            return i;
    }
    return -1;
}

ZELM_API void zelmP_deinit_entry(int handle) {
    zelm::core::LibraryScope library;
    if (handle < 0 || handle >= ZELM_MAX_ENTRIES) return;
    ZelmEntry& e = ZelmMessage[handle];
    // The strings are not freed; they stay until the next assignment to the same field.
    e.entryState = ENTRY_FREE;
    e.lastTextLen = 0;
    e.fReinvoke = 0;
    e.fNonVelmor = 0;
    e.sendState = STREAM_CLOSED;
    e.recvState = STREAM_CLOSED;
    e.fMyChild = 0;
    e.invokeMode = 0;
    e.lastCategory = 0;
    e.fImmediateIntrKill = 0;
}

ZELM_API int zelm_deinit_entry(int handle) {
    zelm::core::LibraryScope library;
    // Unlike zelmP_deinit_entry, this checks the handle against the current table first.
    if (!valid_handle(handle)) return 0;
    zelmP_deinit_entry(handle);
    return 1;
}

ZELM_API int zelmP_disconnect_process(int handle) {
    zelm::core::LibraryScope library;
    if (ZelmErrorNo == ZELM_E_DAEMON_GONE) return 0;
    ZelmErrorNo = 0;
    if (!valid_handle(handle)) return fail(ZELM_E_HANDLE);
    ZelmEntry& e = ZelmMessage[handle];
    e.entryState = ENTRY_FREE;
    // Unlike a deinit, which zeroes it, the last category is left as DETACH.
    e.lastCategory = ZELM_DETACH;
    e.sendState = STREAM_CLOSED;
    e.recvState = STREAM_CLOSED;
    return 1;
}

ZELM_API int zelm_query_zelm_handle(int* handle, const char* address) {
    zelm::core::LibraryScope library;
    int found = find_reachable(&ZelmEntry::address, address);
    if (found < 0) return 0;
    *handle = found;
    return 1;
}

ZELM_API int zelm_query_zelm_handle_byname(int* handle, const char* program) {
    zelm::core::LibraryScope library;
    int found = find_reachable(&ZelmEntry::program, program);
    if (found < 0) return 0;
    *handle = found;
    return 1;
}

ZELM_API int zelm_query_handle_address(int handle, char** program, char** address) {
    zelm::core::LibraryScope library;
    if (!valid_handle(handle) || !in_use(ZelmMessage[handle]) || !ZelmMessage[handle].address)
        return fail(ZELM_E_HANDLE);
    if (program) *program = ZelmMessage[handle].program;
    if (address) *address = ZelmMessage[handle].address;
    return 1;
}

ZELM_API void zelm_set_fMyChild(int handle, int flag) {
    zelm::core::LibraryScope library;
    // Index 0 is never changed, and out-of-range handles are ignored silently.
    if (handle >= 1 && handle < table_size()) ZelmMessage[handle].fMyChild = flag;
}

ZELM_API int zelm_get_identification(int handle, int* realHandle, int* serverKind) {
    zelm::core::LibraryScope library;
    *serverKind = 0;
    if (!valid_handle(handle) || !in_use(ZelmMessage[handle]) || !ZelmMessage[handle].address)
        return fail(ZELM_E_HANDLE);
    const char* address = ZelmMessage[handle].address;
    // An address that begins with '!' names a server kind by its second character, with the
    // process address after it. "!sabc" gives kind 2 and the entry whose address is "abc". Any
    // other address is its own real handle with kind 0.
    if (address[0] != '!') {
        *realHandle = handle;
        return 1;
    }
    switch (address[1]) {
    case 'g':
        *serverKind = 1;
        break;
    case 's':
        *serverKind = 2;
        break;
    case 'k':
        *serverKind = 3;
        break;
    case 'h':
        *serverKind = 4;
        break;
    case 'd':
        *serverKind = 5;
        break;
    default:
        *serverKind = 0;
        break;
    }
    // A bare "!" has no kind character, so the process address is the empty string after it.
    const char* process = address[1] ? address + 2 : address + 1;
    for (int i = 0, n = table_size(); i < n; ++i) {
        if (in_use(ZelmMessage[i]) && same_text(ZelmMessage[i].address, process)) {
            *realHandle = i;
            return 1;
        }
    }
    return fail(ZELM_E_HANDLE);
}

ZELM_API int zelm_put_msg_in_queue(int handle, int category, const char* text, int length) {
    zelm::core::LibraryScope library;
    const ZelmEntry& e = ZelmMessage[handle];
    // The handle is not checked; the message is queued under the entry's address and sender.
    return zelm_queue_put_msg(e.address, e.fromAddress, text, category, length);
}

ZELM_API int zelm_flush_queue(void) {
    zelm::core::LibraryScope library;
    return zelm_queue_flush_queue();
}

ZELM_API int zelm_set_immediate_intr_kill_mode(int handle, int on) {
    zelm::core::LibraryScope library;
    if (!check_handle(handle)) return 0;
    ZelmMessage[handle].fImmediateIntrKill = on;
    return 1;
}

} // extern "C"

namespace zelm::core {

int new_entry_for(const char* address) {
    // The error is cleared here and again by zelmP_get_new_zelmHandle, so give_back(0) leaves only
    // what the lookup itself set.
    ZelmErrorNo = 0;
    int handle;
    if (!zelmP_get_new_zelmHandle(&handle)) return -1;
    ZelmEntry& e = ZelmMessage[handle];
    e.entryState = ENTRY_ACTIVE;
    e.lastCategory = 0;
    e.sendState = STREAM_IDLE;
    e.recvState = STREAM_IDLE;
    e.fWaiting = 0;
    e.localCallback = nullptr;
    e.fNoGlobalCallback = 0;

    // An entry that cannot be completed is given back rather than left in use
    // without an address, where nothing would ever free it.
    auto give_back = [&e](int code) {
        e.entryState = ENTRY_FREE;
        if (code) ZelmErrorNo = code;
        return -1;
    };
    // What we send to the peer goes out under our own address until a
    // message of the peer's says which of our addresses it wrote to.
    if (!zelm_util_strcpy(&e.address, address) ||
        !zelm_util_strcpy(&e.fromAddress, lib().own_address))
        return give_back(ZELM_E_MALLOC);
    // Without a daemon there is no one to ask; the program field keeps whatever it held before.
    if (ZelmChanType == CHAN_CONSOLE || ZelmChanType == CHAN_NONE) return handle;
    // The daemon's own address is named "dro" without a lookup.
    if (kbl_strcmp(address, "dro") == 0)
        return zelm_util_strcpy(&e.program, "dro") ? handle : give_back(ZELM_E_MALLOC);

    // The question goes to the daemon while a message is being dispatched:
    // everything else that arrives meanwhile waits in the queue, so nothing
    // overtakes the message that named this peer.
    std::string program;
    zelm::procdir::Lookup found;
    {
        // The hold ends with this block, before the result is used.
        OutbandWait hold(handle, {ZELM_QUERYP});
        found = zelm::procdir::program_at(address, program);
    }
    switch (found) {
    case zelm::procdir::Lookup::found:
        return zelm_util_strcpy(&e.program, program.c_str()) ? handle : give_back(ZELM_E_MALLOC);
    // An unknown address frees the entry without adding an error code.
    case zelm::procdir::Lookup::not_found:
        return give_back(0);
    case zelm::procdir::Lookup::unavailable:
        break;
    }
    return give_back(ZELM_E_QUERY_PROCESSES);
}

} // namespace zelm::core
