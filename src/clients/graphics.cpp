// The graphics client's server control and window commands, and its error
// numbers with their messages.
//
// Window commands look neither at the protocol state nor at the sticky
// error: a program may manage windows while its stream is in any state.
// Their texts are checked against the sizes the protocol promises (80
// bytes for close, clear, minimize and restore; 5800 for the rest) and
// refused with ZELM_E_TOO_LONG instead of being cut.
//
// CHDIR goes as DATA and gets no answer; a directory the server cannot use
// comes back as a DATA "CHDIR_FAILED path: reason" of its own. A stream
// has no answer either: the server reports "STREAM_REFUSED reason" when it
// would pass the server's memory limit (the rest of it is dropped) and
// "WRITE_FAILED directory: reason" when a file of it cannot be written. A
// report reaches the client either through the server's callback
// (dispatched while the program read) or in the queue (read while the
// client waited for an acknowledgement), and the next call that hears from
// the server fails with error 19 (the directory) or 21 (the memory the
// server may take) and a text that says what happened.
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "clients/graphics.h"
#include "clients/server_start.h"
#include "messaging/callbacks.h"
#include "messaging/queue.h"
#include "state/errors.h"
#include "state/state.h"
#include "state/util.h"
#include "zelm.h"

namespace zelm::clients {
namespace {

struct ReportKind {
    std::string_view keyword; // with its space
    int code;
    const char* text; // what the rest of the report follows
};

constexpr ReportKind kReports[] = {
    {"CHDIR_FAILED ", GE_CHDIR, "The Graphics Server cannot change directory to "},
    {"WRITE_FAILED ", GE_CHDIR, "The Graphics Server cannot write into "},
    {"STREAM_REFUSED ", GE_MALLOC, "The Graphics Server refused the rest of the stream: "},
};

// Keeps a report; a later one of the same kind takes its place.
void keep_report(int kind, std::string_view rest) {
    auto& pending = graphics().refusals;
    for (auto& r : pending)
        if (r.first == kind) {
            r.second.assign(rest);
            return;
        }
    pending.emplace_back(kind, std::string(rest));
}

// Callers may compare against these texts, spelling included.
const char* const kMessages[] = {
    "No Error",
    nullptr, // the core message of ZelmErrorNo
    "No begin has been sent",
    "No begin mg has been sent",
    "Insufficient number of scalars",
    "Data type does not match",
    "Not sending data, end not apply",
    "Already invoked the Graphics Server",
    "No Graphics Server to kill",
    "Can not send BEGIN to Graphics Server",
    "Need more calls to zelm_graphs_mname",
    "Too many calls to  zelm_graphics_mname",
    "Need more calls to zelm_graphics_fname",
    "Too many calls to zelm_graphics_fname",
    "BenchId should not be NULL",
    "Uname can should not be NULL",
    "Uname does not match current benchId",
    "SwpName should not be NULL",
    "Uname format should be benchId\\mName",
    "Cannot send a change directory command",
    "The graphics data size(int) is longer then 6 digits",
    "Malloc failed",
};

// A CMD to a graphics server; error 1 when it cannot be sent.
int send_command(int handle, const std::string& text, size_t limit) {
    if (text.size() >= limit) {
        zelm::state::fail(ZELM_E_TOO_LONG);
        message_failed();
        return 0;
    }
    if (!zelm::app::send_message(handle, ZELM_CMD, text.c_str(), 0)) {
        message_failed();
        return 0;
    }
    return 1;
}

// A window command heard from the server: its acknowledgement came, and
// with it whatever the server reported before.
int heard_command(int handle, const std::string& text, size_t limit) {
    if (!send_command(handle, text, limit)) return 0;
    return report_refusal(handle) ? 0 : 1;
}

// Close, clear, minimize, restore: the keyword alone acts on every window.
int window_command(int handle, const char* keyword, const char* name) {
    std::string text = keyword;
    if (name && *name) text.append(" ").append(name);
    return heard_command(handle, text, kWindowCommandSize);
}

// The server's messages run no application callback; a report is kept for
// the next call that hears from the server.
void on_server_message(int handle) {
    GraphicsClient& g = graphics();
    if (handle < 0 || handle != g.handle) return;
    const ZelmEntry& e = ZelmMessage[handle];
    if (e.lastCategory != ZELM_DATA || !e.lastText) return;
    std::string_view text(e.lastText);
    for (int kind = 0; kind < static_cast<int>(std::size(kReports)); ++kind)
        if (text.starts_with(kReports[kind].keyword))
            keep_report(kind, text.substr(kReports[kind].keyword.size()));
}

void forget_refusals() {
    graphics().refusals.clear();
}

} // namespace

GraphicsClient& graphics() {
    static GraphicsClient client;
    return client;
}

void set_graphics_error(int code) {
    ZelmGraphicsErrorNo = code;
    graphics().refusal_code = 0;
    graphics().refusal_message.clear();
}

void message_failed() {
    set_graphics_error(GE_MESSAGE);
}

void collect_refusals(int handle) {
    GraphicsClient& g = graphics();
    if (handle < 0 || handle != g.handle) return;
    std::string rest;
    for (int kind = 0; kind < static_cast<int>(std::size(kReports)); ++kind)
        while (zelm::messaging::queue_take_data(handle, kReports[kind].keyword, rest))
            keep_report(kind, rest);
}

bool report_refusal(int handle) {
    collect_refusals(handle);
    GraphicsClient& g = graphics();
    if (handle < 0 || handle != g.handle || g.refusals.empty()) return false;
    const ReportKind& kind = kReports[g.refusals.front().first];
    set_graphics_error(kind.code);
    g.refusal_code = kind.code;
    g.refusal_message = kind.text + g.refusals.front().second;
    g.refusals.erase(g.refusals.begin());
    return true;
}

int graphics_invoke() {
    GraphicsClient& g = graphics();
    if (g.state != GS_NOT_INVOKED && g.state != GS_KILLED) {
        set_graphics_error(GE_INVOKED);
        return 0;
    }
    int handle = -1;
    if (!start_server(&handle, "dadodav", nullptr, 1)) {
        message_failed();
        return 0;
    }
    g.handle = handle;
    g.state = GS_INVOKED;
    forget_refusals(); // a new server starts afresh
    zelm::messaging::set_local_callback(handle, on_server_message, 1);
    return 1;
}

int graphics_kill() {
    GraphicsClient& g = graphics();
    if (g.state == GS_NOT_INVOKED || g.state == GS_KILLED) {
        set_graphics_error(GE_NOTHING_TO_KILL);
        return 0;
    }
    if (!zelm::app::send_message(g.handle, ZELM_KILL, nullptr, 0)) {
        message_failed();
        return 0;
    }
    g.state = GS_KILLED;
    forget_refusals(); // nothing more is written where it was refused
    return 1;
}

int graphics_get_handle() {
    return graphics().handle;
}

int graphics_chdir(const char* path) {
    std::string text = std::string("CHDIR ") + (path ? path : "");
    if (!zelm::app::send_message(graphics().handle, ZELM_DATA, text.data(),
                                 static_cast<int>(text.size()))) {
        set_graphics_error(GE_CHDIR);
        return 0;
    }
    return 1;
}

int graphics_save(int handle, const char* name) {
    return heard_command(handle, std::string("GRAPHICS_SAVE ") + (name ? name : ""), kCommandSize);
}

int graphics_load(int handle, const char* name) {
    if (!name) {
        zelm::state::fail(ZELM_E_CANT_SEND);
        message_failed();
        return 0;
    }
    return heard_command(handle, std::string("GRAPHICS_LOAD ") + name, kCommandSize);
}

int graphics_open(int handle, char* reply, int size) {
    if (!send_command(handle, "GRAPHICS_OPEN", kCommandSize)) return 0;
    // A report queued before the answer must not pass for it.
    collect_refusals(handle);
    if (reply) {
        int category = 0, length = 0;
        zelm::app::wait(handle, &category, reply, size, &length, ZELM_DONE, 0);
    }
    return report_refusal(handle) ? 0 : 1;
}

int graphics_open_test_only() {
    return heard_command(graphics().handle, "GRAPHICS_OPEN", kCommandSize);
}

int graphics_close(int handle, const char* name) {
    return window_command(handle, "GRAPHICS_CLOSE", name);
}

int graphics_clear(int handle, const char* name) {
    return window_command(handle, "GRAPHICS_CLEAR", name);
}

int graphics_minimize(int handle, const char* name) {
    return window_command(handle, "UNMAP_WIN", name);
}

int graphics_restore(int handle, const char* name) {
    return window_command(handle, "MAP_WIN", name);
}

const char* graphics_error_message() {
    int code = ZelmGraphicsErrorNo;
    if (code == GE_MESSAGE) return zelm::state::error_message(ZelmErrorNo);
    const GraphicsClient& g = graphics();
    if (code == g.refusal_code && !g.refusal_message.empty()) return g.refusal_message.c_str();
    if (code < 0 || code > GE_MALLOC) return "";
    return kMessages[code];
}

} // namespace zelm::clients
