// Packet helpers for the benchmarks that speak to the daemon with raw bytes.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "wire/packet.h"

namespace bench {

// The address a process of this host gets: "pid@host".
inline std::string own_address() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return std::to_string(static_cast<unsigned long>(::getpid())) + "@" + host;
}

// One packet's bytes.
inline std::string packet(std::string_view dest, std::string_view src, std::string_view cat,
                          std::string_view body = {}) {
    std::string out;
    zelm::wire::append_packet(out, dest, src, cat, body);
    return out;
}

} // namespace bench
