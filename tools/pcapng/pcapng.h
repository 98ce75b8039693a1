// pcapng blocks for captured ZELM packets, shared by vldaemon --capture and
// zelmctl monitor --pcap: a Section Header Block and one Interface
// Description Block of link type USER0 (147) open the file, then one
// Enhanced Packet Block per packet holding its bytes as on the wire.
//
// USER0 rather than WIRESHARK_UPPER_PDU: the file holds ZELM packets and
// nothing else, so a dissector registered for USER0 reads it without the
// exported-PDU tags, and other tools see plain user records. Blocks are in
// the host's byte order, which the section header's magic tells readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelm::pcapng {

inline constexpr uint16_t kLinkTypeUser0 = 147;

// The section header and the interface description.
std::string file_header();

// One packet: `bytes` as captured (`original_length`, when larger, is how long
// the packet was) taken at `ns` nanoseconds since the epoch. The interface
// has the default resolution, microseconds.
std::string packet_block(std::string_view bytes, uint64_t ns, size_t original_length = 0);

// Nanoseconds since the epoch, now.
uint64_t now_ns();

} // namespace zelm::pcapng
