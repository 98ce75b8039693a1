// Parsing zelmctl's command line and the usage texts.
#include "options.h"

#include <charconv>
#include <string_view>

#include "commands.h"

namespace zelmctl {
namespace {

// Returned whole by usage() whenever find_command gives no entry; the exit statuses it lists match
// the Exit enum in options.h.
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

// True only when all of `text` is a base-10 number that fits a long. from_chars rejects empty
// text, a leading '+' or blank, and overflow, and the end check rejects trailing bytes, so "80x"
// fails while "-1" parses and is left to the caller's range check.
bool parse_int(std::string_view text, long& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

// A known command gets its synopsis and text plus a pointer to the global options; anything
// find_command does not find falls back to kGeneral.
std::string usage(const std::string& command) {
    if (const Command* c = find_command(command))
        return "usage: " + std::string(c->synopsis) + "\n\n" + std::string(c->text) +
               "\nGlobal options: --host H, --port N, --token-file F (zelmctl --help).\n";
    return std::string(kGeneral);
}

// Options may come before, between or after the command and its arguments. --help and --version
// only set flags, so parsing continues and a later unknown option still fails.
std::optional<Options> parse_options(const std::vector<std::string>& argv, std::string& error) {
    Options o;
    bool options_done = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // A word is positional after "--", when shorter than two bytes ("-" or ""), without a
        // leading dash, or with a digit after the dash, so "-5" is an argument rather than an
        // option.
        if (options_done || arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
            // The first positional word is the command and each later one an argument, whatever
            // options stand between them.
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
        // Takes the next word whatever it looks like, so "--host --port" sets host to "--port";
        // advancing i makes the loop skip the consumed value.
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
            // "--port -1" passes parse_int and then fails the 1 to 65535 range.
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
            // Zero and negatives are refused; the only upper bound is what a long holds.
            if (!parse_int(*v, n) || n < 1) {
                error = "bad --count value '" + *v + "'";
                return std::nullopt;
            }
            o.count = n;
        } else {
            // Any other dash-and-non-digit word ends parsing, even after the command.
            error = "unknown option '" + arg + "'";
            return std::nullopt;
        }
    }
    return o;
}

} // namespace zelmctl
