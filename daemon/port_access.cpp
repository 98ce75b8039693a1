// Token, token file and network parsing for the port (port_access.h).
#include "port_access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "unique_fd.h"

namespace zelm::daemon {

std::optional<std::string> make_token() {
    unsigned char bytes[32];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop keeps going until all 32 are
    // filled.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High nibble first, two digits per byte: 32 bytes give 64 characters.
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 15]);
    }
    ::explicit_bzero(bytes, sizeof bytes);
    return token;
}

bool token_matches(std::string_view given, std::string_view token) {
    // An empty token never matches, so an empty or missing token admits nobody; only the length
    // comparison exits early.
    if (token.empty() || given.size() != token.size()) return false;
    // volatile keeps the OR of all byte differences from ending at the first mismatch.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i)
        diff = diff | static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

TokenFile::~TokenFile() {
    // path_ is set only after create succeeded, so a failed or never-made file is not unlinked.
    if (!path_.empty()) ::unlink(path_.c_str());
}

bool TokenFile::create(const std::string& path, std::string_view token, bool replace_stale,
                       std::string& error) {
    auto open_new = [&] {
        return UniqueFd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    };
    UniqueFd fd = open_new();
    if (!fd && errno == EEXIST && replace_stale) {
        struct stat st {};
        // lstat does not follow a symbolic link; anything but a regular file owned by the
        // effective user is left alone, and errno is set back to EEXIST so the error reports the
        // existing file.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::unlink(path.c_str()) == 0)
            fd = open_new();
        else
            errno = EEXIST;
    }
    if (!fd) {
        error = std::strerror(errno);
        return false;
    }
    std::string text = std::string(token) + "\n";
    // The open mode is reduced by the umask, while fchmod sets 0600 exactly; the single write must
    // take the whole line.
    bool ok = ::fchmod(fd.get(), 0600) == 0 &&
              ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::explicit_bzero(text.data(), text.size());
    if (!ok) {
        error = std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    path_ = path;
    return true;
}

bool Network::contains(in_addr_t addr) const {
    // Both sides are in host byte order, which ntohl gives the incoming address.
    return (ntohl(addr) & mask) == address;
}

std::optional<Network> parse_network(std::string_view text) {
    std::string_view host = text.substr(0, text.find('/'));
    int bits = 32;
    if (host.size() < text.size()) {
        std::string_view b = text.substr(host.size() + 1);
        auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
        // The prefix must be a complete decimal number from 0 to 32.
        if (b.empty() || ec != std::errc() || end != b.data() + b.size() || bits < 0 || bits > 32)
            return std::nullopt;
    }
    in_addr addr{};
    if (::inet_pton(AF_INET, std::string(host).c_str(), &addr) != 1) return std::nullopt;
    Network net;
    // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart; /24 gives 0xffffff00.
    net.mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    net.address = ntohl(addr.s_addr) & net.mask;
    return net;
}

std::string address_text(const sockaddr_in& addr) {
    // "?" remains if inet_ntop fails.
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

} // namespace zelm::daemon
