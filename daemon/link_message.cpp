// The cluster link's message framing; see link_message.h.
#include "link_message.h"

#include <array>
#include <cstring>

namespace zelm::daemon::link {
namespace {

constexpr char kMagic[3] = {'Z', 'L', 2};
constexpr size_t kSeqAt = 4, kCrcAt = 20, kHostLenAt = 24;
constexpr size_t kFixed = 25; // magic, kind, seq, instance, CRC, host length

constexpr uint32_t kPoly = 0x82f63b78; // reflected Castagnoli polynomial

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? (c >> 1) ^ kPoly : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kTable = make_table();

uint32_t crc_bytes(uint32_t c, const unsigned char* p, size_t size) {
    for (size_t i = 0; i < size; ++i)
        c = kTable[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
// The stream's bytes all pass here twice (once per daemon): the CPU's own
// instruction keeps that to a small fraction of copying them.
__attribute__((target("sse4.2"))) uint32_t crc_sse42(uint32_t c, const unsigned char* p,
                                                     size_t size) {
    uint64_t c64 = c;
    for (; size >= 8; p += 8, size -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        c64 = __builtin_ia32_crc32di(c64, word);
    }
    c = static_cast<uint32_t>(c64);
    for (; size > 0; ++p, --size)
        c = __builtin_ia32_crc32qi(c, *p);
    return c;
}
bool have_sse42() {
    // Initialised here, not as a global: the CPU check may not be set up
    // yet while other globals are constructed.
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2"));
    return yes;
}
#endif

void put32(char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

// A big-endian number of sizeof(T) bytes.
template <typename T> T get_big_endian(const char* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<T>((v << 8) | static_cast<unsigned char>(p[i]));
    return v;
}

uint32_t get32(const char* p) {
    return get_big_endian<uint32_t>(p);
}

// Every byte but the CRC's own.
uint32_t crc_of(std::string_view msg) {
    uint32_t c = crc32c(0, msg.data(), kCrcAt);
    return crc32c(c, msg.data() + kHostLenAt, msg.size() - kHostLenAt);
}

} // namespace

uint32_t crc32c(uint32_t crc, const void* data, size_t size) {
    auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
    if (have_sse42()) return ~crc_sse42(~crc, p, size);
#endif
    return ~crc_bytes(~crc, p, size);
}

void put64(std::string& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

uint64_t get64(const char* p) {
    return get_big_endian<uint64_t>(p);
}

size_t header_size(std::string_view host) {
    return kFixed + host.size();
}

void start(std::string& msg, uint8_t kind, uint64_t instance, std::string_view host) {
    msg.append(kMagic, sizeof kMagic);
    msg.push_back(static_cast<char>(kind));
    put64(msg, 0);
    put64(msg, instance);
    msg.append(4, '\0');
    msg.push_back(static_cast<char>(host.size()));
    msg.append(host);
}

void seal(std::string& msg, uint64_t seq) {
    for (int i = 0; i < 8; ++i)
        msg[kSeqAt + i] = static_cast<char>((seq >> (56 - 8 * i)) & 0xff);
    put32(msg.data() + kCrcAt, crc_of(msg));
}

Check open(std::string_view bytes, Message& out) {
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return Check::foreign;
    if (bytes.size() < kFixed) return Check::damaged;
    size_t host_len = static_cast<unsigned char>(bytes[kHostLenAt]);
    if (bytes.size() < kFixed + host_len || crc_of(bytes) != get32(bytes.data() + kCrcAt))
        return Check::damaged;
    out.kind = static_cast<uint8_t>(bytes[3]);
    out.seq = get64(bytes.data() + kSeqAt);
    out.instance = get64(bytes.data() + 12);
    out.host = bytes.substr(kFixed, host_len);
    out.body = bytes.substr(kFixed + host_len);
    return Check::ok;
}

} // namespace zelm::daemon::link
