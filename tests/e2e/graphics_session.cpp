// The session program of the graphics directory test: in the directory
// given as its argument it asks the real dadodav for directories that do
// not exist, before a stream, inside one and before a window command, and
// then for one that does. Each outcome goes to standard error as
// "check: NAME VALUE" (texts in brackets).
#include <cstdio>
#include <string>
#include <sys/stat.h>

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

} // namespace

int main(int argc, char** argv) {
    int parent = -1;
    if (!zelm_init(&argc, argv, &parent) || argc < 2) return 2;
    std::string dir = argv[1];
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
