// Reading packets on the main thread: one packet from the input pipe (or,
// while KILL or INTR is handled for the held main thread, from the daemon
// channel itself), split in place into the message record, and passed by
// lane to the dispatcher: the normal lane takes queued messages first; the
// out-of-band lane lets only the awaited peer through and queues the rest.
//
// Packet buffers are reused per nesting depth: a callback run by a dispatch
// may read further packets while the outer packet's texts are still in use.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/library_lock.h"
#include "core/state.h"
#include "files/request_table.h"
#include "messaging/inbox.h"
#include "messaging/messaging.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "wire/category.h"
#include "wire/packet.h"

using zelm::core::fail;
namespace wire = zelm::wire;
namespace platform = zelm::platform;

extern "C" {
ZELM_API int recv_msgCount = 0;
}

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
    if (inbox.try_pop(buf)) return 1;
    zelm::core::LibraryUnlocked waiting;
    return inbox.pop(buf) ? 1 : 0;
}

// One whole packet into `buf` (six digits, L bytes, NUL). L, or -1 with
// the error set. The end of the input means the daemon is gone.
long read_packet(std::vector<char>& buf) {
    bool debug = zelm::runtime::ipc_debug();
    if (debug) {
        std::fprintf(stderr, "(1) ReadFile(1)...\n");
        std::fflush(stderr);
    }
    if (!next_packet(buf)) return fail(ZELM_E_DAEMON_GONE) - 1;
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
    return zelm_recv_parse_message(text, length, &m.dest, &m.src, &m.category, &m.body, &m.length);
}

int dispatch(const Message& m) {
    return zelm_parse_message(m.src, m.dest, m.body, m.category, m.length);
}

// The daemon's answers to the library's own requests (stored in the request
// table) and the daemon's end (SRVR_ERR from "dro") are never queued behind
// a wait on a peer: a request made inside that wait, such as naming an
// unknown peer, would otherwise never see its answer, and the wait would
// never learn that the daemon is gone.
bool answers_the_library(const Message& m) {
    return std::strcmp(m.src, "dro") == 0 &&
           (m.category == ZELM_SRVR_ERR || zelm::files::is_request_answer(m.category));
}

int take_queued(bool outband) {
    Message m;
    int got = outband ? zelm_queue_get_outband_msg(&m.src, &m.dest, &m.body, &m.category, &m.length)
                      : zelm_queue_get_msg(&m.src, &m.dest, &m.body, &m.category, &m.length);
    if (!got) return -1;
    return dispatch(m);
}

int read_and_dispatch(bool outband) {
    PacketSlot slot;
    long length = read_packet(slot.buf);
    if (length < 0) return 0;
    Message m;
    if (!split(slot.buf.data() + wire::kLengthDigits, static_cast<int>(length), m)) return 0;
    if (outband && !answers_the_library(m) && !zelm_queue_is_outband_chan(m.src, m.category))
        return zelm_queue_put_msg(m.src, m.dest, m.body, m.category, m.length);
    return dispatch(m);
}

} // namespace

extern "C" {

ZELM_API int zelm_recv_parse_message_dro(char* packet, int length, char** destination,
                                         char** source, int* category, char** body,
                                         int* bodyLength) {
    zelm::core::LibraryScope library;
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

ZELM_API int zelm_recv_parse_message(char* packet, int length, char** destination, char** source,
                                     int* category, char** body, int* bodyLength) {
    zelm::core::LibraryScope library;
    // The typed-line grammar of debug console mode is not in the library
    // yet; typed lines are packets without the length.
    return zelm_recv_parse_message_dro(packet, length, destination, source, category, body,
                                       bodyLength);
}

ZELM_API int zelm_recv_read_and_parse_message(int notify) {
    zelm::core::LibraryScope library;
    // Messages are read by the thread that called zelm_init (and by the
    // input thread for the callbacks of KILL and INTR): a wait on another
    // thread would take the packets that the application's waits expect.
    if (!zelm::messaging::direct_source() && !zelm::core::on_init_thread())
        return fail(ZELM_E_CANT_SEND);
    int result;
    if (ZelmIntrSignal) {
        // No platform source of signal messages exists here.
        zelm_queue_get_signal_msg(nullptr, nullptr, nullptr, nullptr, nullptr);
        result = 1;
    } else if (zelm_queue_outband_on()) {
        result = take_queued(true);
        if (result < 0) result = read_and_dispatch(true);
    } else {
        result = zelm_queue_has_msg() ? take_queued(false) : -1;
        if (result < 0) result = read_and_dispatch(false);
    }
    if (notify) zelm_post_stdin_msg();
    return result;
}

ZELM_API int zelm_recv_read_and_parse_message_dro(int, int socket) {
    zelm::core::LibraryScope library;
    PacketSlot slot;
    char digits[wire::kLengthDigits];
    unsigned got = 0;
    for (size_t done = 0; done < sizeof digits; done += got) {
        if (!read_file_win_dro(socket, digits + done, static_cast<unsigned>(sizeof digits - done),
                               &got) ||
            got == 0)
            return fail(ZELM_E_READ_SIZE);
    }
    long length = wire::parse_length(std::string_view(digits, sizeof digits));
    if (length < 0 || wire::kLengthDigits + static_cast<size_t>(length) >= wire::kPacketLimit)
        return fail(ZELM_E_READ_SIZE);
    slot.buf.resize(static_cast<size_t>(length) + 256);
    char* text = slot.buf.data();
    for (long done = 0; done < length; done += got) {
        if (!read_file_win_dro(socket, text + done, static_cast<unsigned>(length - done), &got) ||
            got == 0)
            return fail(ZELM_E_READ_PACKET);
    }
    text[length] = '\0';
    Message m;
    if (!zelm_recv_parse_message_dro(text, static_cast<int>(length), &m.dest, &m.src, &m.category,
                                     &m.body, &m.length))
        return 0;
    return dispatch(m);
}

ZELM_API int zelm_recv_find_entry_exact(const char* address, int exact) {
    zelm::core::LibraryScope library;
    return zelmP_find_entry_exact(address, (exact == 0 && IfDetachProtocol == 0) ? 0 : 1);
}

} // extern "C"
