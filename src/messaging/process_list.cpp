// Which processes a daemon runs: the question QUERYP?, the answer QUERYP
// as a flat list of "program address word number" records, and the walk
// over that answer. The answer stays in the reply slot of the daemon request
// table until the next exchange with a daemon replaces it.
#include "messaging/process_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "channel/sockets.h"
#include "messaging/daemon_requests.h"
#include "messaging/outband_wait.h"
#include "messaging/reader.h"
#include "messaging/sender.h"
#include "state/state.h"

using zelm::messaging::read_until;

using namespace zelm::state;
namespace requests = zelm::messaging::requests;

namespace {

constexpr const char* kAllProcesses = "NULL@NULL NULL NULL AllProcess ByName";
// Room for a daemon address and for the question, as the protocol sizes them.
constexpr size_t kQuestionSize = 512;

const char* selector_word(int selector) {
    switch (selector) {
    case 0:
        return "FirstProcess";
    case 1:
        return "AllProcess";
    case 2:
        return "FirstPzelm";
    case 3:
        return "AllPzelm";
    default:
        return nullptr;
    }
}

// The answer as the caller walks it: an answer without a body (however it
// was padded) is the empty list, never a null result beside success.
char* answer_text(requests::RequestSlot& reply) {
    static char empty[1] = "";
    return reply.reply_body ? reply.reply_body : empty;
}

// Closes the query's socket on every way out.
struct SocketScope {
    int fd = -1;
    ~SocketScope() {
        if (fd >= 0) zelm::channel::sock_close(fd);
    }
};

// Copies one word ended by a space into `size` bytes, cut to fit; false
// when there is no space.
bool take_word(char*& cursor, char* out, size_t size) {
    char* space = std::strchr(cursor, ' ');
    if (!space) return false;
    size_t n = std::min(static_cast<size_t>(space - cursor), size - 1);
    if (out) {
        std::memcpy(out, cursor, n);
        out[n] = '\0';
    }
    cursor = space + 1;
    return true;
}

} // namespace

namespace zelm::messaging {

int query_processes(char** result) {
    if (ZelmErrorNo == ZELM_E_DAEMON_GONE) return 0;
    ZelmErrorNo = 0;
    // Without a daemon channel nobody would answer.
    if (ZelmChanType == CHAN_CONSOLE || ZelmChanType == CHAN_NONE)
        return fail(ZELM_E_NOT_STANDALONE);
    requests::ReplyWait wait(requests::SlotAnswer::process_list);
    if (!wait.ok()) return fail(ZELM_E_QUERY_PROCESSES);
    requests::RequestSlot& reply = wait.slot();
    if (!zelm::messaging::send_to_daemon(ZELM_QUERYP_QUERY, kAllProcesses))
        return fail(ZELM_E_QUERY_PROCESSES);
    read_until([&reply] {
        return reply.reply_category == ZELM_QUERYP || reply.reply_category == ZELM_SRVR_ERR;
    });
    if (reply.reply_category == ZELM_SRVR_ERR) return fail(ZELM_E_QUERY_PROCESSES);
    // No answer: the daemon went away (error 43) or reading failed; an old
    // answer left in the slot is not this one.
    if (reply.reply_category != ZELM_QUERYP) return ZelmErrorNo ? 0 : fail(ZELM_E_DAEMON_GONE);
    *result = answer_text(reply);
    return 1;
}

int query_daemon_processes(const char* dro_address, const char* name, const char* address,
                           int selector, bool by_address, char** result) {
    if (ZelmErrorNo == ZELM_E_DAEMON_GONE) return 0;
    ZelmErrorNo = 0;
    const char* word = selector_word(selector);
    if (!word) return fail(ZELM_E_QUERY_PROCESSES);
    if (!dro_address || !std::strchr(dro_address, '@') || std::strlen(dro_address) >= kQuestionSize)
        return fail(ZELM_E_ADDRESS_FORMAT);
    // "pid@host#port": the port is not part of the address the daemon knows.
    std::string daemon(dro_address);
    std::string host = daemon.substr(daemon.find('@') + 1);
    int port = 0;
    if (size_t mark = host.find('#'); mark != std::string::npos) {
        port = std::atoi(host.c_str() + mark + 1);
        host.resize(mark);
        daemon.resize(daemon.find('#'));
    }
    if (port < 1) port = zelm::channel::sock_daemon_port();
    if (port < 1) return 0;

    std::string question = daemon + " ";
    if (by_address)
        question += std::string("NULL ") + (address ? address : "NULL");
    else
        question += std::string(name && *name ? name : "NULL") + " NULL";
    question += std::string(" ") + word + (by_address ? " ByAddr" : " ByName");
    if (question.size() >= kQuestionSize) return fail(ZELM_E_ADDRESS_FORMAT);

    SocketScope socket;
    if (!zelm::channel::sock_create(&socket.fd)) return 0;
    if (!zelm::channel::sock_connect(socket.fd, host.c_str(), port)) return 0;
    requests::ReplyWait wait(requests::SlotAnswer::process_list);
    if (!wait.ok()) return fail(ZELM_E_QUERY_PROCESSES);
    requests::RequestSlot& reply = wait.slot();
    if (!zelm::messaging::send_packet_to_socket("dro", lib().own_address, ZELM_QUERYP_QUERY,
                                                question.c_str(), 0, socket.fd))
        return fail(ZELM_E_QUERY_PROCESSES);
    while (reply.reply_category != ZELM_QUERYP && reply.reply_category != ZELM_SRVR_ERR)
        if (!zelm::messaging::read_and_dispatch_from_socket(1, socket.fd)) break;
    // That daemon closed the connection or refused: no answer is no success.
    if (reply.reply_category != ZELM_QUERYP) return fail(ZELM_E_QUERY_PROCESSES);
    *result = answer_text(reply);
    return 1;
}

int prep_query_result(char* result, char** cursor) {
    if (!result) return 0;
    *cursor = result;
    return 1;
}

int next_query_result(char** cursor, char* name, char* address, char* word3, int size,
                      int* number) {
    if (!*cursor || !**cursor || size < 1) return 0;
    char* c = *cursor;
    for (char* out : {name, address, word3}) {
        if (!take_word(c, out, static_cast<size_t>(size))) {
            *cursor = nullptr;
            return 0;
        }
    }
    char* end = std::strchr(c, ' ');
    if (number) *number = std::atoi(c);
    *cursor = end ? end + 1 : c + std::strlen(c);
    return 1;
}

Lookup program_at(const char* address, std::string& program) {
    char* result = nullptr;
    if (!zelm::messaging::query_processes(&result)) return Lookup::unavailable;
    char* cursor = nullptr;
    if (!zelm::messaging::prep_query_result(result, &cursor)) return Lookup::not_found;
    // Words are bounded by the answer itself.
    std::string name(std::strlen(result) + 1, '\0'), at(name.size(), '\0'), word(name.size(), '\0');
    int number;
    while (zelm::messaging::next_query_result(&cursor, name.data(), at.data(), word.data(),
                                              static_cast<int>(name.size()), &number)) {
        if (std::strcmp(at.c_str(), address) == 0) {
            program = name.c_str();
            return Lookup::found;
        }
    }
    return Lookup::not_found;
}

} // namespace zelm::messaging
