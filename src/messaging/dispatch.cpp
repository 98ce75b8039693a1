// zelm_parse_message: the one place where an incoming message takes effect.
// It records the message in the sender's entry, sends the answers the
// protocol requires at once (ACK, STATUS, QUERY), moves the stream states
// and runs the callbacks. Waiting loops elsewhere only read, dispatch and
// then look at the entry's lastCategory.
//
// The dispatch runs under the library lock; callbacks are application code
// and run without it (on the application's thread), so an INTR can be
// handled while a callback computes.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "messaging/application_hooks.h"
#include "messaging/callbacks.h"
#include "messaging/daemon_requests.h"
#include "messaging/messaging.h"
#include "messaging/peer_ends.h"
#include "messaging/peers.h"
#include "messaging/sender.h"
#include "platform/platform.h"
#include "state/handles.h"
#include "state/state.h"
#include "state/util.h"
#include "support/kbl.h"

#include "messaging/dispatch.h"

#include "messaging/debug_console.h"

using zelm::state::fail;
using zelm::state::lib;
using zelm::state::valid_handle;
namespace messaging = zelm::messaging;
namespace platform = zelm::platform;

namespace {

int find_exact(const char* source) {
    return zelm::messaging::find_entry(source, 1);
}
int find_open(const char* source) {
    return zelm::messaging::find_entry(source, IfDetachProtocol ? 1 : 0);
}

void callback(int handle) {
    zelm::messaging::call_callback(handle);
}

bool record(int handle, const char* source, const char* dest, int category, const char* body,
            int length, int recv_state, int send_state) {
    if (!valid_handle(handle)) return false;
    if (zelm::state::debug_on())
        return zelm::messaging::debug_save_data(handle, dest, source, category, body, recv_state,
                                                send_state) != 0;
    ZelmEntry& e = ZelmMessage[handle];
    if (!zelm::state::assign_string(&e.address, source) ||
        !zelm::state::assign_string(&e.fromAddress, dest))
        return false;
    e.lastCategory = category;
    e.lastTextLen = length;
    if (e.recvState == STREAM_DATA && category != ZELM_END) {
        if (!messaging::stream_append(source, body, length)) return false;
    } else {
        std::free(e.lastText);
        e.lastText = nullptr;
        if (length >= 1 && body) {
            e.lastText = static_cast<char*>(kbl_malloc(static_cast<size_t>(length) + 1));
            if (!e.lastText) {
                fail(ZELM_E_MALLOC);
                return false;
            }
            std::memcpy(e.lastText, body, static_cast<size_t>(length));
            e.lastText[length] = '\0';
        } else {
            e.lastTextLen = 0;
        }
    }
    e.recvState = recv_state;
    e.sendState = send_state;
    return true;
}

bool record_unchanged(int handle, const char* source, const char* dest, int category,
                      const char* body, int length) {
    if (!valid_handle(handle)) return false;
    const ZelmEntry& e = ZelmMessage[handle];
    return record(handle, source, dest, category, body, length, e.recvState, e.sendState);
}

// Records a message from a peer that has an entry; a source without one is
// no error here. The entry, or -1.
int record_known(const char* source, const char* dest, int category, const char* body, int length) {
    // The entry waited on first: another entry may hold the same address
    // ("dro" above all).
    int h = zelm::messaging::outband_channel();
    if (h < 0 || !valid_handle(h) || !ZelmMessage[h].address ||
        std::strcmp(ZelmMessage[h].address, source) != 0)
        h = find_exact(source);
    if (h < 0) {
        ZelmErrorNo = 0;
        return -1;
    }
    record_unchanged(h, source, dest, category, body, length);
    return h;
}

bool record_signal(int handle, int category, const char* body, int length, int recv_state,
                   int send_state) {
    if (!valid_handle(handle) || length >= zelm::state::kSignalBufferSize) return false;
    ZelmEntry& e = ZelmMessage[handle];
    if (zelm::state::debug_on())
        return zelm::messaging::debug_save_data(handle, e.fromAddress, e.address, category, body,
                                                recv_state, send_state) != 0;
    if (length > 0 && body) std::memcpy(lib().signal_text, body, static_cast<size_t>(length));
    lib().signal_text[length > 0 ? length : 0] = '\0';
    // The input thread records KILL and INTR while a callback on the
    // application's thread may read the same entry: the stores are atomic,
    // and fields that do not change are not written.
    std::atomic_ref<int>(e.lastCategory).store(category, std::memory_order_relaxed);
    std::atomic_ref<int>(e.lastTextLen).store(length, std::memory_order_relaxed);
    if (e.recvState != recv_state) e.recvState = recv_state;
    if (e.sendState != send_state) e.sendState = send_state;
    return true;
}

int send_ack(const char* source, const char* dest) {
    return zelm::messaging::send_packet(source, dest, ZELM_ACK, nullptr, 0);
}

int answer_status(const char* source, const char* dest) {
    const zelm::state::Library& l = lib();
    char text[zelm::state::kStatusTextSize + 16];
    const char* word =
        ZelmStatusFlagString[l.status_code >= 0 && l.status_code <= 2 ? l.status_code : 0];
    if (l.status_text[0])
        std::snprintf(text, sizeof text, "%s %s", word, l.status_text);
    else
        std::snprintf(text, sizeof text, "%s", word);
    return zelm::messaging::send_packet_signal(source, dest, ZELM_STATUS, text, 0);
}

int answer_query(const char* source, const char* dest, const char* body, int length) {
    const char* address = "";
    if (body && length > 0) {
        std::string_view text(body, strnlen(body, static_cast<size_t>(length)));
        size_t colon = text.find(':');
        std::string_view name = colon == std::string_view::npos ? text : text.substr(colon + 1);
        name = name.substr(0, name.find(':'));
        for (int i = 0; i < zelm::state::table_size(); ++i) {
            const ZelmEntry& e = ZelmMessage[i];
            if (e.entryState == ENTRY_ACTIVE && e.program && e.address && name == e.program) {
                address = e.address;
                break;
            }
        }
    }
    return zelm::messaging::send_packet_signal(source, dest, ZELM_QUERY, address, 0);
}

// The address without a leading "!" and the kind letter behind it.
const char* bare_address(const char* a) {
    if (a && a[0] == '!' && a[1]) return a + 2;
    return a;
}

// The peer of `handle` has ended: its entry is freed, or lost to be started
// again, and the callbacks hear of it.
void peer_ended(int handle, const char* body, int length) {
    if (!record_signal(handle, ZELM_SRVR_ERR, body, length, STREAM_CLOSED, STREAM_CLOSED)) return;
    ZelmEntry& e = ZelmMessage[handle];
    if (e.fReinvoke == 0) {
        zelm::state::deinit_entry(handle);
        e.lastCategory = ZELM_SRVR_ERR;
    } else if (e.entryState != ENTRY_DISABLED) {
        e.entryState = ENTRY_LOST;
    }
    callback(handle);
}

int server_error(const char* source, const char* body, int length) {
    if (std::strcmp(source, "dro") == 0) {
        callback(-1);
        return fail(ZELM_E_DAEMON_GONE);
    }
    // A send to the peer found this end waiting and acted on it already.
    if (zelm::messaging::peer_end_dispatched(source)) return 1;
    int handle = -1;
    for (int i = 0; i < zelm::state::table_size(); ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        const char* a = bare_address(e.address);
        if (e.entryState != ENTRY_FREE && a && std::strcmp(a, source) == 0) {
            handle = i;
            break;
        }
    }
    if (handle >= 0) peer_ended(handle, body, length);
    return 1;
}

int kill(const char* source, const char* dest, const char* body, int length) {
    if (!zelm::messaging::may_kill_us(source)) {
        std::fprintf(stderr, "zelm: KILL from %.255s refused: only the parent or the daemon may\n",
                     source);
        std::fflush(stderr);
        zelm::messaging::send_packet(source, dest, ZELM_NAK, "KILL not allowed", 0);
        return 1;
    }
    int handle = find_open(source);
    if (handle < 0) {
        messaging::application_hooks().shutdown();
        return 1;
    }
    {
        const ZelmEntry& e = ZelmMessage[handle];
        bool recorded = record_signal(handle, ZELM_KILL, body, length, e.recvState, e.sendState);
        if (recorded) callback(handle);
    }
    messaging::application_hooks().shutdown();
    return 0;
}

int dispatch(const char* source, const char* dest, const char* body, int category, int length) {
    // The daemon's answers to the library's requests wait in the request
    // table for whoever asked.
    if (zelm::messaging::requests::is_request_answer(category)) {
        zelm::messaging::requests::store_answer(category, body, length);
        return 1;
    }
    switch (category) {
    case ZELM_STATUS_QUERY:
        answer_status(source, dest);
        return 1;
    case ZELM_STATUS: {
        if (std::strcmp(source, "dro") == 0) {
            if (length >= 1 && body && std::strcmp(body, "IDLE") == 0 && MultipleIntr == 0)
                ZelmRecvedDroStatusIdle = 1;
            return 1;
        }
        record_known(source, dest, category, body, length);
        return 1;
    }
    case ZELM_KILL:
        return kill(source, dest, body, length);
    case ZELM_ACCEPT:
    case ZELM_REJECT: {
        // The answer goes to the start that waits for it, whichever entry
        // holds "dro" first in the table.
        int h = zelm::messaging::answered_entry(source, category);
        if (h < 0) {
            ZelmErrorNo = 0;
            return 1;
        }
        zelm::messaging::forget_start_answer(h);
        record_unchanged(h, source, dest, category, body, length);
        ZelmEntry& e = ZelmMessage[h];
        if (e.entryState != ENTRY_INVOKING) return 1;
        if (category == ZELM_ACCEPT) {
            e.entryState = ENTRY_ACTIVE;
            return zelm::state::assign_string(&e.address, e.lastText);
        }
        zelm::state::deinit_entry(h);
        e.lastCategory = ZELM_REJECT;
        fail(ZELM_E_INVOKE);
        return 1;
    }
    case ZELM_INTR: {
        int h = find_exact(source);
        if (h < 0) return 1;
        const ZelmEntry& e = ZelmMessage[h];
        if (record_signal(h, ZELM_INTR, body, length, e.recvState, e.sendState)) callback(h);
        return 1;
    }
    case ZELM_CMD:
    case ZELM_CMD_ACKSENT: {
        if (category == ZELM_CMD) send_ack(source, dest);
        int h = find_open(source);
        if (record_unchanged(h, source, dest, ZELM_CMD, body, length)) {
            messaging::set_own_status(ZELM_STATUS_BUSY);
            callback(h);
        }
        return 1;
    }
    case ZELM_DONE:
    case ZELM_ERROR: {
        int h = find_exact(source);
        if (record_unchanged(h, source, dest, category, body, length)) callback(h);
        return 1;
    }
    case ZELM_BEGIN:
    case ZELM_BEGIN_ACKSENT: {
        if (category == ZELM_BEGIN) send_ack(source, dest);
        int h = find_open(source);
        if (h >= 0 && record(h, source, dest, ZELM_BEGIN, body, length, STREAM_DATA,
                             ZelmMessage[h].sendState)) {
            messaging::stream_claim(source);
            messaging::set_own_status(ZELM_STATUS_BUSY);
            callback(h);
        }
        return 1;
    }
    case ZELM_END:
    case ZELM_END_ACKSENT: {
        int h = find_exact(source);
        if (h >= 0 && record(h, source, dest, ZELM_END, body, length, STREAM_IDLE,
                             ZelmMessage[h].sendState)) {
            if (!messaging::stream_set_end_text(ZelmMessage[h].lastText)) return 1;
            if (category == ZELM_END) send_ack(source, dest);
        }
        return 1;
    }
    case ZELM_DATA:
    case ZELM_STDERR:
    case ZELM_BROADCAST: {
        int h = find_open(source);
        if (h < 0) return 1;
        bool in_stream = ZelmMessage[h].recvState == STREAM_DATA;
        if (record_unchanged(h, source, dest, category, body, length) && !in_stream) callback(h);
        return 1;
    }
    case ZELM_SRVR_ERR:
        return server_error(source, body, length);
    case ZELM_NAK:
        // The daemon's refusal of an INTR answers nothing that waits (an
        // INTR is not acknowledged): recorded, it would pass for the answer
        // to the next CMD to that peer. It is reported instead.
        if (body && length > 0 &&
            std::string_view(body, strnlen(body, static_cast<size_t>(length)))
                .starts_with("INTR refused:")) {
            std::fprintf(stderr, "zelm: %.*s\n", static_cast<int>(std::min(length, 300)), body);
            std::fflush(stderr);
            return 1;
        }
        [[fallthrough]];
    case ZELM_ACK:
    case ZELM_QUERY: {
        record_known(source, dest, category, body, length);
        return 1;
    }
    case ZELM_QUERY_QUERY:
        answer_query(source, dest, body, length);
        return 1;
    case ZELM_ENABLE: {
        const char* space = body ? std::strchr(body, ' ') : nullptr;
        if (!space) {
            fail(ZELM_E_DAEMON);
            messaging::application_hooks().enable_program(body, nullptr);
            return 1;
        }
        std::string name(body, static_cast<size_t>(space - body));
        messaging::application_hooks().enable_program(name.c_str(), space + 1);
        return 1;
    }
    case ZELM_DISABLE:
        messaging::application_hooks().disable_program(body);
        return 1;
    case ZELM_NOTIFY:
        messaging::application_hooks().apply_notice(body);
        return 1;
    case ZELM_DETACH: {
        int h = find_exact(source);
        if (record_unchanged(h, source, dest, category, body, length)) {
            zelm::state::disconnect_entry(h);
            callback(h);
        }
        return 1;
    }
    default:
        fail(ZELM_E_CATEGORY);
        return 1;
    }
}

} // namespace

namespace zelm::messaging {

// Who may end this process: the daemon, the process that started it (its
// parent, named by "-dro_parentid"), and in debug console mode the person
// at the console, the program's own user, whose typed lines all carry the
// console's source name (no packet is read in that mode). Anybody else is
// refused with a NAK, and the refusal is reported on standard error.
bool may_kill_us(std::string_view source) {
    if (source == "dro") return true;
    if (source == kTypedSource && zelm::state::debug_on()) return true;
    const char* parent = zelm::state::lib().parent_address;
    return parent[0] != '\0' && source == parent;
}

bool act_on_arrived_end(int handle) {
    if (!valid_handle(handle)) return false;
    const char* address = bare_address(ZelmMessage[handle].address);
    std::string text;
    if (!address || !take_peer_end(address, text)) return false;
    peer_ended(handle, text.c_str(), static_cast<int>(text.size()));
    return true;
}

} // namespace zelm::messaging

namespace zelm::messaging {

void set_own_status(int code) {
    zelm::state::Library& l = lib();
    l.status_code = code;
    l.status_text[0] = '\0';
}

int parse_message(const char* source, const char* destination, const char* body, int category,
                  int length) {
    ZelmErrorNo = 0;
    if (!source) source = "";
    if (!destination) destination = "";
    return dispatch(source, destination, body, category, length);
}

} // namespace zelm::messaging
