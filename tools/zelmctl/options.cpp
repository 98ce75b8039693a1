// Parsing zelmctl's command line and the usage texts.
#include "options.h"

#include <charconv>
#include <string_view>

namespace zelmctl {
namespace {

struct CommandHelp {
    std::string_view name;
    std::string_view synopsis;
    std::string_view text;
};

constexpr CommandHelp kCommands[] = {
    {"ps", "zelmctl ps [--json]",
     "Lists the daemon's processes: program, address, status word and pid.\n"
     "--json writes one JSON array of objects instead of a table.\n"},
    {"invoke", "zelmctl invoke PROGRAM [ARGS...]",
     "Starts PROGRAM (from the daemon's --path) as a family program and prints\n"
     "its address. zelmctl is its invoker: it leaves the daemon right after, so\n"
     "the program learns that its invoker detached and nobody may KILL it.\n"},
    {"send", "zelmctl send ADDRESS CATEGORY [BODY]",
     "Sends one packet of CATEGORY (a word such as DATA or a code such as 11)\n"
     "with BODY to the process at ADDRESS, and waits for nothing.\n"},
    {"cmd", "zelmctl cmd ADDRESS TEXT",
     "Sends CMD TEXT to ADDRESS and prints the answer, \"DONE text\" or\n"
     "\"ERROR text\". Exit status 0 for DONE, 1 for ERROR.\n"},
    {"status", "zelmctl status ADDRESS",
     "Asks the process at ADDRESS for its status and prints \"WORD text\".\n"},
    {"kill", "zelmctl kill ADDRESS",
     "Asks the daemon to end the process at ADDRESS. The daemon passes KILL on\n"
     "only from the process's invoker, so this fails for any process that this\n"
     "zelmctl run did not start.\n"},
    {"wait", "zelmctl wait ADDRESS",
     "Waits until the process at ADDRESS ends and prints its exit notice.\n"},
    {"monitor", "zelmctl monitor [--address A] [--category C] [--pcap FILE] [--count N]",
     "Prints every packet the daemon routes, one line each: time, source,\n"
     "destination, category and a printable preview of the body. --address\n"
     "keeps packets from or to A, --category those of category C, --pcap\n"
     "also writes them (unfiltered) to FILE as pcapng, --count stops after N\n"
     "printed packets. Needs a connection as the daemon's own user or root.\n"},
};

constexpr std::string_view kGeneral =
    "usage: zelmctl [OPTIONS] COMMAND [ARGS...]\n"
    "\n"
    "Commands:\n"
    "  ps                         the daemon's processes\n"
    "  invoke PROGRAM [ARGS...]   start a program, print its address\n"
    "  send ADDRESS CATEGORY [BODY]\n"
    "  cmd ADDRESS TEXT           send a command, print DONE or ERROR and the answer\n"
    "  status ADDRESS             a process's status\n"
    "  kill ADDRESS               end a process (only its invoker may)\n"
    "  wait ADDRESS               until the process ends\n"
    "  monitor                    every routed packet, one line each\n"
    "\n"
    "Options:\n"
    "  --host H          the daemon's host (127.0.0.1)\n"
    "  --port N          its TCP port (else $VLDAEMON_SOCKET, the services entry\n"
    "                    vldaemon, 1537)\n"
    "  --token-file F    the daemon's token, for another user or host\n"
    "  --help            this text, or a command's with the command\n"
    "  --version         print \"zelmctl VERSION\"\n"
    "\n"
    "Started by vldaemon, zelmctl uses its own channel instead of the port.\n"
    "Exit status: 0 done, 1 the peer answered ERROR, 2 usage, 3 the daemon cannot\n"
    "be reached or refused, 4 the operation failed.\n";

bool parse_int(std::string_view text, long& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

bool known_command(const std::string& command) {
    for (const auto& c : kCommands)
        if (c.name == command) return true;
    return false;
}

std::string usage(const std::string& command) {
    for (const auto& c : kCommands)
        if (c.name == command)
            return "usage: " + std::string(c.synopsis) + "\n\n" + std::string(c.text) +
                   "\nGlobal options: --host H, --port N, --token-file F (zelmctl --help).\n";
    return std::string(kGeneral);
}

std::optional<Options> parse_options(const std::vector<std::string>& argv, std::string& error) {
    Options o;
    bool options_done = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
            if (o.command.empty())
                o.command = arg;
            else
                o.args.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg == "--version") {
            o.version = true;
            continue;
        }
        if (arg == "--json") {
            o.json = true;
            continue;
        }
        auto value = [&]() -> const std::string* {
            if (i + 1 >= argv.size()) {
                error = arg + " needs a value";
                return nullptr;
            }
            return &argv[++i];
        };
        const std::string* v = nullptr;
        if (arg == "--host") {
            if (!(v = value())) return std::nullopt;
            o.host = *v;
        } else if (arg == "--port") {
            if (!(v = value())) return std::nullopt;
            long port = 0;
            if (!parse_int(*v, port) || port < 1 || port > 65535) {
                error = "bad --port value '" + *v + "'";
                return std::nullopt;
            }
            o.port = static_cast<int>(port);
        } else if (arg == "--token-file") {
            if (!(v = value())) return std::nullopt;
            o.token_file = *v;
        } else if (arg == "--address") {
            if (!(v = value())) return std::nullopt;
            o.address_filter = *v;
        } else if (arg == "--category") {
            if (!(v = value())) return std::nullopt;
            o.category_filter = *v;
        } else if (arg == "--pcap") {
            if (!(v = value())) return std::nullopt;
            o.pcap = *v;
        } else if (arg == "--count") {
            if (!(v = value())) return std::nullopt;
            long n = 0;
            if (!parse_int(*v, n) || n < 1) {
                error = "bad --count value '" + *v + "'";
                return std::nullopt;
            }
            o.count = n;
        } else {
            error = "unknown option '" + arg + "'";
            return std::nullopt;
        }
    }
    return o;
}

} // namespace zelmctl
