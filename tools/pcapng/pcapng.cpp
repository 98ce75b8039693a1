// pcapng block encoding (see pcapng.h).
#include "pcapng.h"

#include <time.h>

#include <cstring>

namespace zelm::pcapng {
namespace {

// Builds pcapng blocks as byte strings, with put32 and put16 appending every field in host byte
// order, which the section header's 0x1A2B3C4D magic makes known to readers. file_header must come
// first: a Section Header Block (version 1.0, section length all ones), then one Interface
// Description Block of kLinkTypeUser0 with snap length 0. packet_block then yields one Enhanced
// Packet Block per packet on interface 0. Each block ends by repeating its total length.
void put32(std::string& out, uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), 4);
}
void put16(std::string& out, uint16_t v) {
    out.append(reinterpret_cast<const char*>(&v), 2);
}

} // namespace

std::string file_header() {
    std::string out;
    // Section Header Block: no options, section length unknown.
    put32(out, 0x0A0D0D0A);
    put32(out, 28);
    put32(out, 0x1A2B3C4D);
    put16(out, 1);
    put16(out, 0);
    put32(out, 0xFFFFFFFF);
    put32(out, 0xFFFFFFFF);
    put32(out, 28);
    // Interface Description Block: USER0, no snap length limit.
    put32(out, 1);
    put32(out, 20);
    put16(out, kLinkTypeUser0);
    put16(out, 0);
    put32(out, 0);
    put32(out, 20);
    return out;
}

std::string packet_block(std::string_view bytes, uint64_t ns, size_t original_length) {
    // Rounds up to four: 22 bytes become 24, so total is 32 + 24 = 56, that is seven header words,
    // the data and the trailing length.
    size_t padded = (bytes.size() + 3) & ~size_t{3};
    auto total = static_cast<uint32_t>(32 + padded);
    // Microseconds, the interface's default resolution, written as high then low 32-bit halves.
    uint64_t us = ns / 1000;
    std::string out;
    out.reserve(total);
    put32(out, 6);
    put32(out, total);
    put32(out, 0); // interface 0
    put32(out, static_cast<uint32_t>(us >> 32));
    put32(out, static_cast<uint32_t>(us));
    put32(out, static_cast<uint32_t>(bytes.size()));
    put32(out,
          static_cast<uint32_t>(original_length > bytes.size() ? original_length : bytes.size()));
    out.append(bytes);
    out.append(padded - bytes.size(), '\0');
    put32(out, total);
    return out;
}

uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace zelm::pcapng
