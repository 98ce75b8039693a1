// zelmctl monitor: subscribes with the daemon command "monitor" and prints
// one line per copy of a routed packet that the daemon sends (DATA from
// "dro", body "SECONDS NANOS LENGTH DROPPED HEX"), optionally writing every
// copy to a pcapng file.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "output.h"
#include "pcapng.h"
#include "zelm.h"

namespace zelmctl {
namespace {

constexpr size_t kPreview = 80;

struct Copy {
    uint64_t seconds = 0, nanos = 0, length = 0, dropped = 0;
    std::string bytes;
};

std::string_view next_word(std::string_view& text) {
    size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    return word;
}

bool parse_number(std::string_view word, uint64_t& out) {
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    return !word.empty() && ec == std::errc() && end == word.data() + word.size();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool parse_copy(std::string_view body, Copy& copy) {
    if (!parse_number(next_word(body), copy.seconds) ||
        !parse_number(next_word(body), copy.nanos) || !parse_number(next_word(body), copy.length) ||
        !parse_number(next_word(body), copy.dropped) || body.size() % 2)
        return false;
    copy.bytes.resize(body.size() / 2);
    for (size_t i = 0; i < copy.bytes.size(); ++i) {
        int hi = hex_value(body[2 * i]), lo = hex_value(body[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        copy.bytes[i] = static_cast<char>(hi << 4 | lo);
    }
    return true;
}

// The words of a packet's header and its body without padding.
struct Header {
    std::string_view dest, src, category, body;
};

bool split(std::string_view packet, Header& h) {
    if (packet.size() < 6) return false;
    std::string_view rest = packet.substr(6);
    while (!rest.empty() && rest.back() == '\0') // padding
        rest.remove_suffix(1);
    h.dest = next_word(rest);
    h.src = next_word(rest);
    h.category = next_word(rest);
    h.body = rest.substr(0, rest.find('\0'));
    return !h.dest.empty() && !h.src.empty() && !h.category.empty();
}

std::string_view bare(std::string_view address) {
    if (address.size() >= 2 && address[0] == '!') address.remove_prefix(2);
    return address;
}

// The category filter as a word: a code ("7") names the same as its word.
std::string category_filter(const std::string& filter) {
    uint64_t code = 0;
    char word[ZELM_CATEGORY_WORD_SIZE] = "";
    if (parse_number(filter, code) && code < 1000 &&
        zelm_util_int_to_category(static_cast<int>(code), word))
        return word;
    return filter;
}

bool matches(const Options& o, const std::string& category, const Header& h) {
    if (!o.address_filter.empty() && bare(h.src) != o.address_filter &&
        bare(h.dest) != o.address_filter)
        return false;
    return category.empty() || h.category == category;
}

std::string line_for(const Copy& c, const Header& h) {
    time_t seconds = static_cast<time_t>(c.seconds);
    tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06llu", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<unsigned long long>(c.nanos / 1000));
    std::string line = std::string(stamp) + " " + escaped(h.src) + " -> " + escaped(h.dest) + " " +
                       escaped(h.category);
    if (!h.body.empty()) line += " " + escaped(h.body, kPreview);
    return line + "\n";
}

// What the callback needs: it runs inside the library's reading.
struct State {
    const Options* options = nullptr;
    std::string category; // the filter as a word
    int pcap = -1;
    long printed = 0;
    int exit_code = -1; // set: the monitor ends with it
};
State g_state;

// One copy: to the pcap file, then through the filters to standard output.
void take_copy(std::string_view text) {
    State& st = g_state;
    if (st.exit_code >= 0) return; // done: what comes behind is not taken
    Copy copy;
    Header h;
    if (!parse_copy(text, copy) || !split(copy.bytes, h)) return;
    if (copy.dropped)
        std::fprintf(stderr, "zelmctl: %llu packets not copied (the monitor fell behind)\n",
                     static_cast<unsigned long long>(copy.dropped));
    if (st.pcap >= 0) {
        std::string block = zelm::pcapng::packet_block(
            copy.bytes, copy.seconds * 1000000000u + copy.nanos, copy.length);
        if (::write(st.pcap, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            complain("cannot write " + st.options->pcap);
            st.exit_code = kFailed;
            return;
        }
    }
    if (!matches(*st.options, st.category, h)) return;
    std::string line = line_for(copy, h);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    if (st.options->count && ++st.printed >= *st.options->count) st.exit_code = kOk;
}

// Copies come as DATA from "dro"; nothing else of the daemon's is DATA.
void on_message(int handle) {
    if (handle < 0 || handle >= ZELM_MAX_ENTRIES) return;
    const ZelmEntry& e = ZelmMessage[handle];
    if (e.lastCategory != ZELM_DATA || !e.address || std::string_view(e.address) != "dro" ||
        !e.lastText || e.lastTextLen <= 0)
        return;
    // Without the packet's NUL padding.
    take_copy(
        std::string_view(e.lastText, strnlen(e.lastText, static_cast<size_t>(e.lastTextLen))));
}

} // namespace

int run_monitor(const Options& o, Session& s) {
    if (!o.args.empty()) {
        complain("monitor takes no arguments\n" + usage("monitor"));
        return kUsage;
    }
    std::string error;
    if (!s.join(error)) {
        complain(error);
        return kNoDaemon;
    }
    State& st = g_state;
    st.options = &o;
    st.category = category_filter(o.category_filter);
    if (!o.pcap.empty()) {
        st.pcap =
            ::open(o.pcap.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        std::string header = zelm::pcapng::file_header();
        if (st.pcap < 0 ||
            ::write(st.pcap, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
            complain("cannot write " + o.pcap);
            return kFailed;
        }
    }
    // The copies come from "dro": an entry for it takes them.
    int dro = -1;
    if (!zelm_connect_to_daemon(&dro) || dro < 0) {
        complain("no entry for the daemon: " + library_error());
        return kFailed;
    }
    zelm_set_callback(on_message);
    if (!zelm_send_dro_cmd("monitor")) {
        complain("the daemon refused the monitor: it needs a connection as the daemon's own user "
                 "or root (" +
                 library_error() + ")");
        return kFailed;
    }
    while (st.exit_code < 0) {
        if (!zelm_recv_read_and_parse_message(0)) {
            if (zelm_get_error_no() == ZELM_E_DAEMON_GONE) {
                complain("the daemon went away");
                return kOk;
            }
            complain("monitor: " + library_error());
            return kFailed;
        }
    }
    return st.exit_code;
}

} // namespace zelmctl
