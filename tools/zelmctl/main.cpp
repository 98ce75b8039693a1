// zelmctl: a command-line client of vldaemon built on the library. It
// starts the library, joins the daemon (through its TCP port, or on the
// channel it was started with) and runs one command.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "options.h"
#include "output.h"
#include "session.h"
#include "zelm_version.h"

using namespace zelmctl;

int main(int argc, char** argv) {
    // Started by hand, zelmctl has no console channel ("-dro_nochan"): it
    // reads nothing from its standard input, and the library's input thread
    // waits idle for the channel of the attach instead of reading a console
    // that the attach replaces.
    std::vector<char*> args(argv, argv + argc);
    bool under_daemon = false;
    for (char* a : args)
        under_daemon = under_daemon || std::string_view(a) == "-dro_parentid";
    char nochan[] = "-dro_nochan";
    if (!under_daemon) args.insert(args.begin() + 1, nochan);
    args.push_back(nullptr);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();

    Session session;
    std::string error;
    // The library takes its "-dro_" options out of argv; zelmctl's own are
    // parsed from what is left.
    if (!session.init(argc, argv, error)) {
        complain(error);
        return kNoDaemon;
    }
    auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        complain(error + " (zelmctl --help)");
        session.finish(kUsage);
    }
    if (options->version) {
        std::puts("zelmctl " ZELM_PROJECT_VERSION);
        session.finish(kOk);
    }
    if (options->help || options->command.empty()) {
        bool asked = options->help;
        std::fputs(usage(options->command).c_str(), asked ? stdout : stderr);
        session.finish(asked ? kOk : kUsage);
    }
    const Command* command = find_command(options->command);
    if (!command) {
        complain("unknown command '" + options->command + "' (zelmctl --help)");
        session.finish(kUsage);
    }
    session.set_options(*options);
    session.finish(command->run(*options, session));
}
