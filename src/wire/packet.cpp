// Packet bytes: building, splitting and framing. See packet.h for the layout.
#include "wire/packet.h"

#include <cstdio>
#include <cstring>

namespace zelm::wire {
namespace {

// The bytes that reach the next multiple of four: a total of 13 gives 3, and 16 gives 0.
size_t padding_for(size_t total) {
    return (4 - total % 4) % 4;
}

// Writes exactly six decimal digits, zero-padded; for example, 42 becomes "000042". Values stay
// below 999999 because packets stay below kPacketLimit.
void put_digits(char* at, size_t value) {
    for (int i = static_cast<int>(kLengthDigits) - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Header word: non-empty, no space or NUL inside.
size_t word_end(std::string_view s, size_t from) {
    // The scan stops at a space, a NUL or the end; callers reject an empty word by comparing the
    // result with from.
    size_t i = from;
    while (i < s.size() && s[i] != ' ' && s[i] != '\0')
        ++i;
    return i;
}

} // namespace

// The added 2 is the spaces after destination and source, and a body brings its own leading space.
// Example: "a", "b", "CMD" with no body gives 6 + 1 + 1 + 3 + 2 = 13, padded to 16.
size_t packet_size(size_t dest_len, size_t src_len, size_t category_len, size_t body_len) {
    size_t unpadded = kLengthDigits + dest_len + src_len + category_len + 2;
    if (body_len > 0) unpadded += 1 + body_len;
    return unpadded + padding_for(unpadded);
}

size_t write_packet(char* buf, size_t cap, std::string_view dest, std::string_view src,
                    std::string_view category, std::string_view body) {
    size_t size = packet_size(dest.size(), src.size(), category.size(), body.size());
    // Both limits are checked before any byte is written, so a refusal leaves buf untouched.
    if (size >= kPacketLimit || size > cap) return 0;
    char* p = buf;
    // The length field counts everything after it, padding included. The 16-byte packet above
    // writes "000010".
    put_digits(p, size - kLengthDigits);
    p += kLengthDigits;
    std::memcpy(p, dest.data(), dest.size());
    p += dest.size();
    *p++ = ' ';
    std::memcpy(p, src.data(), src.size());
    p += src.size();
    *p++ = ' ';
    std::memcpy(p, category.data(), category.size());
    p += category.size();
    if (!body.empty()) {
        *p++ = ' ';
        std::memcpy(p, body.data(), body.size());
        p += body.size();
    }
    // Fills the padding after the last part with NUL bytes.
    std::memset(p, 0, static_cast<size_t>(buf + size - p));
    return size;
}

bool append_packet(std::string& out, std::string_view dest, std::string_view src,
                   std::string_view category, std::string_view body) {
    size_t size = packet_size(dest.size(), src.size(), category.size(), body.size());
    // The limit is checked before out grows, so a refusal leaves out as it was. The write cannot
    // fail, because its cap equals the computed size.
    if (size >= kPacketLimit) return false;
    size_t at = out.size();
    out.resize(at + size);
    write_packet(out.data() + at, size, dest, src, category, body);
    return true;
}

// Destination and source must each end at a space that has more bytes after it. The category may
// end at a space, a NUL or the end of the payload.
bool split_packet(std::string_view payload, PacketView& out) {
    size_t d_end = word_end(payload, 0);
    if (d_end == 0 || d_end >= payload.size() || payload[d_end] != ' ') return false;
    size_t s_end = word_end(payload, d_end + 1);
    if (s_end == d_end + 1 || s_end >= payload.size() || payload[s_end] != ' ') return false;
    size_t c_end = word_end(payload, s_end + 1);
    if (c_end == s_end + 1) return false;

    out.dest = payload.substr(0, d_end);
    out.src = payload.substr(d_end + 1, s_end - d_end - 1);
    out.category = payload.substr(s_end + 1, c_end - s_end - 1);

    // H = D + S + C + 2; the body starts one byte after it.
    long rest = static_cast<long>(payload.size()) - static_cast<long>(c_end);
    // rest is 0 only when the category runs to the payload's end. Example: payload "a b CMD hi"
    // (10 bytes) gives c_end 7, so the body starts at byte 8 and is "hi" with length 2.
    if (rest < 1) {
        out.body = nullptr;
        out.body_len = static_cast<int>(rest);
    } else {
        out.body = payload.data() + c_end + 1;
        out.body_len = static_cast<int>(rest - 1);
    }
    return true;
}

// Reads only the first six characters, so more bytes may follow. The largest value is 999999.
long parse_length(std::string_view digits) {
    if (digits.size() < kLengthDigits) return -1;
    long value = 0;
    for (size_t i = 0; i < kLengthDigits; ++i) {
        char c = digits[i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Example: 12 buffered bytes starting "000010" give need_more with size 16, which tells the caller
// how many bytes it is waiting for.
Frame next_frame(std::string_view buffered) {
    if (buffered.size() < kLengthDigits) return {FrameStatus::need_more, 0};
    long length = parse_length(buffered);
    if (length < 0) return {FrameStatus::bad_length, 0};
    size_t size = kLengthDigits + static_cast<size_t>(length);
    // too_long is reported as soon as the six digits arrive, so the body never has to be buffered.
    if (size >= kPacketLimit) return {FrameStatus::too_long, size};
    if (buffered.size() < size) return {FrameStatus::need_more, size};
    return {FrameStatus::complete, size};
}

// The record's prefix has the same six-digit form: "abc" is appended as "000003abc".
void append_record(std::string& body, std::string_view record) {
    char digits[kRecordDigits];
    put_digits(digits, record.size());
    body.append(digits, kRecordDigits);
    body.append(record);
}

} // namespace zelm::wire
