// The received stream (ZelmInStreamData): packed DATA bodies of the one
// stream being received are appended here and cut into records again when
// the application reads them. Records are "%06d" lengths and bytes; up to
// three NUL bytes of packet padding may sit between two packets' records.
#include "messaging/stream_buffer.h"

#include "messaging/debug_console.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "messaging/messaging.h"
#include "messaging/outband_wait.h"
#include "messaging/reader.h"
#include "state/handles.h"
#include "state/state.h"
#include "support/kbl.h"
#include "wire/packet.h"

using zelm::state::fail;

namespace {

constexpr size_t kStreamFloor = 32768;
constexpr size_t kSourceSize = 255;

// The packet being dispatched on this thread, if its reader lent it.
thread_local std::vector<char>* t_lent = nullptr;

// Kept with the library's state (state.h).
zelm::state::ReceivedStream& in() {
    return zelm::state::lib().in_stream;
}

struct Peek {
    bool ok;
    int skipped; // padding bytes before the digits
    int length;  // -1: nothing to hand out
};

// Where the next record is, without taking it.
Peek peek_record() {
    zelm::state::ReceivedStream& s = in();
    if (s.unread <= 6) return {true, 0, -1};
    const char* p = s.buffer.data() + s.offset;
    int skipped = 0;
    while (skipped < 3 && p[skipped] == '\0')
        ++skipped;
    if (p[skipped] == '\0') return {false, skipped, 0};
    if (s.unread - skipped < 6) return {false, skipped, 0};
    long r = zelm::wire::parse_length(std::string_view(p + skipped, 6));
    // Digits that do not describe a record inside the buffer are a broken
    // stream, not a length to trust.
    if (r < 0 || r > s.unread - skipped - 6) return {false, skipped, 0};
    return {true, skipped, static_cast<int>(r)};
}

// The END text into `buffer` of `size` bytes (-1: the caller vouches for
// the room), cut to fit; its length.
int copy_end_text(char* buffer, int size) {
    const char* text = in().end_text;
    size_t n = text ? std::strlen(text) : 0;
    if (size > 0) n = std::min(n, static_cast<size_t>(size) - 1);
    if (size == 0) return 0;
    if (n) std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

int take_record(char* out, int* length) {
    zelm::state::ReceivedStream& s = in();
    Peek pk = peek_record();
    if (pk.length < 0) {
        s.unread = s.offset = 0;
        *length = 0;
        if (out) out[0] = '\0';
        return 1;
    }
    if (!pk.ok) return fail(ZELM_E_READ_PACKET);
    const char* rec = s.buffer.data() + s.offset + pk.skipped + 6;
    if (out) {
        std::memcpy(out, rec, static_cast<size_t>(pk.length));
        out[pk.length] = '\0';
    }
    *length = pk.length;
    int used = pk.skipped + 6 + pk.length;
    s.offset += used;
    s.unread -= used;
    if (s.unread < 6) s.unread = s.offset = 0;
    return 1;
}

bool source_matches(int handle) {
    const ZelmEntry& e = ZelmMessage[handle];
    return e.address && !in().source.empty() && in().source == e.address;
}

} // namespace

namespace zelm::messaging {

void stream_reset() {
    in().source.clear();
    std::vector<char>().swap(in().buffer);
    in().unread = in().offset = 0;
    std::free(in().end_text);
    in().end_text = nullptr;
}

void stream_claim(const char* source) {
    stream_reset();
    in().source.assign(source ? source : "", strnlen(source ? source : "", kSourceSize));
}

PacketLoan::PacketLoan(std::vector<char>& packet) : previous_(t_lent) {
    t_lent = &packet;
}

PacketLoan::~PacketLoan() {
    t_lent = previous_;
}

bool stream_append(const char* source, const char* body, int length) {
    zelm::state::ReceivedStream& s = in();
    s.source.assign(source ? source : "", strnlen(source ? source : "", kSourceSize));
    if (length <= 0 || !body) return true;
    // Nothing unread: the packet's own buffer becomes the stream's, and a
    // large record is not copied once more on its way to the caller.
    if (s.unread == 0 && t_lent && body >= t_lent->data() &&
        body + length <= t_lent->data() + t_lent->size()) {
        size_t offset = static_cast<size_t>(body - t_lent->data());
        s.buffer.swap(*t_lent);
        t_lent = nullptr; // it is the stream's now
        s.offset = static_cast<int>(offset);
        s.unread = length;
        return true;
    }
    if (s.offset != 0 && s.unread != 0) {
        std::memmove(s.buffer.data(), s.buffer.data() + s.offset, static_cast<size_t>(s.unread));
    }
    s.offset = 0;
    size_t need = static_cast<size_t>(s.unread) + static_cast<size_t>(length);
    if (s.buffer.size() <= need) s.buffer.resize(std::max(need + 256, kStreamFloor));
    std::memcpy(s.buffer.data() + s.unread, body, static_cast<size_t>(length));
    s.unread += length;
    return true;
}

bool stream_set_end_text(const char* text) {
    std::free(in().end_text);
    in().end_text = nullptr;
    if (!text) return true;
    in().end_text = static_cast<char*>(kbl_malloc(std::strlen(text) + 1));
    if (!in().end_text) return false;
    std::strcpy(in().end_text, text);
    return true;
}

} // namespace zelm::messaging

namespace zelm::messaging {

int recv_init(void) {
    zelm::messaging::stream_reset();
    return 1;
}

int recv_read_data(int handle, int* category, char* buffer, int size, int* length) {
    if (!zelm::state::check_handle(handle)) return 0;
    if (zelm::state::debug_on())
        return zelm::messaging::debug_read_data(handle, category, buffer, size, length);
    if (!source_matches(handle)) return fail(ZELM_E_STREAM_SOURCE);
    ZelmEntry& e = ZelmMessage[handle];
    bool at_end = false;
    bool failed = false;
    std::optional<zelm::messaging::OutbandWait> outband;
    if (in().unread == 0) outband.emplace(handle);
    while (in().unread == 0) {
        e.lastCategory = 0;
        int ok = zelm::messaging::read_and_dispatch_one(1);
        if (!ok) {
            failed = true;
            break;
        }
        if (e.lastCategory == ZELM_END) {
            at_end = true;
            break;
        }
        if (e.lastCategory == ZELM_SRVR_ERR) {
            *category = ZELM_SRVR_ERR;
            failed = true;
            break;
        }
    }
    if (at_end) {
        *category = ZELM_END;
        // With a size the END text is cut to it: the stream has ended
        // either way, and nothing is left to take again.
        *length = copy_end_text(buffer, size);
        zelm::messaging::stream_reset();
    }
    outband.reset();
    if (at_end || failed) return at_end ? 1 : 0;
    Peek pk = peek_record();
    if (!pk.ok) return fail(ZELM_E_READ_PACKET);
    if (size >= 0 && pk.length >= size) return fail(ZELM_E_TOO_LONG);
    *category = ZELM_DATA;
    return take_record(buffer, length);
}

int recv_read_buffered(int handle, int* category, char* buffer, int size, int* length) {
    if (!zelm::state::check_handle(handle)) return 0;
    if (zelm::state::debug_on())
        return zelm::messaging::debug_read_data(handle, category, buffer, size, length);
    if (!source_matches(handle)) return fail(ZELM_E_STREAM_SOURCE);
    *category = ZELM_DATA;
    Peek pk = peek_record();
    if (size >= 0 && pk.ok && pk.length >= size) return fail(ZELM_E_TOO_LONG);
    if (!take_record(buffer, length)) return 0;
    if (in().unread != 0 || *length != 0) return 1;
    *category = ZELM_END;
    if (in().end_text) {
        copy_end_text(buffer, size);
        *length = ZelmMessage[handle].lastTextLen;
    } else {
        *length = 0;
    }
    zelm::messaging::stream_reset();
    return 1;
}

} // namespace zelm::messaging
