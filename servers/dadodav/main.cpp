// dadodav: the family's graphics server. Started through the daemon by a
// program's zelm_graphics_invoke, it reads the graphics data stream and
// window commands from the library's main loop and writes a plot (SVG and
// PNG), its data (CSV) and index.html into its directory.
//
//   BEGIN "GRAPHICS_DATA"  the records up to END are read at once
//   DATA "CHDIR path"      moves the output directory; also as a record
//                          inside a stream, where the client's library
//                          puts a DATA sent meanwhile
//   CMD                    window commands, answered DONE or ERROR
//
// Only the program that started the server (its parent) may write through
// it: another peer's stream is refused with a NAK and never read, its
// commands other than GRAPHICS_OPEN are answered ERROR, and its CHDIR is
// ignored. Those refusals are logged at most once in a while, since any
// peer can cause them.
//
// Problems are logged on standard error (the daemon's log) and the server
// goes on. What the parent could not learn otherwise is also reported to
// it as a DATA of the server's own, since neither CHDIR nor a stream has an
// answer: "CHDIR_FAILED path: reason" for a directory it cannot use,
// "STREAM_REFUSED reason" when a stream would pass the memory limit (the
// rest of it is then read and dropped), and "WRITE_FAILED directory:
// reason" for a stream's file it could not write.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log_limit.h"
#include "server.h"
#include "zelm.h"

namespace {

constexpr const char* kUsage =
    "usage: dadodav [--memory-limit BYTES]\n"
    "The graphics server, started by a program's zelm_graphics_invoke through\n"
    "the daemon: it draws the streams of that program into its directory.\n"
    "\n"
    "  --memory-limit BYTES  the data all windows may hold together, with a\n"
    "                        suffix K, M or G for KiB, MiB or GiB (default\n"
    "                        256M). A stream that would pass it is refused\n"
    "                        from there on, and the program is told (graphics\n"
    "                        error 21); close windows to make room. Drawing\n"
    "                        and writing a window takes about its size again\n"
    "                        for the while.\n"
    "  --help                this text\n";

int g_parent = -1;
dadodav::Server* g_server = nullptr;
std::vector<char> g_text(ZELM_MAX_TEXT_SIZE + 1);
dadodav::LogLimit g_refusals(std::chrono::seconds(10));

void log_line(const std::string& line) {
    std::fprintf(stderr, "dadodav: %s\n", line.c_str());
    std::fflush(stderr);
}

// The program that started the server; in debug console mode the person
// at the console, whose typed lines are the only input.
bool from_parent(int handle) {
    return handle == g_parent || zelm_debug_true();
}

const char* address_of(int handle) {
    const char* a =
        handle >= 0 && handle < ZELM_MAX_ENTRIES ? ZelmMessage[handle].address : nullptr;
    return a ? a : "?";
}

// A refusal of another peer's message, for the log.
void log_refusal(int handle, const std::string& what) {
    std::string line = what + " from " + std::string(address_of(handle)).substr(0, 64) +
                       " refused: only the program that started the server may";
    if (auto out = g_refusals.pass(line, dadodav::LogLimit::Clock::now())) log_line(*out);
}

// A report to the parent of what it cannot learn otherwise.
void tell_parent(const std::string& report) {
    if (g_parent < 0) return;
    if (!zelm_send_msg(g_parent, ZELM_DATA, report.c_str(), static_cast<int>(report.size())))
        log_line(report.substr(0, report.find(' ')) +
                 " report not sent: " + zelm_get_error_message(zelm_get_error_no()));
}

// "CHDIR path" from `handle`: only the starter may move the server, and it
// learns when the directory cannot be used.
void change_directory(int handle, const std::string& path) {
    if (!from_parent(handle)) {
        log_refusal(handle, "CHDIR");
        return;
    }
    dadodav::Reply reply = g_server->change_directory(path);
    if (reply.ok) return;
    tell_parent("CHDIR_FAILED " + path + ": " + reply.text);
}

// Another peer's stream: the library acknowledged its BEGIN before the
// server saw it. It is not read: the peer's entry leaves the stream, so its
// records come as plain DATA that is dropped (held as a stream they would
// pile up unread), and the peer's next wait for an acknowledgement, its
// END's as a rule, gets the NAK.
void refuse_stream(int handle) {
    log_refusal(handle, "stream");
    ZelmMessage[handle].recvState = STREAM_IDLE;
    zelm_recv_init();
    const ZelmEntry& e = ZelmMessage[handle];
    if (e.address && e.fromAddress)
        zelm_send_packet(e.address, e.fromAddress, ZELM_NAK,
                         "stream refused: only the program that started the server may stream "
                         "into it",
                         0);
}

void read_stream(int handle) {
    g_server->stream_begin();
    for (;;) {
        int category = 0, length = 0;
        if (!zelm_read_data_n(handle, &category, g_text.data(), static_cast<int>(g_text.size()),
                              &length)) {
            log_line(std::string("stream broken off: ") +
                     zelm_get_error_message(zelm_get_error_no()));
            g_server->stream_end("");
            return;
        }
        if (category == ZELM_END) {
            g_server->stream_end(std::string_view(g_text.data(), static_cast<size_t>(length)));
            return;
        }
        std::string_view record(g_text.data(), static_cast<size_t>(length));
        if (record.substr(0, 6) == "CHDIR ") {
            change_directory(handle, std::string(record.substr(6)));
            continue;
        }
        g_server->stream_record(record);
    }
}

void on_message(int handle) {
    if (handle < 0) return; // the daemon is gone; the library ends the process
    int category = 0;
    if (!zelm_recv_msg_n(handle, &category, g_text.data(), static_cast<int>(g_text.size()))) {
        if (category == ZELM_CMD) zelm_send_msg(handle, ZELM_ERROR, "command too long", 0);
        return;
    }
    std::string text(g_text.data());
    switch (category) {
    case ZELM_CMD: {
        // Listing the windows changes nothing.
        if (!from_parent(handle) && text != "GRAPHICS_OPEN") {
            log_refusal(handle, text.substr(0, text.find(' ')).substr(0, 64));
            zelm_send_msg(handle, ZELM_ERROR,
                          "refused: only the program that started the server may change its "
                          "windows",
                          0);
            break;
        }
        dadodav::Reply reply = g_server->command(text);
        if (!reply.ok) log_line(text.substr(0, 200) + ": " + reply.text);
        zelm_send_msg(handle, reply.ok ? ZELM_DONE : ZELM_ERROR, reply.text.c_str(), 0);
        break;
    }
    case ZELM_BEGIN:
        if (from_parent(handle)) {
            read_stream(handle);
        } else {
            refuse_stream(handle);
        }
        break;
    case ZELM_DATA:
        if (!from_parent(handle)) {
            log_refusal(handle, text.rfind("CHDIR ", 0) == 0 ? "CHDIR" : "DATA");
        } else if (text.rfind("CHDIR ", 0) != 0) {
            log_line("unexpected data: " + text.substr(0, 64));
        } else {
            change_directory(handle, text.substr(6));
        }
        break;
    default:
        break;
    }
}

// "256M" and the like; 0 when it does not read.
size_t parse_bytes(const char* text) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || n == 0 || *text == '-') return 0;
    int shift = 0;
    if (*end == 'K' || *end == 'k') shift = 10;
    if (*end == 'M' || *end == 'm') shift = 20;
    if (*end == 'G' || *end == 'g') shift = 30;
    if (shift) ++end;
    if (*end || n > (SIZE_MAX >> shift)) return 0;
    return static_cast<size_t>(n) << shift;
}

// The options left after the library took its own; false with a message.
bool parse_options(int argc, char** argv, size_t& limit) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        const char* value = nullptr;
        if (arg == "--memory-limit" && i + 1 < argc) {
            value = argv[++i];
        } else if (arg.starts_with("--memory-limit=")) {
            value = argv[i] + std::strlen("--memory-limit=");
        } else {
            std::fprintf(stderr, "dadodav: unknown option %.64s\n%s", argv[i], kUsage);
            return false;
        }
        limit = parse_bytes(value);
        if (!limit) {
            std::fprintf(stderr, "dadodav: --memory-limit: not a size: %.64s\n", value);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    if (!zelm_init(&argc, argv, &g_parent)) {
        std::fprintf(stderr, "dadodav: zelm_init: %s\n",
                     zelm_get_error_message(zelm_get_error_no()));
        return 1;
    }
    size_t limit = dadodav::kDefaultLimit;
    if (!parse_options(argc, argv, limit)) return 2;
    dadodav::Server server(log_line, tell_parent, limit);
    g_server = &server;
    zelm_set_callback(on_message);
    VLnvtMainLoop();
    return 0;
}
