// dadodav: the family's graphics server. Started through the daemon by a
// program's zelm_graphics_invoke, it reads the graphics data stream and
// window commands from the library's main loop and writes a plot (SVG and
// PNG), its data (CSV) and index.html into its directory.
//
//   BEGIN "GRAPHICS_DATA"  the records up to END are read at once
//   DATA "CHDIR path"      moves the output directory (only from the
//                          program that started the server)
//   CMD                    window commands, answered DONE or ERROR
//
// Problems are logged on standard error (the daemon's log) and the server
// goes on.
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
        g_server->stream_record(std::string_view(g_text.data(), static_cast<size_t>(length)));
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
        } else if (handle != g_parent) {
            log_line("CHDIR refused: only the program that started the server may move it");
        } else {
            g_server->change_directory(text.substr(6));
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
