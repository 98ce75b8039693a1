// The pieces of the port's access rules that hold no connection state: the
// daemon's token and its file, allowed networks, and address text.
//
// The token is a random secret (32 bytes from getrandom, as 64 hex digits)
// that the daemon writes at start to a file only its user can read. A
// process of another user, or on another host, proves with it that the
// daemon's user let it in. It is compared in constant time and never logged.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::daemon {

// 64 hex digits from getrandom; nothing when the kernel gives no randomness.
std::optional<std::string> make_token();

// Whether `given` equals `token`, in time that depends only on their lengths.
bool token_matches(std::string_view given, std::string_view token);

// The token file: created with O_EXCL and O_NOFOLLOW, mode 0600, removed
// when this object goes.
class TokenFile {
  public:
    TokenFile() = default;
    ~TokenFile();
    TokenFile(const TokenFile&) = delete;
    TokenFile& operator=(const TokenFile&) = delete;

    // Writes `token` to a new file at `path`. With `replace_stale`, a
    // regular file of this user already there (left by a daemon that did
    // not exit cleanly) is removed first. False with `error` set on failure.
    bool create(const std::string& path, std::string_view token, bool replace_stale,
                std::string& error);
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// An IPv4 network "a.b.c.d/n" (or one address "a.b.c.d").
struct Network {
    uint32_t address = 0; // host byte order
    uint32_t mask = 0;
    bool contains(in_addr_t addr) const; // addr in network byte order
};
std::optional<Network> parse_network(std::string_view text);

// "a.b.c.d:port"
std::string address_text(const sockaddr_in& addr);

inline bool is_loopback(in_addr_t addr) {
    return (ntohl(addr) >> 24) == 127;
}

} // namespace zelm::daemon
