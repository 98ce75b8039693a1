// The network analyzer client. Before most requests it asks whether the
// server still lives: a dead or never started server is refused (error 2)
// without sending, and a status question that fails only leaves error 5, 6
// or 7 behind and lets the request go on. The directory given to chdir is
// remembered and sent again to every newly started server.
#include "clients/nwa.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "clients/server_start.h"
#include "state/errors.h"
#include "support/kbl.h"
#include "zelm.h"

namespace zelm::clients {
namespace {

constexpr const char* kProgram = "vlnwa";

struct NwaClient {
    int handle = 0;
    bool invoked = false;
    std::string directory;
    bool has_directory = false;
};

NwaClient& nwa() {
    static NwaClient client;
    return client;
}

// Callers may compare against these texts.
const char* const kMessages[] = {
    "No error (nwa)",
    nullptr, // the core message of ZelmErrorNo
    "The Network Analyzer server is unavailable",
    "Network Analyzer server read/write error on data file",
    "Network Analyzer server error",
    "The Network Analyzer server connection has been closed",
    "The Network Analyzer server has been disabled",
    "Invalid message handle for the Network Analyzer server",
    "Cannot allocate sufficient memory (nwa)",
};

void set_error(int code) {
    ZelmNwaErrorNo = code;
}

// Error 5, 6 or 7 for a status question that failed.
void query_failed() {
    if (ZelmErrorNo == ZELM_E_CLOSED) {
        set_error(NE_CLOSED);
    } else if (ZelmErrorNo == ZELM_E_DISABLED) {
        set_error(NE_DISABLED);
    } else {
        set_error(NE_HANDLE);
    }
}

// Asks the running server's status: false when the question failed (error
// 5, 6 or 7 set); `dead` tells whether it answered DEAD.
bool ask_status(bool* dead) {
    int status = 0;
    // The status text can be as long as a packet; it is not kept.
    std::vector<char> answer(ZELM_MAX_TEXT_SIZE + 1);
    if (!zelm::app::query_status(nwa().handle, &status, answer.data())) {
        query_failed();
        return false;
    }
    *dead = status == ZELM_STATUS_DEAD;
    return true;
}

// The liveness check of s1p, s2p, kill and get_version: false (error 2)
// when the server was never started or is dead.
bool alive() {
    bool dead = false;
    if (nwa().invoked && !ask_status(&dead)) return true;
    set_error(NE_NONE);
    if (!nwa().invoked || dead) {
        set_error(NE_UNAVAILABLE);
        return false;
    }
    return true;
}

// "KEYWORD path" in a block of exactly the needed size.
char* request_text(const char* keyword, const char* path) {
    const char* p = path ? path : "";
    size_t size =
        std::char_traits<char>::length(keyword) + 1 + std::char_traits<char>::length(p) + 1;
    char* text = static_cast<char*>(kbl_malloc(size));
    if (!text) return nullptr;
    std::snprintf(text, size, "%s %s", keyword, p);
    return text;
}

int send_request(int category, const char* keyword, const char* path) {
    char* text = request_text(keyword, path);
    if (!text) {
        set_error(NE_MALLOC);
        return 0;
    }
    int sent = zelm::app::send_message(nwa().handle, category, text,
                                       static_cast<int>(std::char_traits<char>::length(text)));
    std::free(text);
    if (!sent) {
        set_error(NE_MESSAGE);
        return 0;
    }
    return 1;
}

int file_request(const char* keyword, const char* path) {
    if (!alive()) return 0;
    if (!send_request(ZELM_CMD, keyword, path)) return 0;
    // The answer's text is not used, but any length the server sends fits.
    std::vector<char> reply(ZELM_MAX_TEXT_SIZE + 1);
    int category = 0, length = 0;
    if (!zelm::app::wait(nwa().handle, &category, reply.data(), static_cast<int>(reply.size()),
                         &length, ZELM_DONE, 0)) {
        set_error(NE_MESSAGE);
        return 0;
    }
    switch (category) {
    case ZELM_DONE:
        set_error(NE_NONE);
        return 1;
    case ZELM_ERROR:
        set_error(NE_DATA_FILE);
        return 0;
    case ZELM_SRVR_ERR:
        set_error(NE_SERVER);
        return 0;
    default:
        return 0;
    }
}

} // namespace

int nwa_invoke() {
    NwaClient& n = nwa();
    if (n.invoked) {
        bool dead = false;
        if (ask_status(&dead) && !dead) {
            set_error(NE_NONE);
            return 1;
        }
    }
    if (!start_server(&n.handle, kProgram, nullptr, 1)) {
        set_error(NE_MESSAGE);
        return 0;
    }
    n.invoked = true;
    if (n.has_directory && !n.directory.empty()) {
        std::string directory = n.directory;
        nwa_chdir(directory.c_str());
    }
    set_error(NE_NONE);
    return 1;
}

int nwa_kill() {
    if (!alive()) return 0;
    NwaClient& n = nwa();
    if (!zelm::app::kill(n.handle)) {
        set_error(NE_MESSAGE);
        return 0;
    }
    n.invoked = false;
    n.handle = 0;
    set_error(NE_NONE);
    return 1;
}

int nwa_query_status(int* state) {
    NwaClient& n = nwa();
    if (!n.invoked) {
        *state = NS_NOT_STARTED;
        set_error(NE_NONE);
        return 1;
    }
    bool dead = false;
    if (!ask_status(&dead)) {
        *state = NS_UNKNOWN;
        return 0;
    }
    *state = dead ? NS_DEAD : NS_RUNNING;
    set_error(NE_NONE);
    return 1;
}

int nwa_chdir(const char* path) {
    NwaClient& n = nwa();
    if (n.invoked) {
        bool dead = false;
        if (ask_status(&dead)) {
            set_error(NE_NONE);
            if (dead) {
                set_error(NE_UNAVAILABLE);
                return 0;
            }
        }
        if (!send_request(ZELM_DATA, "NWA_CHDIR", path)) return 0;
    }
    n.directory = path ? path : "";
    n.has_directory = true;
    set_error(NE_NONE);
    return 1;
}

int nwa_s1p(const char* path) {
    return file_request("NWA_S1P", path);
}

int nwa_s2p(const char* path) {
    return file_request("NWA_S2P", path);
}

int nwa_get_version() {
    if (!alive()) return 0;
    if (!zelm::app::send_message(nwa().handle, ZELM_CMD, "TITLE", 5)) {
        set_error(NE_MESSAGE);
        return 0;
    }
    set_error(NE_NONE);
    return 1;
}

const char* nwa_error_message() {
    int code = ZelmNwaErrorNo;
    if (code == NE_MESSAGE) return zelm::state::error_message(ZelmErrorNo);
    if (code < NE_NONE || code > NE_MALLOC) return "";
    return kMessages[code];
}

} // namespace zelm::clients
