// vlnwa: the family's network analyzer server, here a simulated two-port
// (model.h). Started by zelm_nwa_invoke, it answers:
//
//   CMD  "NWA_S1P name"   writes the one-port Touchstone file `name`
//   CMD  "NWA_S2P name"   writes the two-port file `name`
//   CMD  "TITLE"          its title and version
//   DATA "NWA_CHDIR path" moves its directory (only from its starter)
//
// Files go into its directory only: a name with "/" or a leading "." is
// refused, and none is written through a link. After a directory of its
// starter's that it could not move to, it writes no file until a later
// NWA_CHDIR works, and says why: NWA_CHDIR as DATA has no answer, and the
// files would otherwise land in the old directory unknown to the starter.
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "model.h"
#include "server_kit.h"
#include "zelm.h"

namespace {

constexpr const char* kTitle = "vlnwa simulated network analyzer 1.0";

// The starter's directory that could not be used ("path: reason"), or
// empty.
std::string g_refused;

kit::Reply write_ports(int ports, std::string_view name) {
    if (!g_refused.empty())
        return kit::error(std::string(name) + " not written: cannot change directory to " +
                          g_refused);
    std::string why;
    if (!kit::write_file(std::string(name), vlnwa::touchstone(ports), why)) return kit::error(why);
    return kit::done(std::string(name));
}

} // namespace

int main(int argc, char** argv) {
    int parent = -1;
    return kit::serve("vlnwa", &argc, argv, &parent, [&](int handle, int, std::string_view text) {
        auto [word, rest] = kit::split_word(text);
        if (word == "NWA_S1P") return write_ports(1, rest);
        if (word == "NWA_S2P") return write_ports(2, rest);
        if (word == "TITLE") {
            return rest.empty() ? kit::done(kTitle) : kit::error("takes no argument");
        }
        if (word == "NWA_CHDIR") {
            if (handle != parent)
                return kit::error("only the program that started the server may move it");
            std::string path(rest);
            if (path.empty() || ::chdir(path.c_str()) != 0) {
                g_refused = path + ": " + std::strerror(path.empty() ? ENOENT : errno);
                return kit::error(g_refused);
            }
            g_refused.clear();
            kit::log_line("directory " + path);
            return kit::done();
        }
        return kit::error("unknown command");
    });
}
