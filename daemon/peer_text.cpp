// Cutting and escaping peer text; see peer_text.h.
#include "peer_text.h"

#include <cstdio>

namespace zelm::daemon {
namespace {

// Accepts bytes 0x20 to 0x7e only: tab, DEL and every byte from 0x80 fail whether char is signed
// or not.
bool is_printable(char c) {
    return c >= 0x20 && c < 0x7f;
}

} // namespace

std::string echoed_name(std::string_view name) {
    if (name.size() <= kMaxEchoedName) return std::string(name);
    std::string out(name.substr(0, kMaxEchoedName));
    // Example: a 300-byte name gives its first 255 bytes followed by "... (300 bytes)".
    out += "... (" + std::to_string(name.size()) + " bytes)";
    return out;
}

std::string_view echoed_address(std::string_view address) {
    return address.substr(0, kMaxEchoedName);
}

bool valid_status_word(std::string_view word) {
    if (word.empty() || word.size() > kMaxStatusWord) return false;
    for (char c : word)
        if (!is_printable(c) || c == ' ') return false;
    return true;
}

std::string printable(std::string_view text, size_t max) {
    std::string out(text.substr(0, max));
    for (char& c : out)
        if (!is_printable(c)) c = '?';
    return out;
}

std::string loggable(std::string_view text, size_t max) {
    std::string out;
    out.reserve(std::min(text.size(), max) + 8);
    // `max` limits the input bytes; an escaped byte takes four output characters, so the result
    // can be up to four times `max`.
    for (size_t i = 0; i < text.size() && i < max; ++i) {
        char c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (is_printable(c)) {
            out.push_back(c);
        } else {
            char hex[5];
            // Four characters plus the terminator fit the buffer; a newline becomes \x0a.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    if (text.size() > max) out += "...";
    return out;
}

} // namespace zelm::daemon
