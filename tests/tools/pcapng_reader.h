// Reads back the pcapng files that vldaemon --capture and zelmctl monitor
// --pcap write: one section, one interface, Enhanced Packet Blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelm::tools_test {

// One Enhanced Packet Block.
struct PcapPacket {
    uint64_t microseconds = 0;
    uint32_t original_length = 0;
    std::string bytes;
};
struct Pcap {
    uint16_t link_type = 0;
    std::vector<PcapPacket> packets;
};
// Reads a pcapng file of one section and one interface; nothing when it is
// not well formed.
std::optional<Pcap> read_pcapng(const std::string& path);

std::string read_file(const std::string& path);

} // namespace zelm::tools_test
