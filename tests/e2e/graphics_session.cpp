// The session program of the graphics server tests against the real
// dadodav, in the directory given after the scenario:
//   directory  asks for directories that do not exist, before a stream,
//              inside one and before a window command, then for one that
//              does;
//   limit      streams far past the server's memory limit (the test starts
//              dadodav with a small one) and reads the server's memory;
//   fifo       streams while a FIFO sits where the server writes aside;
//   stranger   starts this program again as "intrude ADDRESS", a third
//              process that tries to stream into and command the server.
// Each outcome goes to standard error as "check: NAME VALUE" (texts in
// brackets).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zelm.h"

namespace {

void check(const char* name, long value) {
    std::fprintf(stderr, "check: %s %ld\n", name, value);
    std::fflush(stderr);
}

void check_text(const char* name, const std::string& text) {
    std::fprintf(stderr, "check: %s [%s]\n", name, text.c_str());
    std::fflush(stderr);
}

// The group of the plot "level": one sweep column, one field, one row.
void level_group() {
    zelm_graphics_identify("bench");
    zelm_graphics_mode(0);
    zelm_graphics_mgbegin();
    zelm_graphics_caption("level");
    zelm_graphics_swpvar("x", "", 0, 3, 3, 0);
    zelm_graphics_uname("bench\\level", "", "", 1);
    zelm_graphics_mname("level", 2, 1);
    zelm_graphics_fname("level", "V", 3, 3, 0);
    double x = 1, y = 2;
    void* row[] = {&x, &y};
    zelm_graphics_data(row);
    zelm_graphics_mgend();
}

// A line of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when unread.
long status_kb(const std::string& pid, const std::string& key) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

// The server's process id, from its address "pid@host".
std::string server_pid() {
    const char* address = ZelmMessage[zelm_graphics_get_handle()].address;
    std::string a = address ? address : "";
    return a.substr(0, a.find('@'));
}

int directory(const std::string& dir) {
    check("invoke", zelm_graphics_invoke());
    int h = zelm_graphics_get_handle();
    check("chdir", zelm_graphics_chdir(dir.c_str()));

    // Before a stream: its begin hears of it, and the stream sends nothing.
    check("chdir_missing", zelm_graphics_chdir((dir + "/missing").c_str()));
    check("begin", zelm_graphics_begin_data());
    check("begin_error", ZelmGraphicsErrorNo);
    check_text("begin_message", zelm_graphics_get_error_message());
    level_group();
    check("end_sticky", zelm_graphics_end_data());

    // Inside a stream: its end hears of it (the group went to the old
    // directory).
    check("begin_clean", zelm_graphics_begin_data());
    check("chdir_inside", zelm_graphics_chdir((dir + "/inside").c_str()));
    level_group();
    check("end", zelm_graphics_end_data());
    check("end_error", ZelmGraphicsErrorNo);
    check_text("end_message", zelm_graphics_get_error_message());

    // Before a window command: it fails, and its answer is still its own.
    check("chdir_file", zelm_graphics_chdir((dir + "/level.csv").c_str()));
    static char reply[ZELM_MAX_TEXT_SIZE];
    check("open", zelm_graphics_open(h, reply));
    check_text("open_reply", reply);
    check_text("open_message", zelm_graphics_get_error_message());

    // A directory that exists takes the next stream.
    std::string sub = dir + "/sub";
    ::mkdir(sub.c_str(), 0755);
    check("chdir_sub", zelm_graphics_chdir(sub.c_str()));
    check("begin_sub", zelm_graphics_begin_data());
    level_group();
    check("end_sub", zelm_graphics_end_data());
    check("kill", zelm_graphics_kill());
    check("done", 1);
    return 0;
}

// 96 MiB of text cells in one group: the server refuses the stream once it
// would hold more than its limit and reads the rest without keeping it.
int limit(const std::string& dir) {
    check("invoke", zelm_graphics_invoke());
    check("chdir", zelm_graphics_chdir(dir.c_str()));
    // A first plot, so that the drawing's own memory is in the measure
    // taken before the big stream.
    check("begin_first", zelm_graphics_begin_data());
    level_group();
    check("end_first", zelm_graphics_end_data());
    std::string pid = server_pid();
    check("base_kb", status_kb(pid, "VmRSS"));

    check("begin", zelm_graphics_begin_data());
    zelm_graphics_identify("bench");
    zelm_graphics_mode(0);
    zelm_graphics_mgbegin();
    zelm_graphics_caption("notes");
    zelm_graphics_swpvar("x", "", 0, 3, 3, 0);
    zelm_graphics_uname("bench\\notes", "", "", 1);
    zelm_graphics_mname("notes", 2, 1);
    zelm_graphics_fname("note", "", 0, 0, 0);
    std::string text(60 * 1024, 'n');
    for (int i = 0; i < 1600; ++i) {
        double x = i;
        void* row[] = {&x, text.data()};
        zelm_graphics_data(row);
    }
    check("rows_error", ZelmGraphicsErrorNo);
    zelm_graphics_mgend();
    check("end", zelm_graphics_end_data());
    check("end_error", ZelmGraphicsErrorNo);
    check_text("end_message", zelm_graphics_get_error_message());
    check("peak_kb", status_kb(pid, "VmHWM"));

    // The server goes on, and takes the next stream.
    check("begin_after", zelm_graphics_begin_data());
    level_group();
    check("end_after", zelm_graphics_end_data());
    static char reply[ZELM_MAX_TEXT_SIZE];
    check("open", zelm_graphics_open(zelm_graphics_get_handle(), reply));
    check_text("open_reply", reply);
    check("kill", zelm_graphics_kill());
    check("done", 1);
    return 0;
}

int fifo(const std::string& dir) {
    check("invoke", zelm_graphics_invoke());
    check("chdir", zelm_graphics_chdir(dir.c_str()));
    std::string in_the_way = dir + "/.level.csv.part";
    check("mkfifo", ::mkfifo(in_the_way.c_str(), 0600) == 0);
    check("begin", zelm_graphics_begin_data());
    level_group();
    check("end", zelm_graphics_end_data());
    check("end_error", ZelmGraphicsErrorNo);
    check_text("end_message", zelm_graphics_get_error_message());
    ::unlink(in_the_way.c_str());
    check("begin_clear", zelm_graphics_begin_data());
    level_group();
    check("end_clear", zelm_graphics_end_data());
    check("kill", zelm_graphics_kill());
    check("done", 1);
    return 0;
}

int stranger(const std::string& dir) {
    check("invoke", zelm_graphics_invoke());
    int server = zelm_graphics_get_handle();
    check("chdir", zelm_graphics_chdir(dir.c_str()));
    check("begin", zelm_graphics_begin_data());
    level_group();
    check("end", zelm_graphics_end_data());

    int intruder = -1;
    char reason[512] = "";
    std::string args = std::string("intrude ") + ZelmMessage[server].address;
    check("invoke_intruder",
          zelm_invoke(&intruder, "graphics_session", nullptr, args.c_str(), 0, reason, nullptr));
    // It ends when it is done (SRVR_ERR).
    static char text[ZELM_MAX_TEXT_SIZE];
    int category = 0, length = 0;
    zelm_wait(intruder, &category, text, &length, 0, 1);
    check("intruder_gone", category == ZELM_SRVR_ERR);

    check("open", zelm_graphics_open(server, text));
    check_text("open_reply", text);
    check("kill", zelm_graphics_kill());
    check("done", 1);
    return 0;
}

// The third process: the server's address is all it has of it.
int intrude(const std::string& address) {
    int h = zelmP_find_entry_exact(address.c_str(), 0);
    check("intrude_entry", h >= 0);
    static char text[ZELM_MAX_TEXT_SIZE];
    int category = 0, length = 0;
    for (const char* command : {"GRAPHICS_CLOSE", "GRAPHICS_SAVE level", "GRAPHICS_OPEN"}) {
        check(command, zelm_send_msg(h, ZELM_CMD, command, 0));
        zelm_wait(h, &category, text, &length, 0, 1);
        check_text(command,
                   (std::string(category == ZELM_DONE ? "DONE " : "ERROR ") + text).c_str());
    }
    check("intrude_begin", zelm_send_msg(h, ZELM_BEGIN, "GRAPHICS_DATA", 0));
    for (const char* record : {
             "GRAPHICS_IDENTIFY \"bench\"",
             "GRAPHICS_MODE \"SWEEP\"",
             "GRAPHICS_MGBEGIN",
             "GRAPHICS_CAPTION \"intruder\"",
             "GRAPHICS_SWPVAR \"x\" \"\" \"0\" \"TYPE_DOUBLE\" \"FORM_FLOAT\" 0",
             "GRAPHICS_DATA 1",
             "GRAPHICS_MGEND",
         })
        zelm_send_msg(h, ZELM_DATA, record, 0);
    check("intrude_end", zelm_send_msg(h, ZELM_END, nullptr, 0));
    const ZelmEntry& e = ZelmMessage[h];
    check("intrude_nak", e.lastCategory == ZELM_NAK);
    check_text("intrude_nak", e.lastText ? e.lastText : "");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int parent = -1;
    if (!zelm_init(&argc, argv, &parent) || argc < 3) return 2;
    std::string scenario = argv[1], arg = argv[2];
    if (scenario == "directory") return directory(arg);
    if (scenario == "limit") return limit(arg);
    if (scenario == "fifo") return fifo(arg);
    if (scenario == "stranger") return stranger(arg);
    if (scenario == "intrude") return intrude(arg);
    return 3;
}
