// The packet: six ASCII digits with the length L of what follows, then
// "destination source category[ body]" and 0-3 NUL bytes that make the whole
// packet a multiple of four bytes long. A whole packet is always smaller than
// kPacketLimit bytes; a larger one is never built and never accepted.
//
// This file only builds and splits bytes. It owns no descriptors and keeps no
// state, so the library's reader, its sender and the daemon's incremental
// framer all share it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelm::wire {

inline constexpr size_t kLengthDigits = 6;
inline constexpr size_t kPacketLimit = 999488; // 0xF4040: every packet is smaller
inline constexpr size_t kRecordDigits = 6;     // length prefix of a packed DATA record

// Whole size (6 + L) of a packet with these part lengths, padding included.
// A body of length 0 is no body.
size_t packet_size(size_t dest_len, size_t src_len, size_t category_len, size_t body_len);

// Appends one packet's bytes to `out`. Returns false and leaves `out` as it
// was when the packet would reach kPacketLimit.
bool append_packet(std::string& out, std::string_view dest, std::string_view src,
                   std::string_view category, std::string_view body);

// Writes one packet into `buf`; returns its size, or 0 when it does not fit
// `cap` or would reach kPacketLimit.
size_t write_packet(char* buf, size_t cap, std::string_view dest, std::string_view src,
                    std::string_view category, std::string_view body);

// A packet split by the reading rule. Views point into the caller's bytes.
struct PacketView {
    std::string_view dest;
    std::string_view src;
    std::string_view category;
    // Body bytes (padding included) or null when L - H < 1. body_len is then
    // L - H, which is 0 for a packet without padding.
    const char* body = nullptr;
    int body_len = 0;
};

// Splits the L bytes that follow the six digits. Each of the three header
// words is non-empty and ended by one space; the category may also end at a
// NUL or at the end. Returns false when there are not three such words.
bool split_packet(std::string_view payload, PacketView& out);

// The value of the six length digits, or -1 when one of them is not a digit.
long parse_length(std::string_view digits);

// Incremental framing over buffered bytes that begin at a packet boundary.
enum class FrameStatus {
    need_more,  // fewer bytes than the length field or the packet needs
    complete,   // `size` bytes form one whole packet
    bad_length, // the six length characters are not all digits
    too_long,   // 6 + L reaches kPacketLimit; `size` holds 6 + L
};
struct Frame {
    FrameStatus status;
    size_t size = 0;
};
Frame next_frame(std::string_view buffered);

// Appends a packed DATA record: six digits with its length, then its bytes.
void append_record(std::string& body, std::string_view record);

} // namespace zelm::wire
