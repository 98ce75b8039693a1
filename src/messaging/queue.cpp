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
#include "messaging/peer_ends.h"
#include "messaging/peers.h"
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

// Kept with the library's state (state.h).
zelm::state::MessageQueue& q() {
    return zelm::state::lib().queue;
}

bool set_empty(const int* set) {
    if (!set) return true;
    for (int i = 0; i < kSetSize; ++i)
        if (set[i]) return false;
    return true;
}

bool eligible(const char* source, int category) {
    if (q().channel < 0) return false;
    int handle = zelm::messaging::answered_entry(source, category);
    if (handle != q().channel) return false;
    return set_empty(q().set) || (category >= 0 && category < kSetSize && q().set[category] != 0);
}

void hand_out(std::list<zelm::state::QueuedMessage>::iterator it, char** source, char** destination,
              char** body, int* category, int* length) {
    q().taken = std::move(*it);
    q().nodes.erase(it);
    *source = q().taken.source.data();
    *destination = q().taken.destination.data();
    *body = q().taken.body.data();
    *category = q().taken.category;
    *length = q().taken.length;
}

int* new_set() {
    return static_cast<int*>(std::calloc(kSetSize, sizeof(int)));
}

} // namespace

namespace zelm::messaging {
int outband_channel() {
    return q().channel.load();
}

int queue_init() {
    q().nodes.clear();
    std::free(q().set);
    q().set = new_set();
    q().channel = -1;
    return q().set ? 1 : 0;
}

int queue_put_msg(const char* source, const char* destination, const char* body, int category,
                  int length) {
    zelm::state::QueuedMessage n;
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
    q().nodes.push_back(std::move(n));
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
    if (q().nodes.empty()) return 0;
    hand_out(q().nodes.begin(), source, destination, body, category, length);
    return 1;
}

int queue_get_outband_msg(char** source, char** destination, char** body, int* category,
                          int* length) {
    if (!ZelmSigusr1Caught) return 0;
    for (auto it = q().nodes.begin(); it != q().nodes.end(); ++it) {
        if (eligible(it->source.c_str(), it->category)) {
            hand_out(it, source, destination, body, category, length);
            return 1;
        }
    }
    ZelmSigusr1Caught = 0;
    return 0;
}

int queue_has_msg() {
    return q().nodes.empty() ? 0 : 1;
}

bool queue_take_data(int handle, std::string_view prefix, std::string& rest) {
    if (!zelm::state::valid_handle(handle)) return false;
    const ZelmEntry& e = ZelmMessage[handle];
    if (e.entryState == ENTRY_FREE || !e.address) return false;
    for (auto it = q().nodes.begin(); it != q().nodes.end(); ++it) {
        if (it->category != ZELM_DATA || it->source != e.address) continue;
        std::string_view body(it->body);
        if (body.substr(0, prefix.size()) != prefix) continue;
        rest.assign(body.substr(prefix.size()));
        q().nodes.erase(it);
        return true;
    }
    return false;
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
    q().channel = handle;
    if (set && q().set) std::memcpy(q().set, set, kSetSize * sizeof(int));
    // A new channel may find its messages already queued.
    if (!q().nodes.empty()) ZelmSigusr1Caught = 1;
    return 1;
}

int queue_get_outband(int** copy) {
    std::free(*copy);
    *copy = new_set();
    if (!*copy) return 0;
    if (q().set) std::memcpy(*copy, q().set, kSetSize * sizeof(int));
    return q().channel;
}

int queue_reset_outband() {
    q().channel = -1;
    if (q().set) std::memset(q().set, 0, kSetSize * sizeof(int));
    return 1;
}

int queue_outband_on() {
    return q().channel > -1 ? 1 : 0;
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
    for (auto it = q().nodes.begin(); it != q().nodes.end(); ++it) {
        if (it->processed) {
            q().nodes.erase(it);
            return 1;
        }
    }
    return 0;
}

int queue_flush_queue() {
    for (const auto& n : q().nodes)
        if (n.category == ZELM_SRVR_ERR) zelm::messaging::peer_end_dispatched(n.source);
    q().nodes.clear();
    q().taken = zelm::state::QueuedMessage{};
    return 1;
}

int queue_deinit() {
    zelm::messaging::queue_flush_queue();
    std::free(q().set);
    q().set = nullptr;
    return 1;
}

} // namespace zelm::messaging
