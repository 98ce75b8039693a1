// The process and its daemon: status reports, daemon commands and their
// verdicts, broadcasts, trace lines, the serial-protocol switch, the entry
// for the daemon itself, and finding a server that another process runs.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/app.h"
#include "messaging/daemon_requests.h"
#include "messaging/outband_wait.h"
#include "messaging/peers.h"
#include "messaging/process_list.h"
#include "messaging/sender.h"
#include "state/handles.h"
#include "state/state.h"
#include "state/util.h"
#include "support/kbl.h"

using zelm::messaging::category_in;
using zelm::messaging::read_until;

using namespace zelm::state;
namespace requests = zelm::messaging::requests;

namespace {

bool daemon_gone() {
    return ZelmErrorNo == ZELM_E_DAEMON_GONE;
}

// A command for the daemon itself, answered EDONE, ENAK or EERROR in the
// reply slot (an EACK before it is only recorded).
int daemon_command(const std::string& command) {
    // Unlike broadcast, this does not clear ZelmErrorNo first, so the no-verdict check below can
    // return 0 on an error left over from an earlier call.
    if (daemon_gone()) return 0;
    if (ZelmChanType == CHAN_CONSOLE || ZelmChanType == CHAN_NONE) return fail(ZELM_E_NOT_ATTACHED);
    // The command reply slot is held by this object for the whole exchange. If it cannot be had,
    // nothing is sent.
    requests::ReplyWait wait(requests::SlotAnswer::command);
    if (!wait.ok()) return fail(ZELM_E_DRO_COMMAND);
    requests::RequestSlot& reply = wait.slot();
    // A write that found the daemon gone keeps saying so (error 43).
    if (!zelm::messaging::send_to_daemon(ZELM_CMD, command))
        return daemon_gone() ? 0 : fail(ZELM_E_DRO_COMMAND);
    // Reads and dispatches incoming messages until the slot holds a final verdict or reading
    // stops.
    read_until([&reply] {
        return category_in(reply.reply_category,
                           {ZELM_EDONE, ZELM_ENAK, ZELM_EERROR, ZELM_SRVR_ERR});
    });
    if (category_in(reply.reply_category, {ZELM_ENAK, ZELM_EERROR, ZELM_SRVR_ERR}))
        return fail(ZELM_E_DRO_COMMAND);
    // No verdict: the daemon went away (error 43) or reading failed, and
    // nothing says the command was done.
    if (reply.reply_category != ZELM_EDONE) return ZelmErrorNo ? 0 : fail(ZELM_E_DAEMON_GONE);
    return 1;
}

} // namespace

namespace zelm::app {

int set_status(int code, const char* text) {
    // Codes above 3 are refused. Only 0 to 2 are stored, so a code of 3 or a negative one changes
    // just the text: set_status(3, "x") keeps status_code and stores "x".
    if (code > 3) return fail(ZELM_E_BAD_STATUS);
    Library& l = lib();
    if (code >= 0 && code <= 2) l.status_code = code;
    // The text is cut to fit the buffer, and a null text stores an empty one.
    std::snprintf(l.status_text, sizeof l.status_text, "%s", text ? text : "");
    return 1;
}

int send_status_to_daemon(int code) {
    // The range check keeps the index inside ZelmStatusFlagString, whose word is the message text.
    if (code < ZELM_STATUS_IDLE || code > ZELM_STATUS_DEAD) return fail(ZELM_E_BAD_STATUS);
    return zelm::messaging::send_to_daemon(ZELM_STATUS, ZelmStatusFlagString[code]);
}

int send_daemon_command(const char* command) {
    return daemon_command(command ? command : "");
}

int set_chan_mode(int mode) {
    // The mode is recorded locally only after the daemon answered EDONE; on any failure
    // ZelmChanMode keeps its old value. set_chan_mode(2) sends "set_chan_mode 2".
    if (!daemon_command("set_chan_mode " + std::to_string(mode))) return 0;
    ZelmChanMode = mode;
    return 1;
}

int broadcast(const char* text) {
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!zelm::messaging::send_to_daemon(ZELM_BROADCAST, text ? text : ""))
        return fail(ZELM_E_BROADCAST);
    return 1;
}

int send_trace(const char* text) {
    // The environment is read once. Any non-empty value turns tracing on, and the choice is kept
    // for later calls.
    if (lib().trace == TraceSwitch::undecided) {
        const char* value = kbl_getenv("OKT_TRACE");
        lib().trace = value && *value ? TraceSwitch::on : TraceSwitch::off;
    }
    if (lib().trace == TraceSwitch::off) return 1;
    using namespace std::chrono;
    // Milliseconds since the epoch are split into seconds and a six-digit microsecond field:
    // 1234567 ms gives "(1234.567000)", always ending in 000.
    auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "*TRACEPOINT* (%d.%06d) ", static_cast<int>(now / 1000),
                  static_cast<int>(now % 1000) * 1000);
    return zelm::messaging::send_to_daemon(ZELM_STDERR, stamp + std::string(text ? text : ""));
}

int serial_protocol(int handle, int on) {
    std::string text;
    // A valid handle sets the entry's own flag and names its address. Any other handle sets the
    // library-wide flag, naming the own address for -2 and "NULL" otherwise.
    if (valid_handle(handle)) {
        ZelmMessage[handle].serialProtocol = on;
        text = ZelmMessage[handle].address ? ZelmMessage[handle].address : "";
    } else {
        lib().serial_protocol = on;
        text = handle == -2 ? lib().own_address : "NULL";
    }
    return zelm::messaging::send_to_daemon(on ? ZELM_ASYNC_ENABLE : ZELM_ASYNC_DISABLE, text);
}

int serial_protocol_state(int handle) {
    // An invalid handle reports the library-wide setting.
    return valid_handle(handle) ? ZelmMessage[handle].serialProtocol : lib().serial_protocol;
}

int connect_entry_to_daemon(int handle) {
    if (!valid_handle(handle)) return fail(ZELM_E_HANDLE);
    if (zelm::state::debug_on() &&
        zelm::app::debug_invoke_entry(handle, "vldaemon", lib().host_name, nullptr, 0,
                                      ZELM_ARG_STRING(ZELM_ARG_OUTFILE), nullptr))
        return 1;
    ZelmEntry& e = ZelmMessage[handle];
    e.entryState = ENTRY_ACTIVE;
    if (!zelm::state::assign_string(&e.program, "vldaemon") ||
        !zelm::state::assign_string(&e.args, nullptr) ||
        !zelm::state::assign_string(&e.address, "dro") ||
        !zelm::state::assign_string(&e.fromAddress, lib().own_address))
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

int connect_to_daemon(int* handle) {
    *handle = zelm::messaging::find_entry("dro", 0);
    return *handle >= 0 ? zelm::app::connect_entry_to_daemon(*handle) : 0;
}

int is_child_of_daemon(void) {
    // Being a daemon child is judged only by whether the parent-name option was given.
    return ZELM_ARG_STRING(ZELM_ARG_PARENTNAME) != nullptr;
}

int parent_info(char* name, char* id) {
    const char* parent_name = ZELM_ARG_STRING(ZELM_ARG_PARENTNAME);
    const char* parent_id = ZELM_ARG_STRING(ZELM_ARG_PARENTID);
    // The caller's buffers must hold the whole option text; an absent option gives an empty
    // string.
    if (name) std::strcpy(name, parent_name ? parent_name : "");
    if (id) std::strcpy(id, parent_id ? parent_id : "");
    return 1;
}

int own_address(char* buffer) {
    // Formed afresh as "pid@host" without the truncation used at start-up, so the buffer must hold
    // both parts, the '@' and the terminator.
    std::sprintf(buffer, "%s@%s", lib().pid_string, lib().host_name);
    return 1;
}

int server_address(const char* program, char** address) {
    // The first active or lost entry for the program in table order wins. A lost one is restarted
    // first, and *address points at the entry's own string, not a copy.
    for (int i = 0; i < table_size(); ++i) {
        ZelmEntry& e = ZelmMessage[i];
        if ((e.entryState != ENTRY_ACTIVE && e.entryState != ENTRY_LOST) ||
            !same_text(e.program, program))
            continue;
        if (e.entryState == ENTRY_LOST && !zelm::app::reinvoke(i))
            return fail(ZELM_E_SERVER_NOT_FOUND);
        *address = e.address;
        return 1;
    }
    return fail(ZELM_E_SERVER_NOT_FOUND);
}

int connect_server(int* handle, int owner, const char* server) {
    // In debug mode this succeeds without setting *handle.
    if (zelm::state::debug_on()) return 1;
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(owner)) return 0;
    const ZelmEntry& o = ZelmMessage[owner];
    if (is_disabled_program(o)) return fail(ZELM_E_DISABLED);
    if (o.entryState == ENTRY_FREE) return fail(ZELM_E_CLOSED);
    int n;
    if (!zelm::state::new_handle(&n)) return 0;
    // The query names owner and server together, for example "123@hostA:print".
    std::string text = std::string(o.address ? o.address : "") + ":" + (server ? server : "");
    ZelmEntry& e = ZelmMessage[n];
    // Addressed to "dro" while waiting, so the daemon's QUERY answer lands in this entry's
    // lastCategory and lastText.
    e.entryState = ENTRY_ACTIVE;
    if (!zelm::state::assign_string(&e.address, "dro")) return 0;
    e.lastCategory = 0;
    if (!zelm::messaging::send_to_daemon(ZELM_QUERY_QUERY, text)) {
        e.entryState = ENTRY_FREE;
        return 0;
    }
    bool answered = read_until(
        [&e] { return e.lastCategory == ZELM_QUERY || e.lastCategory == ZELM_SRVR_ERR; });
    if (e.lastCategory == ZELM_QUERY) {
        // An empty answer means no such server is known, and the entry is released.
        if (!e.lastText || e.lastTextLen <= 0 || !*e.lastText) {
            e.entryState = ENTRY_FREE;
            return fail(ZELM_E_SERVER_NOT_FOUND);
        }
        // The answer becomes the entry's address. fMyChild is 0 because this process did not start
        // that server.
        if (!zelm::state::assign_string(&e.address, e.lastText) ||
            !zelm::state::assign_string(&e.fromAddress, lib().own_address))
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
    // If reading stopped, its own error stands. An answer of SRVR_ERR instead reports the owner as
    // closed.
    if (!answered) return 0;
    return fail(ZELM_E_CLOSED);
}

} // namespace zelm::app
