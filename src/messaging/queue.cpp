// The message queue: messages from other peers that arrive while the
// application waits for one peer (the out-of-band channel) are kept here in
// arrival order and dispatched later by the normal lane. CMD, BEGIN and END
// are acknowledged as they are queued, so no sender waits on a busy process.
//
// Nodes keep their texts as owned strings; the texts of the message taken
// last stay valid until the next take, flush or shut-down. Wait-category
// sets are malloc'd arrays of 58 flags, as the caller owns them.
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "messaging/messaging.h"
#include "messaging/reader.h"
#include "messaging/sender.h"
#include "platform/platform.h"
#include "state/state.h"
#include "support/kbl.h"

#include "messaging/queue.h"

using zelm::state::fail;
namespace platform = zelm::platform;

namespace {

constexpr int kSetSize = 58;

struct Node {
    std::string source;
    std::string destination;
    std::string body; // length bytes; c_str() adds the NUL
    int category = 0;
    int length = 0;
    int processed = 0;
};

struct Queue {
    std::list<Node> nodes;
    Node taken; // the message taken last
    // Read by the input thread too (which peer the main thread waits on).
    std::atomic<int> channel{-1};
    int* set = nullptr;
};
Queue g_q;

bool set_empty(const int* set) {
    if (!set) return true;
    for (int i = 0; i < kSetSize; ++i)
        if (set[i]) return false;
    return true;
}

bool eligible(const char* source, int category) {
    if (g_q.channel < 0) return false;
    int handle = zelm::messaging::recv_find_entry(source, 1);
    if (handle != g_q.channel) return false;
    return set_empty(g_q.set) || (category >= 0 && category < kSetSize && g_q.set[category] != 0);
}

void hand_out(std::list<Node>::iterator it, char** source, char** destination, char** body,
              int* category, int* length) {
    g_q.taken = std::move(*it);
    g_q.nodes.erase(it);
    *source = g_q.taken.source.data();
    *destination = g_q.taken.destination.data();
    *body = g_q.taken.body.data();
    *category = g_q.taken.category;
    *length = g_q.taken.length;
}

int* new_set() {
    return static_cast<int*>(std::calloc(kSetSize, sizeof(int)));
}

} // namespace

namespace zelm::messaging {
int outband_channel() {
    return g_q.channel.load();
}

int queue_init() {
    g_q.nodes.clear();
    std::free(g_q.set);
    g_q.set = new_set();
    g_q.channel = -1;
    return g_q.set ? 1 : 0;
}

int queue_put_msg(const char* source, const char* destination, const char* body, int category,
                  int length) {
    Node n;
    n.source = source ? source : "";
    n.destination = destination ? destination : "";
    if (body && length > 0) n.body.assign(body, static_cast<size_t>(length));
    int ack_for = 0;
    switch (category) {
    case ZELM_CMD:
        ack_for = ZELM_CMD_ACKSENT;
        break;
    case ZELM_BEGIN:
        ack_for = ZELM_BEGIN_ACKSENT;
        break;
    case ZELM_END:
        ack_for = ZELM_END_ACKSENT;
        break;
    default:
        break;
    }
    if (ack_for) {
        zelm::messaging::send_packet(n.source.c_str(), n.destination.c_str(), ZELM_ACK, nullptr, 0);
        category = ack_for;
    }
    n.category = category;
    n.length = length;
    g_q.nodes.push_back(std::move(n));
    // Tells the out-of-band lane that the queue may hold something for the
    // peer that is waited on; without it a message queued during one wait
    // would never reach a later wait on its own peer.
    ZelmSigusr1Caught = 1;
    return 1;
}

int queue_entry_message(int handle, int category, const char* text, int length) {
    const ZelmEntry& e = ZelmMessage[handle];
    return queue_put_msg(e.address, e.fromAddress, text, category, length);
}

int queue_get_msg(char** source, char** destination, char** body, int* category, int* length) {
    if (g_q.nodes.empty()) return 0;
    hand_out(g_q.nodes.begin(), source, destination, body, category, length);
    return 1;
}

int queue_get_outband_msg(char** source, char** destination, char** body, int* category,
                          int* length) {
    if (!ZelmSigusr1Caught) return 0;
    for (auto it = g_q.nodes.begin(); it != g_q.nodes.end(); ++it) {
        if (eligible(it->source.c_str(), it->category)) {
            hand_out(it, source, destination, body, category, length);
            return 1;
        }
    }
    ZelmSigusr1Caught = 0;
    return 0;
}

int queue_has_msg() {
    return g_q.nodes.empty() ? 0 : 1;
}

int queue_get_signal_msg(char**, char**, char**, int*, int*) {
    return 1;
}

int queue_new_waitcat(int** set) {
    std::free(*set);
    *set = new_set();
    if (!*set) return fail(ZELM_E_MALLOC);
    return 1;
}

int queue_set_waitcat(int** set, va_list categories) {
    if (!queue_new_waitcat(set)) return 0;
    for (int c = va_arg(categories, int); c != 0; c = va_arg(categories, int))
        if (c > 0 && c < kSetSize) (*set)[c] = 1;
    return 1;
}

int queue_free_waitcat(int** set) {
    std::free(*set);
    *set = nullptr;
    return 1;
}

int queue_set_outband(int handle, int* set) {
    g_q.channel = handle;
    if (set && g_q.set) std::memcpy(g_q.set, set, kSetSize * sizeof(int));
    // A new channel may find its messages already queued.
    if (!g_q.nodes.empty()) ZelmSigusr1Caught = 1;
    return 1;
}

int queue_get_outband(int** copy) {
    std::free(*copy);
    *copy = new_set();
    if (!*copy) return 0;
    if (g_q.set) std::memcpy(*copy, g_q.set, kSetSize * sizeof(int));
    return g_q.channel;
}

int queue_reset_outband() {
    g_q.channel = -1;
    if (g_q.set) std::memset(g_q.set, 0, kSetSize * sizeof(int));
    return 1;
}

int queue_outband_on() {
    return g_q.channel > -1 ? 1 : 0;
}

int queue_is_outband_chan(const char* source, int category) {
    return eligible(source, category) ? 1 : 0;
}

int queue_is_signal_msg(const char* source, int category, const char* body, int length) {
    switch (category) {
    case ZELM_STATUS_QUERY:
    case ZELM_KILL:
    case ZELM_INTR:
    case ZELM_SRVR_ERR:
    case ZELM_QUERY_QUERY:
        return 1;
    case ZELM_STATUS:
        return source && std::strcmp(source, "dro") == 0 && length >= 1 && body &&
                       std::strcmp(body, "IDLE") == 0
                   ? 1
                   : 0;
    default:
        return 0;
    }
}

int queue_free_processed_msg() {
    for (auto it = g_q.nodes.begin(); it != g_q.nodes.end(); ++it) {
        if (it->processed) {
            g_q.nodes.erase(it);
            return 1;
        }
    }
    return 0;
}

int queue_flush_queue() {
    g_q.nodes.clear();
    g_q.taken = Node{};
    return 1;
}

int queue_deinit() {
    zelm::messaging::queue_flush_queue();
    std::free(g_q.set);
    g_q.set = nullptr;
    return 1;
}

} // namespace zelm::messaging
