// The help client. Answers of the viewer come back through zelm_help_open
// as an attention flag and a message; the requests that only open
// something (URL, web-linked error, version) are sent without waiting.
// Request texts stay below 5800 bytes and are refused, never cut, when
// longer (ZelmErrorNo 34).
#include "clients/help.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "clients/server_start.h"
#include "platform/platform.h"
#include "state/handles.h"
#include "state/state.h"
#include "support/kbl.h"
#include "zelm.h"

namespace zelm::clients {
namespace {

constexpr const char* kProgram = "corvanehelp";
constexpr const char* kLogFile = "/tmp/corvanehelp.log";

// Copies `text` into `out`, cut to `size` bytes with its NUL.
void copy_bounded(char* out, int size, const char* text) {
    if (!out || size <= 0) return;
    size_t n = std::strlen(text);
    if (n >= static_cast<size_t>(size)) n = static_cast<size_t>(size) - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

int send_help(int category, const std::string& text, int length) {
    if (text.size() >= static_cast<size_t>(kHelpTextSize)) {
        zelm::state::fail(ZELM_E_TOO_LONG);
        return 0;
    }
    return zelm::app::send_message(VlhelpMessageHandle, category, text.c_str(), length);
}

int send_invoke() {
    return zelm::app::send_message(VlhelpMessageHandle, ZELM_DATA, "Invoke", 0);
}

// The status of the help server; DEAD when the question fails.
int ask_status(std::vector<char>& answer) {
    int status = ZELM_STATUS_DEAD;
    if (!zelm::app::query_status(VlhelpMessageHandle, &status, answer.data()))
        return ZELM_STATUS_DEAD;
    return status;
}

} // namespace

int help_invoke() {
    char* address = nullptr;
    if (zelm::app::server_address(kProgram, &address)) {
        if (VlhelpMessageHandle < 0) zelm::state::handle_by_program(&VlhelpMessageHandle, kProgram);
        std::vector<char> answer(ZELM_MAX_TEXT_SIZE + 1);
        if (ask_status(answer) != ZELM_STATUS_DEAD) return send_invoke();
        zelm::platform::remove_file(kLogFile);
    }
    if (!start_server(&VlhelpMessageHandle, kProgram, nullptr, 1)) {
        ZelmHelpErrorNo = HE_INVOKE;
        return 0;
    }
    return send_invoke();
}

int help_get_handle() {
    return VlhelpMessageHandle;
}

int help_kill() {
    if (VlhelpMessageHandle < 0) return 1;
    zelm::app::send_message(VlhelpMessageHandle, ZELM_DATA, "end_corvanehelp", 15);
    if (!zelm::app::kill(VlhelpMessageHandle)) {
        ZelmHelpErrorNo = HE_KILL;
        return 0;
    }
    VlhelpMessageHandle = -1;
    return 1;
}

int help_get_version() {
    return zelm::app::send_message(VlhelpMessageHandle, ZELM_CMD, "TITLE", 5);
}

int help_open_url(const char* url) {
    std::string text = std::string("OPEN_URL ") + (url ? url : "");
    return send_help(ZELM_CMD, text, static_cast<int>(text.size()));
}

int help_weblinked_error(const char* error) {
    std::string text = std::string("WEBLINKED_ERROR OKT\x0fV910B\x0f") + (error ? error : "");
    return send_help(ZELM_CMD, text, static_cast<int>(text.size()));
}

int help_open(const char* book, const char* topic, int* attention, char* message, int size) {
    if (!book || !*book) {
        ZelmHelpErrorNo = HE_NO_BOOK;
        return 0;
    }
    // Book and topic go as they are: a "%" in them is no format.
    std::string request = book;
    if (!topic || !*topic) {
        request += "!NULL!1";
    } else {
        request.append("!").append(topic).append("!2");
    }
    if (request.size() >= static_cast<size_t>(kHelpTextSize)) {
        zelm::state::fail(ZELM_E_TOO_LONG);
        return 0;
    }
    int ignored = 0;
    if (!attention) attention = &ignored;
    *attention = 0;
    std::vector<char> reply(ZELM_MAX_TEXT_SIZE + 1);
    for (int attempt = 1;; ++attempt) {
        int status = ask_status(reply);
        if (status == ZELM_STATUS_BUSY) {
            *attention = 1;
            int env = gui_env_open(kProgram);
            if (!env) {
                ZelmHelpErrorNo = HE_NO_ENV_FILE;
                copy_bounded(message, size, "Cannot find the .corvanehelp file");
                return 0;
            }
            char busy[256];
            if (gui_env_get(env, "VIEWER_BUSY", busy, sizeof busy) == 0)
                copy_bounded(message, size, busy);
            return 0;
        }
        if (status != ZELM_STATUS_DEAD) {
            // A server that answers again after its restart leaves nothing
            // to show: the flag tells of a message, and the viewer's
            // answer below raises it again when it brings one.
            *attention = 0;
            break;
        }
        *attention = 1;
        zelm::platform::remove_file(kLogFile);
        if (!gui_env_init()) {
            copy_bounded(message, size, "Unable to initialize env.");
            return 0;
        }
        if (attempt == 2) return 0;
        help_invoke();
    }
    if (!zelm::app::send_message(VlhelpMessageHandle, ZELM_DATA, request.c_str(),
                                 static_cast<int>(request.size())))
        return 0;
    int category = 0, length = 0;
    if (!zelm::app::wait(VlhelpMessageHandle, &category, reply.data(),
                         static_cast<int>(reply.size()), &length, ZELM_DONE, 0))
        return 0; // no answer came: not a success
    switch (category) {
    case ZELM_DONE:
        copy_bounded(message, size, "");
        return 1;
    case ZELM_DATA:
        *attention = 1;
        copy_bounded(message, size, reply.data());
        return 1;
    case ZELM_ERROR:
        *attention = 1;
        copy_bounded(message, size, reply.data());
        return 0;
    default:
        return 1;
    }
}

const char* help_error_message() {
    int code = ZelmHelpErrorNo;
    if (code < 0 || code >= HE_COUNT) return "";
    return ZelmHelpErrorMessage[code];
}

} // namespace zelm::clients
