// Starting other programs through the daemon and controlling them: invoke
// (blocking or not), restart of a lost peer, kill, wait for a peer's next
// message, and status queries.
//
// Every start is a request to "dro" that the daemon answers with ACCEPT
// (the new process's address) or REJECT (a reason). While the blocking
// start waits, the entry is addressed "dro" so that the answer finds it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/app.h"
#include "messaging/outband_wait.h"
#include "messaging/peers.h"
#include "messaging/reader.h"
#include "messaging/sender.h"
#include "state/handles.h"
#include "state/state.h"
#include "state/util.h"
#include "support/kbl.h"

using zelm::messaging::category_in;
using zelm::messaging::OutbandWait;
using zelm::messaging::read_until;
using namespace zelm::state;

namespace zelm::app {
namespace {

constexpr int kDefaultPathSize = 512;

bool daemon_gone() {
    return ZelmErrorNo == ZELM_E_DAEMON_GONE;
}

void copy_text(char* out, const char* text) {
    if (!out) return;
    if (text) {
        std::strcpy(out, text);
    } else {
        out[0] = '\0';
    }
}

// The request category for a start; 0 when the mode has none.
int request_category(bool blocking, int fNonVelmor, int invokeMode) {
    if (!fNonVelmor) return blocking ? ZELM_INVOKE : ZELM_INVOKE_EX;
    switch (invokeMode) {
    case 0:
        return ZELM_INVOKER;
    case 1:
        return ZELM_INVOKERE;
    case 3:
        return ZELM_INVOKERN;
    default:
        return 0;
    }
}

// Steps shared by both starts: the entry's program, host, args and working
// directory, and the request text "dir target[ args]".
bool prepare_request(ZelmEntry& e, const char* program, const char* host, const char* args,
                     const char* workDir, std::string& target, std::string& text) {
    Library& l = lib();
    // The address is formed anew, but written only when it changed: the
    // stderr thread reads it without the library lock.
    char address[sizeof l.own_address];
    std::snprintf(address, sizeof address, "%.30s@%.224s", l.pid_string, l.host_name);
    if (std::strcmp(address, l.own_address) != 0)
        std::memcpy(l.own_address, address, sizeof address);
    if (!zelm::state::assign_string(&e.program, program)) return false;
    if (host && *host) {
        if (!zelm::state::assign_string(&e.host, host)) return false;
        target = std::string(host) + ":" + (program ? program : "");
    } else {
        target = program ? program : "";
    }
    if (!zelm::state::assign_string(&e.args, args)) return false;
    if (workDir && *workDir) {
        if (!zelm::state::assign_string(&e.workDir, workDir)) return false;
    } else {
        char cwd[kDefaultPathSize];
        if (!gfile_getdefpath(cwd, sizeof cwd)) return false;
        if (!zelm::state::assign_string(&e.workDir, cwd)) return false;
    }
    text = std::string(e.workDir ? e.workDir : "") + " " + target;
    if (args && *args) text += std::string(" ") + args;
    return true;
}

enum class Start { failed, handled, ready };

// What both starts do first: debug console mode may stand in for the
// daemon; otherwise the entry is filled and the request text built.
Start begin_start(int handle, const char* program, const char* host, const char* args,
                  int fReinvoke, char* errText, const char* workDir, std::string& target,
                  std::string& text) {
    copy_text(errText, "");
    if (!valid_handle(handle)) {
        fail(ZELM_E_HANDLE);
        return Start::failed;
    }
    if (zelm::state::debug_on() &&
        zelm::app::debug_invoke_entry(handle, program, host, args, fReinvoke,
                                      ZELM_ARG_STRING(ZELM_ARG_OUTFILE), errText))
        return Start::handled;
    if (!prepare_request(ZelmMessage[handle], program, host, args, workDir, target, text))
        return Start::failed;
    return Start::ready;
}

void set_connected(ZelmEntry& e, int fReinvoke, int fNonVelmor, int invokeMode) {
    e.lastTextLen = 0;
    e.sendState = STREAM_IDLE;
    e.recvState = STREAM_IDLE;
    e.fMyChild = 1;
    e.fReinvoke = fReinvoke;
    e.fNonVelmor = fNonVelmor;
    e.invokeMode = invokeMode;
    e.fEnabledAt = 0;
    e.serialProtocol = 0;
    e.fImmediateIntrKill = 0;
}

// Waits for the daemon's answer to a start on this entry.
void wait_for_answer(int handle) {
    OutbandWait outband(handle, {ZELM_ACCEPT, ZELM_REJECT, ZELM_SRVR_ERR});
    ZelmEntry& e = ZelmMessage[handle];
    e.lastCategory = 0;
    read_until([&e] {
        return category_in(e.lastCategory, {ZELM_ACCEPT, ZELM_REJECT, ZELM_SRVR_ERR});
    });
}

// The outcome of a start once the answer (or a failure) is in.
int finish_start(ZelmEntry& e, char* errText, bool blocking) {
    if (ZelmErrorNo != 0) {
        e.entryState = ENTRY_FREE;
        return 0;
    }
    switch (e.lastCategory) {
    case ZELM_SRVR_ERR:
        return fail(ZELM_E_INVOKE);
    case ZELM_REJECT:
        if (e.lastText) copy_text(errText, e.lastText);
        e.entryState = ENTRY_FREE;
        return fail(ZELM_E_INVOKE);
    case ZELM_ACCEPT:
        if (!blocking) {
            if (e.entryState == ENTRY_ACTIVE) return 1;
            break;
        }
        // Padding alone is no address.
        if (e.lastText && e.lastText[0] != '\0') {
            e.entryState = ENTRY_ACTIVE;
            return zelm::state::assign_string(&e.address, e.lastText);
        }
        break;
    default:
        break;
    }
    e.entryState = ENTRY_FREE;
    return fail(ZELM_E_DAEMON);
}

int find_program(int state, const char* program, bool enabled_at) {
    if (!program) return -1;
    for (int i = 0; i < table_size(); ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        if (e.entryState == state && same_text(e.program, program) && (!enabled_at || e.fEnabledAt))
            return i;
    }
    return -1;
}

enum class StartKind { blocking, nonblocking, outside_family };

int start_program(StartKind kind, int* handle, const char* program, const char* host,
                  const char* args, int fReinvoke, char* errText, int invokeMode,
                  const char* workDir) {
    if (kind == StartKind::outside_family) copy_text(errText, "");
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    int fNonVelmor = kind == StartKind::outside_family ? 1 : 0;

    // A disabled program keeps its start until it is enabled.
    int h = find_program(ENTRY_DISABLED, program, false);
    if (h >= 0) {
        ZelmEntry& e = ZelmMessage[h];
        *handle = h;
        e.fReinvoke = fReinvoke;
        e.fMyChild = 0;
        e.fImmediateIntrKill = 0;
        if (!zelm::state::assign_string(&e.host, host && *host ? host : lib().host_name) ||
            !zelm::state::assign_string(&e.args, args) ||
            !zelm::state::assign_string(&e.workDir, workDir))
            return 0;
        if (fNonVelmor) {
            e.fNonVelmor = 1;
        } else if (!zelm::state::assign_string(&e.address, nullptr) ||
                   !zelm::state::assign_string(&e.fromAddress, nullptr)) {
            return 0;
        }
        return 1;
    }
    // A server enabled at an explicit address is used as it is.
    h = find_program(ENTRY_ACTIVE, program, true);
    if (h >= 0) {
        *handle = h;
        ZelmMessage[h].fReinvoke = fReinvoke;
        ZelmMessage[h].fMyChild = 0;
        if (fNonVelmor) ZelmMessage[h].fNonVelmor = 1;
        return 1;
    }
    if (!zelm::state::new_handle(handle)) return 0;
    if (kind == StartKind::nonblocking)
        return zelm::app::invoke_entry_nonblocking(*handle, program, host, args, fReinvoke, 0,
                                                   errText, 0, workDir);
    return zelm::app::invoke_entry(*handle, program, host, args, fReinvoke, fNonVelmor, errText,
                                   invokeMode, workDir);
}

} // namespace

// Splits "WORD[ text]" of a STATUS answer.
int status_word_to_code(const char* word) {
    for (int code = ZELM_STATUS_IDLE; code <= ZELM_STATUS_DEAD; ++code)
        if (kbl_strcmp(word, ZelmStatusFlagString[code]) == 0) return code;
    return -1;
}

int invoke(int* handle, const char* program, const char* host, const char* args, int fReinvoke,
           char* errText, const char* workDir) {
    return start_program(StartKind::blocking, handle, program, host, args, fReinvoke, errText, 0,
                         workDir);
}

int invoke_nonblocking(int* handle, const char* program, const char* host, const char* args,
                       int fReinvoke, char* errText, const char* workDir) {
    return start_program(StartKind::nonblocking, handle, program, host, args, fReinvoke, errText, 0,
                         workDir);
}

int invoke_outside_family(int* handle, const char* program, const char* host, const char* args,
                          int fReinvoke, char* errText, int invokeMode, const char* workDir) {
    return start_program(StartKind::outside_family, handle, program, host, args, fReinvoke, errText,
                         invokeMode, workDir);
}

int invoke_entry(int handle, const char* program, const char* host, const char* args, int fReinvoke,
                 int fNonVelmor, char* errText, int invokeMode, const char* workDir) {
    std::string target, text;
    Start start =
        begin_start(handle, program, host, args, fReinvoke, errText, workDir, target, text);
    if (start != Start::ready) return start == Start::handled ? 1 : 0;
    ZelmEntry& e = ZelmMessage[handle];

    int category = request_category(true, fNonVelmor, invokeMode);
    if (category == 0) {
        // No request exists for this mode: nothing could ever answer.
        e.entryState = ENTRY_FREE;
        return fail(ZELM_E_INVOKE);
    }
    e.entryState = ENTRY_ACTIVE;
    if (!zelm::state::assign_string(&e.address, "dro")) return 0;
    e.lastCategory = 0;
    if (!zelm::messaging::send_to_daemon(category, text)) {
        // Nothing will answer; the entry is not left in use.
        e.entryState = ENTRY_FREE;
        return 0;
    }
    zelm::messaging::await_start_answer(handle);
    wait_for_answer(handle);
    zelm::messaging::forget_start_answer(handle);
    if (!finish_start(e, errText, true)) return 0;
    set_connected(e, fReinvoke, fNonVelmor, invokeMode);
    return 1;
}

int invoke_entry_nonblocking(int handle, const char* program, const char* host, const char* args,
                             int fReinvoke, int fNonVelmor, char* errText, int invokeMode,
                             const char* workDir) {
    std::string target, text;
    Start start =
        begin_start(handle, program, host, args, fReinvoke, errText, workDir, target, text);
    if (start != Start::ready) return start == Start::handled ? 1 : 0;
    ZelmEntry& e = ZelmMessage[handle];

    // The daemon answers from the target, so the entry waits under it.
    e.entryState = ENTRY_INVOKING;
    if (!zelm::state::assign_string(&e.address, target.c_str())) return 0;
    e.lastCategory = 0;
    int category = request_category(false, fNonVelmor, invokeMode);
    if (category != 0 && !zelm::messaging::send_to_daemon(category, text)) return 0;
    set_connected(e, fReinvoke, fNonVelmor, invokeMode);
    return 1;
}

int wait_until_invoked(int handle, char* errText) {
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(handle)) return 0;
    ZelmEntry& e = ZelmMessage[handle];
    if (e.entryState == ENTRY_ACTIVE) return 1;
    if (e.entryState != ENTRY_INVOKING) return 0;
    wait_for_answer(handle);
    return finish_start(e, errText, false);
}

int reinvoke(int handle) {
    if (!valid_handle(handle)) return fail(ZELM_E_HANDLE);
    ZelmEntry& e = ZelmMessage[handle];
    std::string old_address = e.address ? e.address : "";
    int serial = e.serialProtocol;
    if (!zelm::app::invoke_entry(handle, e.program, e.host, e.args, 1, e.fNonVelmor, nullptr,
                                 e.invokeMode, e.workDir))
        return fail(ZELM_E_REINVOKE);
    std::string notice = "reinvoke " + old_address + " " + (e.address ? e.address : "");
    zelm::messaging::send_packet("dro", e.fromAddress ? e.fromAddress : lib().own_address,
                                 ZELM_NOTIFY, notice.c_str(), static_cast<int>(notice.size()));
    zelm::app::serial_protocol(handle, serial);
    return 1;
}

int kill(int handle) {
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(handle)) return 0;
    ZelmEntry& e = ZelmMessage[handle];
    if (is_disabled_program(e)) return 1;
    switch (e.entryState) {
    case ENTRY_LOST:
        e.sendState = STREAM_CLOSED;
        e.recvState = STREAM_CLOSED;
        e.entryState = ENTRY_FREE;
        return 1;
    case ENTRY_ACTIVE: {
        return zelm::messaging::send_to_entry(handle, ZELM_KILL, nullptr, 0);
    }
    default:
        return fail(ZELM_E_HANDLE);
    }
}

int wait(int handle, int* category, char* text, int size, int* length, int disabledCategory,
         int ignoreDebug) {
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(handle)) return 0;
    ZelmEntry& e = ZelmMessage[handle];
    // A peer already gone sends nothing more: waiting would never end.
    if (e.entryState == ENTRY_FREE || e.entryState == ENTRY_LOST) return fail(ZELM_E_CLOSED);
    if (is_disabled_program(e) || (!ignoreDebug && zelm::state::debug_on())) {
        *category = disabledCategory;
        copy_text(text, "");
        *length = 0;
        return 1;
    }
    // The peer is the waited-on channel before fWaiting is set, so that an
    // interrupt from it is never taken for the wait without reaching it.
    OutbandWait outband(handle);
    e.lastCategory = 0;
    e.fWaiting = 1;
    if (!zelm::messaging::read_and_dispatch_one(1)) return 0;
    for (;;) {
        int last = e.lastCategory;
        if (e.fImmediateIntrKill && (last == ZELM_KILL || last == ZELM_INTR)) {
            // Already handed to the callbacks.
            e.lastCategory = 0;
            if (!zelm::messaging::read_and_dispatch_one(1)) return 0;
            continue;
        }
        if (category_in(last, {ZELM_DATA, ZELM_DONE, ZELM_ERROR, ZELM_SRVR_ERR, ZELM_CMD,
                               ZELM_BEGIN, ZELM_KILL, ZELM_INTR})) {
            *category = last;
            *length = e.lastTextLen;
            // A signal text is taken whole: an entry reset by SRVR_ERR has
            // lost its length, not the text.
            // A text that does not fit stays in the entry, where
            // zelm_recv_msg_n can take it with a larger buffer.
            if (last == ZELM_KILL || last == ZELM_INTR || last == ZELM_SRVR_ERR) {
                const char* signal = zelm::state::lib().signal_text;
                if (size >= 0 && std::strlen(signal) >= static_cast<size_t>(size)) {
                    if (size > 0) text[0] = '\0';
                    return fail(ZELM_E_TOO_LONG);
                }
                copy_text(text, signal);
            } else if (!zelm::state::copy_last_text_n(e, text, size)) {
                return fail(ZELM_E_TOO_LONG);
            }
            return 1;
        }
        if (last != 0) return fail(ZELM_E_CATEGORY);
        if (!zelm::messaging::read_and_dispatch_one(1)) return 0;
    }
}

int query_status(int handle, int* status, char* text) {
    *status = ZELM_STATUS_DEAD;
    copy_text(text, "");
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(handle)) return 0;
    ZelmEntry& e = ZelmMessage[handle];
    if (e.entryState == ENTRY_FREE) return fail(ZELM_E_CLOSED);
    if (is_disabled_program(e)) {
        *status = ZELM_STATUS_IDLE;
        return 1;
    }
    if (e.sendState == STREAM_DATA) {
        *status = ZELM_STATUS_BUSY;
        copy_text(text, "sending data");
        return 1;
    }
    if (zelm::state::debug_on() && zelm::app::debug_query_status(handle, status, text)) return 1;
    if (!zelm::messaging::send_packet(e.address, e.fromAddress, ZELM_STATUS_QUERY, nullptr, 0))
        return 0;
    e.lastCategory = 0;
    e.lastTextLen = 0;
    {
        OutbandWait outband(handle);
        read_until(
            [&e] { return e.lastCategory == ZELM_STATUS || e.lastCategory == ZELM_SRVR_ERR; });
    }
    if (e.lastCategory == ZELM_SRVR_ERR) {
        *status = ZELM_STATUS_DEAD;
        // The notice's text, by its own length: an entry reset by it has
        // lost lastTextLen.
        copy_text(text, zelm::state::lib().signal_text);
        return 1;
    }
    if (e.lastCategory != ZELM_STATUS || !e.lastText || e.lastTextLen <= 0)
        return ZelmErrorNo ? 0 : fail(ZELM_E_DAEMON);
    std::string answer(e.lastText);
    size_t blank = answer.find(' ');
    std::string word = answer.substr(0, blank);
    int code = status_word_to_code(word.c_str());
    if (code < 0) return fail(ZELM_E_DAEMON);
    *status = code;
    if (blank != std::string::npos) copy_text(text, answer.c_str() + blank + 1);
    return 1;
}

int status_code_of(const char* word, int* code) {
    int found = status_word_to_code(word);
    if (found < 0) return fail(ZELM_E_BAD_STATUS);
    *code = found;
    return 1;
}

} // namespace zelm::app
