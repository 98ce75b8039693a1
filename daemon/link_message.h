// One message on the cluster link: a small binary header, then the bytes it
// carries unchanged.
//
//   magic "ZL\2", kind (1), link sequence number (8), sender's instance (8),
//   CRC-32C (4), host name length (1), host name, body
//
// The CRC covers every other byte of the message. NATS carries a message
// whole or not at all, but the client that parses it may not: when cnats
// runs on our event loop it keeps its parser across a reconnect, so a
// message cut by a server's death is completed with the first bytes the
// next server sends. The check turns such a message into a lost one (the
// sequence numbers then report the loss) instead of damaged packets handed
// on as if whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelm::daemon::link {

// CRC-32C (Castagnoli) of `size` bytes, continuing from `crc` (0 to start).
uint32_t crc32c(uint32_t crc, const void* data, size_t size);

void put64(std::string& out, uint64_t v);
uint64_t get64(const char* p);

// The header's size for a sender of that name.
size_t header_size(std::string_view host);

// Appends a header; `seal` then fills in the number and the CRC once the
// body is complete.
void start(std::string& msg, uint8_t kind, uint64_t instance, std::string_view host);
void seal(std::string& msg, uint64_t seq);

struct Message {
    uint8_t kind = 0;
    uint64_t seq = 0;
    uint64_t instance = 0;
    std::string_view host;
    std::string_view body;
};

enum class Check { ok, foreign, damaged };

// Splits `bytes`: foreign when it is not a link message at all (another
// magic, too short), damaged when its CRC does not match.
Check open(std::string_view bytes, Message& out);

} // namespace zelm::daemon::link
