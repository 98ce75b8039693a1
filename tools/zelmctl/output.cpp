// Formatting of zelmctl's output.
#include "output.h"

#include <unistd.h>

#include <algorithm>

namespace zelmctl {

// isatty gives 1 only for a terminal; any other result counts as false.
bool is_terminal(FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

std::string process_table(const std::vector<ProcessRecord>& records, bool emphasis) {
    const char* header[] = {"PROGRAM", "ADDRESS", "STATUS", "PID"};
    std::vector<std::vector<std::string>> rows;
    rows.push_back({header[0], header[1], header[2], header[3]});
    for (const auto& r : records)
        rows.push_back(
            {escaped(r.program), escaped(r.address), escaped(r.status), std::to_string(r.pid)});
    // Widths are byte counts of the escaped cells with the header included, so no column is
    // narrower than its title.
    size_t width[4] = {};
    for (const auto& row : rows)
        for (size_t i = 0; i < 4; ++i)
            width[i] = std::max(width[i], row[i].size());
    std::string out;
    for (size_t n = 0; n < rows.size(); ++n) {
        std::string line;
        for (size_t i = 0; i < 4; ++i) {
            line += rows[n][i];
            // Each column but the last is padded to its width plus two spaces; with PROGRAM as the
            // widest entry (7), "ed" gets 7 spaces.
            if (i < 3) line.append(width[i] - rows[n][i].size() + 2, ' ');
        }
        // The bold codes wrap the finished header, so they do not count toward the widths.
        if (n == 0 && emphasis) line = "\033[1m" + line + "\033[0m";
        out += line + "\n";
    }
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c)); // UTF-8 passes as it is
        }
    }
    return out + "\"";
}

std::string process_json(const std::vector<ProcessRecord>& records) {
    std::string out = "[";
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        out += i ? ",\n " : "\n ";
        out +=
            "{\"program\": " + json_string(r.program) + ", \"address\": " + json_string(r.address) +
            ", \"status\": " + json_string(r.status) + ", \"pid\": " + std::to_string(r.pid) + "}";
    }
    // An empty list gives "[]"; otherwise each object sits on its own line.
    return out + (records.empty() ? "]\n" : "\n]\n");
}

std::string escaped(std::string_view text, size_t limit) {
    // The limit counts input bytes before escaping, so the output can be longer: "abcdef" with
    // limit 3 gives "abc...".
    bool cut = text.size() > limit;
    if (cut) text = text.substr(0, limit);
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (cut) out += "...";
    return out;
}

void complain(const std::string& text) {
    std::fprintf(stderr, "zelmctl: %s\n", text.c_str());
}

} // namespace zelmctl
