// The process and its daemon: status reports, daemon commands and their
// verdicts, broadcasts, trace lines, the serial-protocol switch, the entry
// for the daemon itself, and finding a server that another process runs.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/handles.h"
#include "core/library_lock.h"
#include "core/state.h"
#include "files/request_table.h"
#include "messaging/outband_wait.h"
#include "support/kbl.h"

using zelm::messaging::category_in;
using zelm::messaging::read_until;

using namespace zelm::core;
namespace files = zelm::files;

namespace {

// Calls that test this return 0 without touching ZelmErrorNo, so once the daemon is marked gone
// that error stays until something else clears it; each caller tests it before its own reset of
// ZelmErrorNo.
bool daemon_gone() {
    return ZelmErrorNo == ZELM_E_DAEMON_GONE;
}

// Decided once, by the first trace message; later changes to OKT_TRACE have no effect for the rest
// of the process.
enum class Trace { undecided, off, on };
Trace g_trace = Trace::undecided;
// One flag shared by every handle that fails valid_handle, so -2 and any other out-of-table value
// read and write the same setting.
int g_serial_protocol = 0; // for handles outside the table

// A command for the daemon itself, answered EDONE, ENAK or EERROR in the
// reply slot (an EACK before it is only recorded).
int daemon_command(const std::string& command) {
    // The reply slot is freed on every path after begin_wait, including a failed send, so the next
    // daemon command can claim it.
    if (daemon_gone()) return 0;
    if (ZelmChanType == CHAN_CONSOLE || ZelmChanType == CHAN_NONE) return fail(ZELM_E_NOT_ATTACHED);
    files::RequestSlot& reply = files::slot(files::kReplySlot);
    files::begin_wait(files::kReplySlot);
    if (!send_to_daemon(ZELM_CMD, command)) {
        reply.state = files::kSlotFree;
        return fail(ZELM_E_DRO_COMMAND);
    }
    // EACK is not in this set, so the wait goes on past it; SRVR_ERR ends the wait like a verdict.
    read_until([&reply] {
        return category_in(reply.reply_category,
                           {ZELM_EDONE, ZELM_ENAK, ZELM_EERROR, ZELM_SRVR_ERR});
    });
    reply.state = files::kSlotFree;
    // Of the four categories that end the wait, only EDONE gives 1.
    if (category_in(reply.reply_category, {ZELM_ENAK, ZELM_EERROR, ZELM_SRVR_ERR}))
        return fail(ZELM_E_DRO_COMMAND);
    return 1;
}

} // namespace

extern "C" {

// Codes above 3 are refused, but 3 and negative codes still replace the text; only 0 to 2 change
// status_code. With code 3 and text "busy", status_code keeps its old value and status_text
// becomes "busy". A null text stores an empty one, and long text is cut to the buffer.
ZELM_API int zelm_set_status(int code, const char* text) {
    zelm::core::LibraryScope library;
    if (code > 3) return fail(ZELM_E_BAD_STATUS);
    Library& l = lib();
    if (code >= 0 && code <= 2) l.status_code = code;
    std::snprintf(l.status_text, sizeof l.status_text, "%s", text ? text : "");
    return 1;
}

// The code indexes ZelmStatusFlagString, so the range check keeps it inside that table.
ZELM_API int zelm_send_status_to_daemon(int code) {
    zelm::core::LibraryScope library;
    if (code < ZELM_STATUS_IDLE || code > ZELM_STATUS_DEAD) return fail(ZELM_E_BAD_STATUS);
    return send_to_daemon(ZELM_STATUS, ZelmStatusFlagString[code]);
}

ZELM_API int zelm_send_dro_cmd(const char* command) {
    zelm::core::LibraryScope library;
    return daemon_command(command ? command : "");
}

// ZelmChanMode changes only after the daemon answers EDONE, so a refused mode leaves the local
// value as it was; mode 2 sends "set_chan_mode 2".
ZELM_API int zelm_set_chan_mode(int mode) {
    zelm::core::LibraryScope library;
    if (!daemon_command("set_chan_mode " + std::to_string(mode))) return 0;
    ZelmChanMode = mode;
    return 1;
}

ZELM_API int zelm_broadcast(const char* text) {
    zelm::core::LibraryScope library;
    if (daemon_gone()) return 0;
    // Cleared after the daemon check, so a failure leaves only ZELM_E_BROADCAST.
    ZelmErrorNo = 0;
    if (!send_to_daemon(ZELM_BROADCAST, text ? text : "")) return fail(ZELM_E_BROADCAST);
    return 1;
}

ZELM_API int zelm_send_trace_msg(const char* text) {
    zelm::core::LibraryScope library;
    if (g_trace == Trace::undecided) {
        const char* value = kbl_getenv("OKT_TRACE");
        g_trace = value && *value ? Trace::on : Trace::off;
    }
    // A disabled trace reports success without sending anything.
    if (g_trace == Trace::off) return 1;
    using namespace std::chrono;
    // Milliseconds since the epoch, split into whole seconds and a six-digit microsecond field:
    // 5042 ms prints "(5.042000)", and the last three digits are always zero.
    auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "*TRACEPOINT* (%d.%06d) ", static_cast<int>(now / 1000),
                  static_cast<int>(now % 1000) * 1000);
    return send_to_daemon(ZELM_STDERR, stamp + std::string(text ? text : ""));
}

ZELM_API int zelm_serial_protocol(int handle, int on) {
    zelm::core::LibraryScope library;
    std::string text;
    // A table handle stores the flag in its entry and sends the peer's address. Any other handle
    // sets the shared flag; -2 sends our own address and every other value sends "NULL".
    if (valid_handle(handle)) {
        ZelmMessage[handle].serialProtocol = on;
        text = ZelmMessage[handle].address ? ZelmMessage[handle].address : "";
    } else {
        g_serial_protocol = on;
        text = handle == -2 ? lib().own_address : "NULL";
    }
    return send_to_daemon(on ? ZELM_ASYNC_ENABLE : ZELM_ASYNC_DISABLE, text);
}

ZELM_API int zelm_get_serial_protocol_state(int handle) {
    zelm::core::LibraryScope library;
    return valid_handle(handle) ? ZelmMessage[handle].serialProtocol : g_serial_protocol;
}

// With debugging on, the debug invoker may take the entry over, and then nothing below runs.
// Otherwise the entry is filled as the daemon's link: address "dro", our own address as sender,
// every stream and flag reset, and fMyChild set.
ZELM_API int zelmP_connect_to_daemon(int handle) {
    zelm::core::LibraryScope library;
    if (!valid_handle(handle)) return fail(ZELM_E_HANDLE);
    if (zelm_debug_true() && zelm_debug_invoke_entry(handle, "vldaemon", lib().host_name, nullptr,
                                                     0, ZELM_ARG_STRING(ZELM_ARG_OUTFILE), nullptr))
        return 1;
    ZelmEntry& e = ZelmMessage[handle];
    e.entryState = ENTRY_ACTIVE;
    if (!zelm_util_strcpy(&e.program, "vldaemon") || !zelm_util_strcpy(&e.args, nullptr) ||
        !zelm_util_strcpy(&e.address, "dro") ||
        !zelm_util_strcpy(&e.fromAddress, lib().own_address))
        return 0;
    e.lastCategory = 0;
    e.lastTextLen = 0;
    e.fReinvoke = 0;
    e.fNonVelmor = 0;
    e.fEnabledAt = 0;
    e.serialProtocol = 0;
    e.fImmediateIntrKill = 0;
    e.sendState = STREAM_IDLE;
    e.recvState = STREAM_IDLE;
    e.fMyChild = 1;
    return 1;
}

ZELM_API int zelm_connect_to_daemon(int* handle) {
    zelm::core::LibraryScope library;
    *handle = zelmP_find_entry_exact("dro", 0);
    return *handle >= 0 ? zelmP_connect_to_daemon(*handle) : 0;
}

ZELM_API int zelm_is_child_of_daemon(void) {
    zelm::core::LibraryScope library;
    // 1 exactly when a parent-name argument was given at start-up.
    return ZELM_ARG_STRING(ZELM_ARG_PARENTNAME) != nullptr;
}

ZELM_API int zelm_get_parent_info(char* name, char* id) {
    zelm::core::LibraryScope library;
    const char* parent_name = ZELM_ARG_STRING(ZELM_ARG_PARENTNAME);
    const char* parent_id = ZELM_ARG_STRING(ZELM_ARG_PARENTID);
    // Plain strcpy: the caller's buffers must hold the whole argument. A missing argument gives an
    // empty string, and a null buffer is skipped.
    if (name) std::strcpy(name, parent_name ? parent_name : "");
    if (id) std::strcpy(id, parent_id ? parent_id : "");
    return 1;
}

ZELM_API int zelm_query_own_address(char* buffer) {
    zelm::core::LibraryScope library;
    // Same pid@host form as own_address, but without its length limits, so the buffer must fit the
    // full host name.
    std::sprintf(buffer, "%s@%s", lib().pid_string, lib().host_name);
    return 1;
}

ZELM_API int zelm_query_server_address(const char* program, char** address) {
    zelm::core::LibraryScope library;
    // The lowest active or lost entry with this program wins. A lost one is reinvoked before its
    // address is handed out, and the pointer stays owned by the table until the field is next
    // assigned.
    for (int i = 0; i < table_size(); ++i) {
        ZelmEntry& e = ZelmMessage[i];
        if ((e.entryState != ENTRY_ACTIVE && e.entryState != ENTRY_LOST) ||
            !same_text(e.program, program))
            continue;
        if (e.entryState == ENTRY_LOST && !zelmP_reinvoke_process(i))
            return fail(ZELM_E_SERVER_NOT_FOUND);
        *address = e.address;
        return 1;
    }
    return fail(ZELM_E_SERVER_NOT_FOUND);
}

ZELM_API int zelm_connect_server(int* handle, int owner, const char* server) {
    zelm::core::LibraryScope library;
    // In debug mode this reports success without setting *handle.
    if (zelm_debug_true()) return 1;
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(owner)) return 0;
    const ZelmEntry& o = ZelmMessage[owner];
    if (is_disabled_program(o)) return fail(ZELM_E_DISABLED);
    if (o.entryState == ENTRY_FREE) return fail(ZELM_E_CLOSED);
    int n;
    if (!zelmP_get_new_zelmHandle(&n)) return 0;
    // The daemon is asked for "owner-address:server", for example "1234@hostA:print". The answer
    // is awaited on a fresh entry addressed "dro", whose lastCategory takes the reply.
    std::string text = std::string(o.address ? o.address : "") + ":" + (server ? server : "");
    ZelmEntry& e = ZelmMessage[n];
    // zelmP_get_new_zelmHandle only picks a free index; marking it active here reserves it.
    e.entryState = ENTRY_ACTIVE;
    if (!zelm_util_strcpy(&e.address, "dro")) return 0;
    e.lastCategory = 0;
    if (!send_to_daemon(ZELM_QUERY_QUERY, text)) {
        e.entryState = ENTRY_FREE;
        return 0;
    }
    bool answered = read_until(
        [&e] { return e.lastCategory == ZELM_QUERY || e.lastCategory == ZELM_SRVR_ERR; });
    if (e.lastCategory == ZELM_QUERY) {
        // An empty QUERY answer means the daemon knows no such server; the entry is released
        // again.
        if (!e.lastText || e.lastTextLen <= 0 || !*e.lastText) {
            e.entryState = ENTRY_FREE;
            return fail(ZELM_E_SERVER_NOT_FOUND);
        }
        if (!zelm_util_strcpy(&e.address, e.lastText) ||
            !zelm_util_strcpy(&e.fromAddress, lib().own_address))
            return 0;
        e.lastCategory = 0;
        e.lastTextLen = 0;
        e.sendState = STREAM_IDLE;
        e.recvState = STREAM_IDLE;
        e.fReinvoke = 0;
        e.fMyChild = 0;
        e.fImmediateIntrKill = 0;
        *handle = n;
        return 1;
    }
    // The daemon went away or the read failed: the entry is not left in use.
    e.entryState = ENTRY_FREE;
    // A failed read returns 0 with whatever error the read left; an SRVR_ERR answer becomes
    // ZELM_E_CLOSED.
    if (!answered) return 0;
    return fail(ZELM_E_CLOSED);
}

} // extern "C"
