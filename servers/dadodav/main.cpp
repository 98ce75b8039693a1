// dadodav: the family's graphics server. Started through the daemon by a
// program's zelm_graphics_invoke, it reads the graphics data stream and
// window commands from the library's main loop and writes a plot (SVG and
// PNG), its data (CSV) and index.html into its directory.
//
//   BEGIN "GRAPHICS_DATA"  the records up to END are read at once
//   DATA "CHDIR path"      moves the output directory (only from the
//                          program that started the server); also as a
//                          record inside a stream, where the client's
//                          library puts a DATA sent meanwhile
//   CMD                    window commands, answered DONE or ERROR
//
// Problems are logged on standard error (the daemon's log) and the server
// goes on. A directory it cannot use is also reported to the program that
// started it, as DATA "CHDIR_FAILED path: reason": CHDIR has no answer, and
// the plots would otherwise go on into the old directory unknown to it.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "server.h"
#include "zelm.h"

namespace {

int g_parent = -1;
dadodav::Server* g_server = nullptr;
std::vector<char> g_text(ZELM_MAX_TEXT_SIZE + 1);

void log_line(const std::string& line) {
    std::fprintf(stderr, "dadodav: %s\n", line.c_str());
    std::fflush(stderr);
}

// "CHDIR path" from `handle`: only the starter may move the server, and it
// learns when the directory cannot be used.
void change_directory(int handle, const std::string& path) {
    if (handle != g_parent) {
        log_line("CHDIR refused: only the program that started the server may move it");
        return;
    }
    dadodav::Reply reply = g_server->change_directory(path);
    if (reply.ok) return;
    std::string report = "CHDIR_FAILED " + path + ": " + reply.text;
    if (!zelm_send_msg(handle, ZELM_DATA, report.c_str(), static_cast<int>(report.size())))
        log_line(std::string("CHDIR report not sent: ") +
                 zelm_get_error_message(zelm_get_error_no()));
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
        dadodav::Reply reply = g_server->command(text);
        if (!reply.ok) log_line(text.substr(0, 200) + ": " + reply.text);
        zelm_send_msg(handle, reply.ok ? ZELM_DONE : ZELM_ERROR, reply.text.c_str(), 0);
        break;
    }
    case ZELM_BEGIN:
        read_stream(handle);
        break;
    case ZELM_DATA:
        if (text.rfind("CHDIR ", 0) != 0) {
            log_line("unexpected data: " + text.substr(0, 64));
        } else {
            change_directory(handle, text.substr(6));
        }
        break;
    default:
        break;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (!zelm_init(&argc, argv, &g_parent)) {
        std::fprintf(stderr, "dadodav: zelm_init: %s\n",
                     zelm_get_error_message(zelm_get_error_no()));
        return 1;
    }
    dadodav::Server server(log_line);
    g_server = &server;
    zelm_set_callback(on_message);
    VLnvtMainLoop();
    return 0;
}
