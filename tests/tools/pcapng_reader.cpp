// A small pcapng reader for the tests (pcapng_reader.h).
#include "pcapng_reader.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace zelm::tools_test {

// Reads the whole file as bytes; when the file cannot be opened nothing is copied and the string
// is empty, which read_pcapng then refuses because it saw no interface block.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<Pcap> read_pcapng(const std::string& path) {
    std::string data = read_file(path);
    // Reads four bytes in host byte order, so a file written in the opposite byte order fails the
    // section magic check below.
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, data.data() + at, 4);
        return v;
    };
    Pcap pcap;
    size_t at = 0;
    bool section = false, interface = false;
    // Twelve bytes is the smallest block: type, total length and the copy of the length that ends
    // every block; fewer bytes left over make the check after the loop fail.
    while (at + 12 <= data.size()) {
        uint32_t type = u32(at), length = u32(at + 4);
        // Each block's total length must be a multiple of 4, must fit in the file and must be
        // repeated in its last four bytes.
        if (length < 12 || length % 4 || at + length > data.size() ||
            u32(at + length - 4) != length)
            return std::nullopt;
        if (type == 0x0A0D0D0A) {
            if (section || u32(at + 8) != 0x1A2B3C4D) return std::nullopt;
            section = true;
        } else if (type == 1) {
            if (!section || interface) return std::nullopt;
            interface = true;
            uint16_t link;
            std::memcpy(&link, data.data() + at + 8, 2);
            pcap.link_type = link;
        } else if (type == 6) {
            // Only interface 0 exists, since a second interface block is refused above.
            if (!interface || u32(at + 8) != 0) return std::nullopt;
            PcapPacket p;
            // The timestamp is stored as its high word, then its low word.
            p.microseconds = uint64_t{u32(at + 12)} << 32 | u32(at + 16);
            uint32_t captured = u32(at + 20);
            p.original_length = u32(at + 24);
            // The captured bytes may be followed by padding: 5 captured bytes need 28+5+4=37,
            // which fits a block of length 40.
            if (28 + captured + 4 > length) return std::nullopt;
            p.bytes = data.substr(at + 28, captured);
            pcap.packets.push_back(std::move(p));
        }
        at += length;
    }
    // Blocks of any other type are skipped.
    if (at != data.size() || !interface) return std::nullopt;
    return pcap;
}

} // namespace zelm::tools_test
