// The status client. Every message is DATA except the synchronisation, a
// CMD answered DONE. Only opening a session, displaying and asking for the
// handle find or start the server; the other commands go to the handle as
// it is (error 31 before the server is known).
//
// Session numbers: the same first candidate for every session of a process
// (the generator is seeded with 13 each time), moved past every number
// already handed out, so successive sessions get consecutive numbers. The
// table grows as sessions are opened; there is no fixed limit to run past.
// The generator is glibc's rand() sequence drawn from a private state, so
// the application's own rand() sequence is left alone.
#include "clients/status.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "clients/server_start.h"
#include "messaging/process_list.h"
#include "platform/platform.h"
#include "state/handles.h"
#include "state/state.h"
#include "state/util.h"
#include "support/kbl.h"
#include "zelm.h"

namespace zelm::clients {
namespace {

constexpr const char* kProgram = "corvanesess";
// Room for one word of a process record.
constexpr int kRecordWordSize = 80;

struct StatusClient {
    int handle = -1;
    std::vector<int> sessions; // in the order handed out
};

StatusClient& status() {
    static StatusClient client;
    return client;
}

// The three values rand() gives after srand(13).
void seeded_values(int32_t out[3]) {
    char state[128] = {};
    random_data data{};
    initstate_r(13, state, sizeof state, &data);
    for (int i = 0; i < 3; ++i)
        random_r(&data, &out[i]);
}

// 32-bit two's complement, as the formula's arithmetic wraps.
int32_t wrap(int64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Finds the server among this process's peers or the daemon's processes,
// else starts it.
bool find_or_start() {
    StatusClient& s = status();
    if (s.handle != -1) return true;
    if (zelm::state::handle_by_program(&s.handle, kProgram)) return true;
    char* result = nullptr;
    if (zelm::messaging::query_processes(&result) && result) {
        char* cursor = nullptr;
        zelm::messaging::prep_query_result(result, &cursor);
        char name[kRecordWordSize], address[kRecordWordSize], word3[kRecordWordSize];
        int number = 0;
        while (zelm::messaging::next_query_result(&cursor, name, address, word3, kRecordWordSize,
                                                  &number)) {
            if (kbl_strcmp(name, kProgram) == 0) {
                zelm::state::handle_by_address(&s.handle, address);
                break;
            }
        }
    }
    if (s.handle != -1) return true;
    int handle = -1;
    if (!start_server(&handle, kProgram, nullptr, 1)) {
        std::fprintf(stderr, "zelm_invoke() failed. %d\n", ZelmErrorNo);
        std::fflush(stderr);
        return false;
    }
    s.handle = handle;
    return true;
}

int send_data(const std::string& text) {
    if (text.size() >= static_cast<size_t>(kStatusCommandSize)) {
        zelm::state::fail(ZELM_E_TOO_LONG);
        return 0;
    }
    return zelm::app::send_message(status().handle, ZELM_DATA, text.c_str(),
                                   static_cast<int>(text.size()));
}

} // namespace

int status_session_candidate(int pid) {
    int32_t r[3];
    seeded_values(r);
    int32_t product = wrap(static_cast<int64_t>(r[0]) * r[1]);
    int32_t divisor = wrap(static_cast<int64_t>(r[2]) - pid);
    // A zero divisor leaves the process id as the candidate.
    int32_t quotient = divisor == 0 ? 0 : wrap(static_cast<int64_t>(product) / divisor);
    int32_t candidate = wrap(static_cast<int64_t>(pid) + quotient);
    return candidate == 0 ? 1 : candidate;
}

int status_open_session() {
    if (!find_or_start()) return 0;
    StatusClient& s = status();
    int candidate = status_session_candidate(static_cast<int>(zelm::platform::process_id()));
    for (size_t i = 0; i < s.sessions.size();) {
        if (s.sessions[i] == candidate) {
            ++candidate;
            i = 0;
        } else {
            ++i;
        }
    }
    s.sessions.push_back(candidate);
    if (!send_data("SS_NEW_STATUS_HANDLE " + std::to_string(candidate))) return 0;
    return candidate;
}

int status_display(int session, int kind, const char* text, const char* text2, const char* text3) {
    if (!find_or_start()) {
        if (text) {
            std::fprintf(stderr, "%s\n", text);
            std::fflush(stderr);
        }
        return 0;
    }
    static const char* const kKeywords[] = {"DISPLAY_WARNING__DE", "DISPLAY_PROGRESS_DE",
                                            "DISPLAY_INFO_DE"};
    if (kind < 0 || kind > 2) return 0;
    std::string body = std::string(kKeywords[kind]) + " " + std::to_string(session);
    for (const char* part : {text, text2, text3})
        body.append(1, '\x0f').append(part ? part : "");
    return send_data(body);
}

int status_clear(int number) {
    return send_data("CLEAR " + std::to_string(number));
}

int status_show_session(int session) {
    return send_data("SS_SHOW_SESSION " + std::to_string(session));
}

int status_close_session(int session) {
    return send_data("SS_CLOSE_SESSION " + std::to_string(session));
}

int status_map() {
    return send_data("MAP_WIN");
}

int status_unmap() {
    return send_data("UNMAP_WIN");
}

int status_map_to_front(int on) {
    return send_data(on ? "MAP_TO_FRONT_ON" : "MAP_TO_FRONT_OFF");
}

int status_sync() {
    StatusClient& s = status();
    if (!zelm::app::send_message(s.handle, ZELM_CMD, "SYNC", 4)) return 0;
    // The answer's text is not used, but any length the server sends fits.
    std::vector<char> reply(ZELM_MAX_TEXT_SIZE + 1);
    int category = 0, length = 0;
    if (!zelm::app::wait(s.handle, &category, reply.data(), static_cast<int>(reply.size()), &length,
                         ZELM_DONE, 0)) {
        std::fprintf(stderr, "zelm_wait() failed. %d\n", ZelmErrorNo);
        std::fflush(stderr);
        return 0;
    }
    return category == ZELM_DONE ? 1 : 0;
}

int status_get_handle() {
    find_or_start();
    return status().handle;
}

} // namespace zelm::clients
