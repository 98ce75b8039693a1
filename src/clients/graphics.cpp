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
// comes back as a DATA "CHDIR_FAILED path: reason" of its own. It reaches
// the client either through the server's callback (dispatched while the
// program read) or in the queue (read while the client waited for an
// acknowledgement), and the next call that hears from the server fails
// with error 19 and a text that names the directory.
#include <cstring>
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

constexpr std::string_view kRefusal = "CHDIR_FAILED ";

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

// The server's messages run no application callback; a refused directory
// is kept for the next call that hears from the server.
void on_server_message(int handle) {
    GraphicsClient& g = graphics();
    if (handle < 0 || handle != g.handle) return;
    const ZelmEntry& e = ZelmMessage[handle];
    if (e.lastCategory != ZELM_DATA || !e.lastText) return;
    std::string_view text(e.lastText);
    if (text.substr(0, kRefusal.size()) != kRefusal) return;
    g.refusal.assign(text.substr(kRefusal.size()));
    g.refusal_pending = true;
}

void forget_refusal() {
    GraphicsClient& g = graphics();
    g.refusal.clear();
    g.refusal_pending = false;
}

} // namespace

GraphicsClient& graphics() {
    static GraphicsClient client;
    return client;
}

void set_graphics_error(int code) {
    ZelmGraphicsErrorNo = code;
    graphics().refusal_message.clear();
}

void message_failed() {
    set_graphics_error(GE_MESSAGE);
}

void collect_refusals(int handle) {
    GraphicsClient& g = graphics();
    if (handle < 0 || handle != g.handle) return;
    std::string rest;
    while (zelm::messaging::queue_take_data(handle, kRefusal, rest)) {
        g.refusal = std::move(rest);
        g.refusal_pending = true;
    }
}

bool report_refusal(int handle) {
    collect_refusals(handle);
    GraphicsClient& g = graphics();
    if (handle < 0 || handle != g.handle || !g.refusal_pending) return false;
    set_graphics_error(GE_CHDIR);
    g.refusal_message = "The Graphics Server cannot change directory to " + g.refusal;
    forget_refusal();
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
    forget_refusal(); // a new server starts in its own directory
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
    forget_refusal(); // nothing more is written where it was refused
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
    const std::string& refused = graphics().refusal_message;
    if (code == GE_CHDIR && !refused.empty()) return refused.c_str();
    if (code < 0 || code > GE_MALLOC) return "";
    return kMessages[code];
}

} // namespace zelm::clients
