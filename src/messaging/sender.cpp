// Sending packets: one packet built into a reused buffer and written under
// the send lock, DATA records of a stream packed into few packets, and the
// application-level send to a peer with its acknowledgement wait.
//
// The library lock guards the send buffers and the packer (callers hold
// it); the wire lock is held for the writing of each whole packet only, so
// the stderr thread, which takes no library lock, never splits a packet.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "messaging/messaging.h"
#include "messaging/outband_wait.h"
#include "platform/platform.h"
#include "state/state.h"
#include "wire/category.h"
#include "wire/packet.h"

#include "messaging/sender.h"

#include "messaging/debug_console.h"

namespace zelm::messaging {

using state::fail;
using state::lib;

namespace {

constexpr size_t kSignalPacketSize = 5808;
constexpr size_t kPackFloor = 32768;
constexpr size_t kRecordAlone = 16384; // records from this size are not packed
constexpr size_t kMaxPendingDestination = 1023;

// Send buffer: grows with 5800 bytes to spare, never shrinks. One per
// thread, as the stderr thread sends too.
thread_local std::vector<char> g_send_buffer;
std::atomic<int> g_trace_counter{1};

// Kept with the library's state (state.h).
state::PackedRecords& pack() {
    return lib().packed;
}

size_t padded(size_t size) {
    return (size + 3) & ~size_t{3};
}

void trace_sent(const char* bytes, size_t size) {
    if (!zelm::channel::ipc_debug()) return;
    std::fprintf(stderr, ">>> stdout ---> %d [%.*s]\n", g_trace_counter++,
                 static_cast<int>(strnlen(bytes, size)), bytes);
    std::fflush(stderr);
}

// Writes the whole packet, gathered from its pieces, to the channel under
// the wire lock, so that two packets never interleave.
bool write_whole(zelm::platform::WritePart* parts, int count) {
    std::lock_guard lock(lib().wire_lock);
    while (count > 0) {
        size_t wrote = 0;
        if (!zelm::channel::write_channel_v(zelm::channel::out_fd(), parts, count, &wrote) ||
            wrote == 0)
            return false;
        for (; count > 0 && wrote >= parts->size; ++parts, --count)
            wrote -= parts->size;
        if (count > 0) {
            parts->data = static_cast<const char*>(parts->data) + wrote;
            parts->size -= wrote;
        }
    }
    return true;
}

int write_locked(zelm::platform::WritePart* parts, int count) {
    const char* first = static_cast<const char*>(parts[0].data);
    size_t first_size = parts[0].size;
    if (!write_whole(parts, count)) {
        // A channel whose reader has gone means the daemon is gone: every
        // later call then fails at once instead of writing again.
        return fail(zelm::platform::last_error() == zelm::platform::Error::closed
                        ? ZELM_E_DAEMON_GONE
                        : ZELM_E_WRITE);
    }
    trace_sent(first, first_size);
    return 1;
}

int write_locked(const char* bytes, size_t size) {
    zelm::platform::WritePart whole{bytes, size};
    return write_locked(&whole, 1);
}

// Checks the category and the size; the packet's size, or 0 with the error.
size_t checked_size(const char* dest, const char* src, int category, const char* body, int& length,
                    std::string_view& word) {
    word = wire::category_word(category);
    if (word.empty()) return fail(ZELM_E_CATEGORY);
    if (!body || length < 0) length = 0;
    size_t size = wire::packet_size(std::strlen(dest ? dest : ""), std::strlen(src ? src : ""),
                                    word.size(), static_cast<size_t>(length));
    if (size >= wire::kPacketLimit) return fail(ZELM_E_TOO_LONG);
    return size;
}

size_t build(char* out, size_t cap, const char* dest, const char* src, std::string_view word,
             const char* body, int length) {
    return wire::write_packet(out, cap, dest ? dest : "", src ? src : "", word,
                              std::string_view(body ? body : "", static_cast<size_t>(length)));
}

int body_length(const char* body, int length) {
    return length == 0 && body ? static_cast<int>(std::strlen(body)) : length;
}

// The head of a DATA packet of `size` bytes in all, up to its records:
// "%06zu<dest> <own address> DATA ". Its length.
constexpr size_t kDataHeadSize = 64 + 256 + 1024;
int data_head(char* out, size_t cap, size_t size, std::string_view dest) {
    return std::snprintf(out, cap, "%06zu%.*s %s DATA ", size - wire::kLengthDigits,
                         static_cast<int>(dest.size()), dest.data(), lib().own_address);
}

int flush_pack() {
    state::PackedRecords& p = pack();
    if (p.used == 0 || p.buf.empty()) return 1;
    size_t size = padded(p.used);
    std::memset(p.buf.data() + p.used, 0, size - p.used);
    char header[kDataHeadSize];
    int n = data_head(header, sizeof header, size, p.dest);
    std::memcpy(p.buf.data(), header, static_cast<size_t>(n));
    if (!write_locked(p.buf.data(), size)) return 0;
    p.used = 0;
    p.buf[0] = '\0';
    p.dest.clear();
    return 1;
}

size_t header_room(std::string_view dest) {
    return wire::kLengthDigits + dest.size() + 1 + std::strlen(lib().own_address) + 1 + 4 + 1;
}

int begin_pack(std::string_view dest) {
    pack().dest.assign(dest);
    pack().used = header_room(pack().dest);
    return 1;
}

// A large record goes out in a packet of its own, straight from the
// caller's buffer (header, record, padding in one gathered write): copying
// it into the pack first would cost more than the packet's header.
int send_record_alone(std::string_view dest, const char* body, size_t r) {
    if (!flush_pack()) return 0;
    size_t used = header_room(dest) + wire::kRecordDigits + r;
    size_t size = padded(used);
    char header[kDataHeadSize + wire::kRecordDigits];
    int n = data_head(header, kDataHeadSize, size, dest);
    n += std::snprintf(header + n, sizeof header - static_cast<size_t>(n), "%06zu", r);
    static constexpr char kPadding[4] = {};
    zelm::platform::WritePart parts[] = {
        {header, static_cast<size_t>(n)}, {body, r}, {kPadding, size - used}};
    return write_locked(parts, 3);
}

// One DATA record of a stream. A record that cannot fit one packet, header
// and padding included, is refused before anything is flushed or written.
int pack_record(const char* dest, const char* body, int length) {
    length = body_length(body, length);
    if (length < 0) length = 0;
    size_t r = static_cast<size_t>(length);
    // Per record nothing is allocated or formatted with printf: streams of
    // small records spend most of their time here.
    std::string_view d(dest ? dest : "", strnlen(dest ? dest : "", kMaxPendingDestination));
    if (padded(header_room(d) + wire::kRecordDigits + r) >= wire::kPacketLimit)
        return fail(ZELM_E_TOO_LONG);
    if (r >= kRecordAlone) return send_record_alone(d, body, r);
    state::PackedRecords& p = pack();
    if (!p.pending() || p.dest != d) {
        if (!flush_pack()) return 0;
        begin_pack(d);
    }
    // The packet, with its padding, must stay under the limit. Only records
    // already gathered are flushed: a packet of nothing but its header would
    // reach the peer as an empty record that was never sent.
    bool gathered = p.used > header_room(d);
    if (gathered && !p.buf.empty() &&
        (padded(p.used + r + wire::kRecordDigits) >= wire::kPacketLimit ||
         p.used + r + wire::kRecordDigits >= p.buf.size())) {
        if (!flush_pack()) return 0;
        begin_pack(d);
    }
    if (p.buf.size() <= p.used + r + 7) {
        size_t want = std::max(p.used + r + 7 + 256, kPackFloor);
        p.buf.resize(want);
    }
    char* digits = p.buf.data() + p.used; // "%06zu": r is below the packet limit
    for (size_t i = wire::kRecordDigits, v = r; i-- > 0; v /= 10)
        digits[i] = static_cast<char>('0' + v % 10);
    if (r) std::memcpy(p.buf.data() + p.used + wire::kRecordDigits, body, r);
    p.used += wire::kRecordDigits + r;
    return 1;
}

// Reads and dispatches until the peer acknowledges what was just sent.
int wait_for_ack(int handle, int notify) {
    OutbandWait outband(handle, {ZELM_ACK, ZELM_NAK, ZELM_SRVR_ERR});
    if (!outband.ready()) return 0;
    ZelmEntry& e = ZelmMessage[handle];
    e.lastCategory = 0;
    read_until(
        [&e] {
            return category_in(e.lastCategory, {ZELM_ACK, ZELM_NAK, ZELM_SRVR_ERR});
        },
        notify);
    switch (e.lastCategory) {
    case ZELM_ACK:
        return 1;
    case ZELM_NAK:
        if (e.lastText && std::strcmp(e.lastText, "BUSY") == 0) {
            e.sendState = STREAM_IDLE;
            fail(ZELM_E_BUSY);
        }
        return 0;
    case ZELM_SRVR_ERR:
        return fail(ZELM_E_CLOSED);
    default:
        return 0; // the read failed; its error stands
    }
}

} // namespace

bool send_raw(const char* destination, const char* source, int category, std::string_view body) {
    std::string_view word = wire::category_word(category);
    thread_local std::string packet;
    packet.clear();
    if (word.empty() || !wire::append_packet(packet, destination, source, word, body)) return false;
    zelm::platform::WritePart whole{packet.data(), packet.size()};
    if (!write_whole(&whole, 1)) return false;
    trace_sent(packet.data(), packet.size());
    return true;
}

int send_init() {
    pack().used = 0;
    pack().dest.clear();
    return 1;
}

int send_packet(const char* destination, const char* source, int category, const char* body,
                int length) {
    if (category == ZELM_END) {
        if (!flush_pack()) return 0;
        pack().buf.assign(kPackFloor, '\0');
    }
    length = body_length(body, length);
    if (zelm::state::debug_on()) return 1;
    std::string_view word;
    size_t size = checked_size(destination, source, category, body, length, word);
    if (!size) return 0;
    if (g_send_buffer.size() <= size + 1) g_send_buffer.resize(size + 5801);
    build(g_send_buffer.data(), g_send_buffer.size(), destination, source, word, body, length);
    return write_locked(g_send_buffer.data(), size);
}

int send_packet_to_socket(const char* destination, const char* source, int category,
                          const char* body, int length, int socket) {
    length = body_length(body, length);
    std::string_view word;
    size_t size = checked_size(destination, source, category, body, length, word);
    if (!size) return 0;
    std::vector<char> packet(size + 1);
    build(packet.data(), packet.size(), destination, source, word, body, length);
    size_t done = 0;
    while (done < size) {
        unsigned wrote = 0;
        if (!zelm::channel::write_socket(socket, packet.data() + done,
                                         static_cast<unsigned>(size - done), &wrote) ||
            wrote == 0)
            return fail(ZELM_E_WRITE);
        done += wrote;
    }
    trace_sent(packet.data(), size);
    return 1;
}

int send_packet_signal(const char* destination, const char* source, int category, const char* body,
                       int length) {
    length = body_length(body, length);
    std::string_view word;
    size_t size = checked_size(destination, source, category, body, length, word);
    if (!size) return 0;
    char packet[kSignalPacketSize];
    if (size + 1 <= sizeof packet) {
        build(packet, sizeof packet, destination, source, word, body, length);
        return write_locked(packet, size);
    }
    // A long answer (a status text near its 5799 characters) does not fit
    // the fixed buffer; refusing it would leave the asker waiting for ever.
    // A buffer of its own still leaves the shared send buffer alone.
    std::vector<char> large(size + 1);
    build(large.data(), large.size(), destination, source, word, body, length);
    return write_locked(large.data(), size);
}

int send_to_daemon(int category, std::string_view text) {
    // An empty text is no body (a length of 0 would ask for its strlen).
    if (text.empty()) return send_packet("dro", lib().own_address, category, nullptr, 0);
    return send_packet("dro", lib().own_address, category, text.data(),
                       static_cast<int>(text.size()));
}

int send_to_entry(int handle, int category, const char* body, int length) {
    if (!zelm::state::valid_handle(handle) || ZelmMessage[handle].entryState != ENTRY_ACTIVE)
        return fail(ZELM_E_HANDLE);
    ZelmErrorNo = 0;
    ZelmEntry& e = ZelmMessage[handle];
    if (zelm::state::debug_on())
        return zelm::messaging::debug_send_message(handle, category, body, e.sendState);
    if (category == ZELM_DATA && e.sendState == STREAM_DATA) {
        return pack_record(e.address, body, length);
    }
    if (!send_packet(e.address, e.fromAddress, category, body, length)) return 0;
    switch (category) {
    case ZELM_KILL: {
        e.lastCategory = 0;
        {
            OutbandWait outband(handle);
            read_until(
                [&e] { return e.lastCategory == ZELM_SRVR_ERR || e.lastCategory == ZELM_NAK; }, 0);
        }
        // Refused: the peer lives on and stays in the table.
        if (e.lastCategory == ZELM_NAK) return fail(ZELM_E_KILL);
        e.sendState = e.recvState = STREAM_CLOSED;
        e.entryState = ENTRY_FREE;
        return 1;
    }
    case ZELM_INTR:
    case ZELM_DATA:
    case ZELM_ENABLE:
    case ZELM_DISABLE:
        return 1;
    case ZELM_DONE:
    case ZELM_ERROR:
        set_own_status(ZELM_STATUS_IDLE);
        return 1;
    case ZELM_CMD:
        return wait_for_ack(handle, 1);
    case ZELM_BEGIN:
        e.sendState = STREAM_DATA;
        return wait_for_ack(handle, 1);
    case ZELM_END:
        e.sendState = STREAM_IDLE;
        return wait_for_ack(handle, 1);
    case ZELM_SRVR_ERR:
        e.sendState = e.recvState = STREAM_CLOSED;
        return wait_for_ack(handle, 0);
    default:
        return 0;
    }
}

} // namespace zelm::messaging
