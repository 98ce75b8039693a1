// velmordftool: a family tool that programs only start
// (zelm_dftool_invoke). It serves until it is killed and answers:
//
//   CMD "TITLE"   its title and version
//   CMD "STATUS"  "ready"
//
// The library answers status questions and ends it on KILL.
#include "server_kit.h"

int main(int argc, char** argv) {
    int parent = -1;
    return kit::serve("velmordftool", &argc, argv, &parent, [](int, int, std::string_view text) {
        if (text == "TITLE") return kit::done("velmordftool 1.0");
        if (text == "STATUS") return kit::done("ready");
        return kit::error("unknown command");
    });
}
