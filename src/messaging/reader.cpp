// Reading packets on the main thread: one packet from the input pipe (or,
// while KILL or INTR is handled for the held main thread, from the daemon
// channel itself), split in place into the message record, and passed by
// lane to the dispatcher: the normal lane takes queued messages first; the
// out-of-band lane lets only the awaited peer through and queues the rest.
//
// Packet buffers are reused per nesting depth: a callback run by a dispatch
// may read further packets while the outer packet's texts are still in use.
#include "messaging/reader.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "channel/channel.h"
#include "messaging/daemon_requests.h"
#include "messaging/debug_console.h"
#include "messaging/dispatch.h"
#include "messaging/inbox.h"
#include "messaging/messaging.h"
#include "messaging/peers.h"
#include "messaging/queue.h"
#include "platform/platform.h"
#include "state/library_lock.h"
#include "state/state.h"
#include "wire/category.h"
#include "wire/packet.h"

using zelm::state::fail;
namespace wire = zelm::wire;
namespace platform = zelm::platform;

namespace {

thread_local std::vector<std::unique_ptr<std::vector<char>>> t_buffers;
thread_local size_t t_depth = 0;

// The packet buffer for the current nesting depth.
struct PacketSlot {
    std::vector<char>& buf;
    PacketSlot() : buf(acquire()) {}
    ~PacketSlot() { --t_depth; }
    static std::vector<char>& acquire() {
        if (t_buffers.size() <= t_depth) t_buffers.push_back(std::make_unique<std::vector<char>>());
        return *t_buffers[t_depth++];
    }
};

// The next packet: from the inbox, or straight from the channel on a thread
// that reads it itself. The library lock is given up while the inbox is
// empty, so the input thread can handle KILL and INTR meanwhile. 1 read,
// 0 the channel's end.
int next_packet(std::vector<char>& buf) {
    if (auto direct = zelm::messaging::direct_source()) return direct(buf) ? 1 : 0;
    auto& inbox = zelm::messaging::inbox();
    for (;;) {
        if (inbox.try_pop(buf)) return 1;
        auto reader = zelm::messaging::waiting_reader();
        int got = reader ? reader(buf) : -1;
        if (got == 1) return 1;
        if (got < 0) break;
    }
    zelm::state::LibraryUnlocked waiting;
    return inbox.pop(buf) ? 1 : 0;
}

// One whole packet into `buf` (six digits, L bytes, NUL). L, or -1 with
// the error set. The end of the input means the daemon is gone.
long read_packet(std::vector<char>& buf) {
    bool debug = zelm::channel::ipc_debug();
    if (debug) {
        std::fprintf(stderr, "(1) ReadFile(1)...\n");
        std::fflush(stderr);
    }
    if (!next_packet(buf)) return fail(ZELM_E_DAEMON_GONE) - 1;
    // A typed line has blanks where a packet's length stands.
    if (zelm::state::debug_on() && buf.size() > wire::kLengthDigits && buf[0] == ' ') {
        ++recv_msgCount;
        return static_cast<long>(std::strlen(buf.data() + wire::kLengthDigits));
    }
    long length = wire::parse_length(std::string_view(buf.data(), wire::kLengthDigits));
    if (length < 0 || wire::kLengthDigits + static_cast<size_t>(length) >= wire::kPacketLimit)
        return fail(ZELM_E_READ_SIZE) - 1;
    if (debug) {
        std::fprintf(stderr, "<<< stdin <--- %d [%06ld%s]\n", recv_msgCount, length,
                     buf.data() + wire::kLengthDigits);
        std::fflush(stderr);
    }
    ++recv_msgCount;
    return length;
}

struct Message {
    char* dest = nullptr;
    char* src = nullptr;
    int category = 0;
    char* body = nullptr;
    int length = 0;
};

int split(char* text, int length, Message& m) {
    return zelm::messaging::parse_incoming(text, length, &m.dest, &m.src, &m.category, &m.body,
                                           &m.length);
}

int dispatch(const Message& m) {
    return zelm::messaging::parse_message(m.src, m.dest, m.body, m.category, m.length);
}

// The daemon's answers to the library's own requests (stored in the request
// table) and the daemon's end (SRVR_ERR from "dro") are never queued behind
// a wait on a peer: a request made inside that wait, such as naming an
// unknown peer, would otherwise never see its answer, and the wait would
// never learn that the daemon is gone.
bool answers_the_library(const Message& m) {
    return std::strcmp(m.src, "dro") == 0 &&
           (m.category == ZELM_SRVR_ERR ||
            zelm::messaging::requests::is_request_answer(m.category));
}

int take_queued(bool outband) {
    Message m;
    int got =
        outband ? zelm::messaging::queue_get_outband_msg(&m.src, &m.dest, &m.body, &m.category,
                                                         &m.length)
                : zelm::messaging::queue_get_msg(&m.src, &m.dest, &m.body, &m.category, &m.length);
    if (!got) return -1;
    return dispatch(m);
}

int read_and_dispatch(bool outband) {
    PacketSlot slot;
    long length = read_packet(slot.buf);
    if (length < 0) return 0;
    Message m;
    if (!split(slot.buf.data() + wire::kLengthDigits, static_cast<int>(length), m)) return 0;
    if (outband && !answers_the_library(m) &&
        !zelm::messaging::queue_is_outband_chan(m.src, m.category))
        return zelm::messaging::queue_put_msg(m.src, m.dest, m.body, m.category, m.length);
    zelm::messaging::PacketLoan loan(slot.buf);
    return dispatch(m);
}

} // namespace

namespace zelm::messaging {

int parse_packet(char* packet, int length, char** destination, char** source, int* category,
                 char** body, int* bodyLength) {
    wire::PacketView v;
    if (!packet || length < 0 ||
        !wire::split_packet(std::string_view(packet, static_cast<size_t>(length)), v)) {
        std::fprintf(stderr, "zelm_recv_parse_message: ZELM_E_PARSE\n");
        std::fprintf(stderr, "msgBuf=%.*s plen=%d\n", std::max(length, 0), packet ? packet : "",
                     length);
        std::fflush(stderr);
        return fail(ZELM_E_PARSE);
    }
    auto code = wire::category_code(v.category);
    if (!code) return fail(ZELM_E_CATEGORY);
    // Split in place: each word ends at the space behind it.
    packet[v.dest.size()] = '\0';
    packet[v.dest.size() + 1 + v.src.size()] = '\0';
    size_t cat_end = v.dest.size() + 1 + v.src.size() + 1 + v.category.size();
    if (cat_end < static_cast<size_t>(length)) packet[cat_end] = '\0';
    *destination = packet;
    *source = packet + v.dest.size() + 1;
    *category = *code;
    *body = const_cast<char*>(v.body);
    *bodyLength = v.body_len;
    return 1;
}

int parse_incoming(char* packet, int length, char** destination, char** source, int* category,
                   char** body, int* bodyLength) {
    if (zelm::state::debug_on())
        return zelm::messaging::debug_parse_line(packet, destination, source, category, body,
                                                 bodyLength);
    return zelm::messaging::parse_packet(packet, length, destination, source, category, body,
                                         bodyLength);
}

int read_and_dispatch_one(int) {
    // Messages are read by the thread that called zelm_init (and by the
    // input thread for the callbacks of KILL and INTR): a wait on another
    // thread would take the packets that the application's waits expect.
    if (!zelm::messaging::direct_source() && !zelm::state::on_init_thread())
        return fail(ZELM_E_CANT_SEND);
    int result;
    if (ZelmIntrSignal) {
        // No platform source of signal messages exists here.
        zelm::messaging::queue_get_signal_msg(nullptr, nullptr, nullptr, nullptr, nullptr);
        result = 1;
    } else if (zelm::messaging::queue_outband_on()) {
        result = take_queued(true);
        if (result < 0) result = read_and_dispatch(true);
    } else {
        result = zelm::messaging::queue_has_msg() ? take_queued(false) : -1;
        if (result < 0) result = read_and_dispatch(false);
    }
    return result;
}

int read_and_dispatch_from_socket(int, int socket) {
    PacketSlot slot;
    char digits[wire::kLengthDigits];
    unsigned got = 0;
    for (size_t done = 0; done < sizeof digits; done += got) {
        if (!zelm::channel::read_socket(socket, digits + done,
                                        static_cast<unsigned>(sizeof digits - done), &got) ||
            got == 0)
            return fail(ZELM_E_READ_SIZE);
    }
    long length = wire::parse_length(std::string_view(digits, sizeof digits));
    if (length < 0 || wire::kLengthDigits + static_cast<size_t>(length) >= wire::kPacketLimit)
        return fail(ZELM_E_READ_SIZE);
    slot.buf.resize(static_cast<size_t>(length) + 256);
    char* text = slot.buf.data();
    for (long done = 0; done < length; done += got) {
        if (!zelm::channel::read_socket(socket, text + done, static_cast<unsigned>(length - done),
                                        &got) ||
            got == 0)
            return fail(ZELM_E_READ_PACKET);
    }
    text[length] = '\0';
    Message m;
    if (!zelm::messaging::parse_packet(text, static_cast<int>(length), &m.dest, &m.src, &m.category,
                                       &m.body, &m.length))
        return 0;
    return dispatch(m);
}

int recv_find_entry(const char* address, int exact) {
    return zelm::messaging::find_entry(address, (exact == 0 && IfDetachProtocol == 0) ? 0 : 1);
}

} // namespace zelm::messaging
