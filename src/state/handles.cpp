// The handle table: one ZelmEntry per peer, named by its index.
//
// The table has no lock: the main thread changes it, and so does message
// dispatch, which runs on the main thread inside a waiting call. Entries are
// never compacted; strings survive a reset and are freed by the next
// assignment to the same field.
#include <cstring>
#include <string>
#include <string_view>

#include "state/state.h"
#include "support/kbl.h"

#include "state/handles.h"

using zelm::state::fail;
using zelm::state::table_size;
using zelm::state::valid_handle;

namespace zelm::state {

bool in_use(const ZelmEntry& e) {
    return e.entryState != ENTRY_FREE;
}

bool same_text(const char* a, const char* b) {
    return a && b && kbl_strcmp(a, b) == 0;
}

bool is_disabled_program(const ZelmEntry& peer) {
    // The scan is skipped when the peer has no program or the library records no disabled entry.
    if (!peer.program || !lib().some_disabled) return false;
    for (int i = 0, n = table_size(); i < n; ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        if (e.entryState == ENTRY_DISABLED && same_text(e.program, peer.program)) return true;
    }
    return false;
}

void copy_last_text(const ZelmEntry& e, char* out) {
    // A size of -1 turns off the room check in copy_last_text_n.
    copy_last_text_n(e, out, -1);
}

bool copy_last_text_n(const ZelmEntry& e, char* out, int size) {
    if (!out) return true;
    bool signal = e.lastCategory == ZELM_KILL || e.lastCategory == ZELM_INTR ||
                  e.lastCategory == ZELM_SRVR_ERR;
    const char* text = signal ? lib().signal_text : e.lastText;
    // A null text counts as empty, whatever lastTextLen says.
    int length = text && e.lastTextLen > 0 ? e.lastTextLen : 0;
    if (size >= 0 && length >= size) {
        // The packet's padding (up to three trailing NULs) needs no room.
        int padding = 0;
        // Only NULs at the very end count, at most three. For size 8 and a 10-byte text ending in
        // two NULs, padding is 2 and 8 bytes remain, which still leaves no room for the
        // terminator, so the copy fails; with size 9 the 8 bytes and the NUL fit.
        while (padding < 3 && padding < length && text[length - padding - 1] == '\0')
            ++padding;
        if (length - padding >= size) {
            if (size > 0) out[0] = '\0';
            return false;
        }
        length -= padding;
    }
    // Copied by length, not as a string, so NULs inside a binary body come through.
    if (length) std::memcpy(out, text, static_cast<size_t>(length));
    out[length] = '\0';
    return true;
}

int check_handle(int handle) {
    return valid_handle(handle) ? 1 : fail(ZELM_E_HANDLE);
}

namespace {

// The program name without drive and extension, as two programs are compared.
std::string_view bare_program(const char* program) {
    int drive = 0, ext = 0;
    std::string_view p(program);
    if (gfile_hasdrv(program, &drive)) p.remove_prefix(static_cast<size_t>(drive));
    // The extension offset counts from the start of the whole name, so it is shifted by the drive
    // part already removed.
    if (gfile_hasext(program, &ext)) p = p.substr(0, static_cast<size_t>(ext - drive));
    return p;
}

// The lowest entry in state ENTRY_ACTIVE or ENTRY_LOST whose field matches.
int find_reachable(char* ZelmEntry::*field, const char* value) {
    for (int i = 0, n = table_size(); i < n; ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        if ((e.entryState == ENTRY_ACTIVE || e.entryState == ENTRY_LOST) &&
            same_text(e.*field, value))
            return i;
    }
    return -1;
}

} // namespace

int new_handle(int* handle) {
    // Cleared first, so success leaves no stale error behind.
    ZelmErrorNo = 0;
    for (int i = 0, n = table_size(); i < n; ++i) {
        // The lowest entry not in state ENTRY_FREE is skipped over; the first free one wins.
        if (!in_use(ZelmMessage[i])) {
            *handle = i;
            return 1;
        }
    }
    *handle = -1;
    return fail(ZELM_E_TABLE_FULL);
}

int is_connected(const char* program, const char* address) {
    // A null argument gives -1, the same answer as no match.
    if (!program || !address) return -1;
    std::string_view wanted = bare_program(program);
    for (int i = 0, n = table_size(); i < n; ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        if (in_use(e) && e.program && same_text(e.address, address) &&
            bare_program(e.program) == wanted)
            return i;
    }
    return -1;
}

void deinit_entry(int handle) {
    // Bounded by the array, not table_size(), so entries past the configured size can still be
    // freed.
    if (handle < 0 || handle >= ZELM_MAX_ENTRIES) return;
    ZelmEntry& e = ZelmMessage[handle];
    // program, address and lastText are left as they are; they are released when the field is next
    // assigned.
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

int deinit_entry_checked(int handle) {
    if (!valid_handle(handle)) return 0;
    zelm::state::deinit_entry(handle);
    return 1;
}

int disconnect_entry(int handle) {
    // Once the daemon is gone, that error is kept and the entry is left untouched.
    if (ZelmErrorNo == ZELM_E_DAEMON_GONE) return 0;
    ZelmErrorNo = 0;
    if (!valid_handle(handle)) return fail(ZELM_E_HANDLE);
    ZelmEntry& e = ZelmMessage[handle];
    e.entryState = ENTRY_FREE;
    e.lastCategory = ZELM_DETACH;
    e.sendState = STREAM_CLOSED;
    e.recvState = STREAM_CLOSED;
    return 1;
}

int handle_by_address(int* handle, const char* address) {
    // Only ENTRY_ACTIVE or ENTRY_LOST entries are found here, unlike is_connected, which accepts
    // any entry in use.
    int found = find_reachable(&ZelmEntry::address, address);
    if (found < 0) return 0;
    *handle = found;
    return 1;
}

int handle_by_program(int* handle, const char* program) {
    int found = find_reachable(&ZelmEntry::program, program);
    if (found < 0) return 0;
    *handle = found;
    return 1;
}

int handle_address(int handle, char** program, char** address) {
    if (!valid_handle(handle) || !in_use(ZelmMessage[handle]) || !ZelmMessage[handle].address)
        return fail(ZELM_E_HANDLE);
    if (program) *program = ZelmMessage[handle].program;
    if (address) *address = ZelmMessage[handle].address;
    return 1;
}

void set_my_child(int handle, int flag) {
    // Handle 0 is never changed here: the check starts at 1.
    if (handle >= 1 && handle < table_size()) ZelmMessage[handle].fMyChild = flag;
}

int identification(int handle, int* realHandle, int* serverKind) {
    *serverKind = 0;
    if (!valid_handle(handle) || !in_use(ZelmMessage[handle]) || !ZelmMessage[handle].address)
        return fail(ZELM_E_HANDLE);
    const char* address = ZelmMessage[handle].address;
    // A plain address names its own process, so the handle is its own real handle and the kind
    // stays 0.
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
    // A lone "!" leaves an empty process address after the mark rather than reading past the end.
    const char* process = address[1] ? address + 2 : address + 1;
    for (int i = 0, n = table_size(); i < n; ++i) {
        // The first in-use entry with the process's address; if none matches, *serverKind keeps
        // the kind already set.
        if (in_use(ZelmMessage[i]) && same_text(ZelmMessage[i].address, process)) {
            *realHandle = i;
            return 1;
        }
    }
    return fail(ZELM_E_HANDLE);
}

int set_immediate_intr_kill(int handle, int on) {
    // check_handle has already set ZELM_E_HANDLE when this returns 0.
    if (!check_handle(handle)) return 0;
    ZelmMessage[handle].fImmediateIntrKill = on;
    return 1;
}

} // namespace zelm::state
