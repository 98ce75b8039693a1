// vldaemon's options: one table, one parser per kind of value.
//
// A row says what an option takes and where its value goes; the parsers
// check the text against the row's bounds before anything is stored, so a
// value is either whole and in range or a usage error that names the option
// and what it takes. Numbers are read with std::from_chars: no leading
// blanks or signs, no trailing text, and NaN or infinity is never in range.
#include "daemon_config.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <span>
#include <string_view>

#include "port_access.h"

namespace zelm::daemon {
namespace {

// Each kind selects one branch of parse_value and of expectation. A flag consumes no argument, so
// parse_command_line never calls parse_value for it. A special value passes parse_value unchecked
// and is refused only when its apply function returns false.
enum class Kind {
    flag,    // no value
    text,    // any text; `min` is its shortest length
    choice,  // one of the words in `expects`, separated by '|'
    count,   // a whole number from `min` to `max`
    seconds, // a decimal number of seconds from `min` to `max`
    special, // text checked by `apply` itself; `expects` says what it must be
};

// What apply receives. text is always the raw argument. count is filled only for Kind::count and
// time only for Kind::seconds; the other fields stay zero. A flag gets a default Value. Appliers
// that keep the text assign it to a std::string or parse it, rather than keeping the view.
struct Value {
    std::string_view text;
    unsigned long long count = 0;
    std::chrono::milliseconds time{0};
};

// Stores a checked value; false only for Kind::special, when the text is bad.
using Apply = bool (*)(DaemonConfig&, const Value&);

// One row per option, read by find_option, parse_value, expectation and usage_text. An action
// other than run appears only on flag rows; parse_command_line returns it as soon as that flag is
// applied.
struct Option {
    const char* name;
    const char* alias;      // a short form ("-v"), or null
    const char* value_name; // as --help shows it; null for a flag
    Kind kind;
    // Inclusive bounds for count and seconds; for text, min is the shortest accepted length; other
    // kinds ignore both. They are doubles so one field holds 1ull << 40 (1099511627776, exact in a
    // double) as well as fractional seconds such as 0.001.
    double min, max;
    const char* expects; // choice: the words; special: a description
    Apply apply;
    const char* help; // lines separated by '\n'
    ParseOutcome::Action action = ParseOutcome::Action::run;
};

// Fills bound slots that the row's kind does not read. A text row with min 0 (--path, --file-root)
// therefore accepts any length, including an empty argument.
constexpr double kNoBound = 0;

// The count is already bounded to 1..2^40 by parse_count, so the cast to size_t keeps it whole on
// a 64-bit size_t.
bool set_high_water(DaemonConfig& c, const Value& v) {
    c.high_water = static_cast<size_t>(v.count);
    return true;
}

// inet_pton needs a NUL-terminated string, hence the copy, and returns 1 only for a full dotted
// quad. s_addr keeps network byte order. listen_given lets the caller tell an explicit --listen
// from the default.
bool set_listen(DaemonConfig& c, const Value& v) {
    in_addr addr{};
    std::string text(v.text);
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    c.port.listen = addr.s_addr;
    c.listen_given = true;
    return true;
}

// Every --allow appends one network, so repeating the option widens the list; a repeated network
// is appended again rather than merged.
bool add_allowed_network(DaemonConfig& c, const Value& v) {
    auto network = parse_network(v.text);
    if (!network) return false;
    c.port.allow.push_back(*network);
    return true;
}

// "PER_PEER,TOTAL", each from 1 to 100000.
bool set_port_limits(DaemonConfig& c, const Value& v) {
    // The split is at the first comma only. In "5,6,7" the total part is "6,7", which the
    // whole-text check below refuses.
    auto comma = v.text.find(',');
    if (comma == std::string_view::npos) return false;
    // Returns 0 for any failure: unparsable text, trailing text, or a value outside 1..100000.
    // Because 0 is never valid, it doubles as the failure mark. "+5" and " 5" fail, since
    // from_chars takes neither a sign nor blanks.
    auto number = [](std::string_view text) -> size_t {
        size_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        bool whole = ec == std::errc() && end == text.data() + text.size();
        return whole && n >= 1 && n <= 100000 ? n : 0;
    };
    // "32,256" gives per_peer 32 and total 256. "0,256", ",256" and "32," each make one side 0 and
    // are refused.
    size_t per_peer = number(v.text.substr(0, comma)), total = number(v.text.substr(comma + 1));
    if (!per_peer || !total) return false;
    c.port.per_peer = per_peer;
    c.port.pending = total;
    return true;
}

// The host name goes into every address "pid@host" and into link subjects.
bool set_host(DaemonConfig& c, const Value& v) {
    // A name of 1 to 64 characters drawn only from letters, digits, '-', '_' and '.'. A '@', ':'
    // or blank is refused, since the name is joined into "pid@host". isalnum gets the byte as
    // unsigned char because a negative char is outside its allowed input.
    if (v.text.empty() || v.text.size() > 64) return false;
    for (char ch : v.text)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.')
            return false;
    c.host_name = v.text;
    return true;
}

// clang-format off
const Option kOptions[] = {
    {"--path", nullptr, "DIRS", Kind::text, 0, kNoBound, nullptr,
     [](DaemonConfig& c, const Value& v) { c.path_list = std::string(v.text); return true; },
     "colon-separated directories that programs may be started\n"
     "from (default: $VLDAEMON_PATH). Invocation requests name\n"
     "a program in one of them, or an absolute path inside one.\n"
     "PROGRAM after \"--\" is also looked up in $PATH."},
    {"--channel", nullptr, "pipe|socket", Kind::choice, 0, kNoBound, "pipe|socket",
     [](DaemonConfig& c, const Value& v) { c.router.socket_channel = v.text == "socket"; return true; },
     "how started family programs are connected: two pipes on\n"
     "standard input and output (default), or a socketpair\n"
     "passed as \"-dro_sockfd 3\"."},
    {"--high-water", nullptr, "BYTES", Kind::count, 1, 1ull << 40, nullptr, set_high_water,
     "output queued for one process before whoever feeds it\n"
     "is paused (default 4194304). Nothing is dropped."},
    {"--memory-ceiling", nullptr, "BYTES", Kind::count, 1, 1ull << 40, nullptr,
     [](DaemonConfig& c, const Value& v) { c.router.memory_ceiling = v.count; return true; },
     "output queued for all processes together (default\n"
     "33554432). A broadcast that would pass it is refused;\n"
     "past it, the process with the largest unread queue is\n"
     "closed."},
    {"--child-stderr", nullptr, "log|inherit", Kind::choice, 0, kNoBound, "log|inherit",
     [](DaemonConfig& c, const Value& v) { c.router.child_stderr_inherit = v.text == "inherit"; return true; },
     "children's standard error: read by the daemon and\n"
     "logged, escaped and rate-limited (default), or shared\n"
     "with the daemon's own standard error."},
    {"--splice-hold", nullptr, "MS", Kind::count, 0, 3600000, nullptr,
     [](DaemonConfig& c, const Value& v) { c.splice_hold = std::chrono::milliseconds(v.count); return true; },
     "how long a large packet passed pipe to pipe may wait for\n"
     "a full destination pipe, holding its sender, before it\n"
     "is read and queued instead (default 2, at most 3600000)."},
    {"--ack-hold", nullptr, "MICROSECONDS", Kind::count, 0, 1000000, nullptr,
     [](DaemonConfig& c, const Value& v) {
         c.router.ack_hold_remote = c.router.ack_hold_local = std::chrono::microseconds(v.count);
         return true;
     },
     "how long the ACK of a CMD may wait for the answer that\n"
     "follows it, so that both reach the client together\n"
     "(0: passed on at once). Default: 200 for a client on\n"
     "another host (one NATS message instead of two), 0 for\n"
     "one here."},
    {"--sched", nullptr, "batch|normal", Kind::choice, 0, kNoBound, "batch|normal",
     [](DaemonConfig& c, const Value& v) { c.batch = v.text == "batch"; return true; },
     "the daemon's scheduling policy (default batch): woken by\n"
     "a packet, it lets the writer run on to its next wait\n"
     "instead of taking its CPU at once, and reads what that\n"
     "writer sent meanwhile in one go. Started programs always\n"
     "get the normal policy."},
    {"--grace", nullptr, "SECONDS", Kind::seconds, 0, 3600, nullptr,
     [](DaemonConfig& c, const Value& v) { c.router.grace = v.time; return true; },
     "time between KILL, SIGTERM and SIGKILL when ending a\n"
     "process (default 2, at most 3600; fractions allowed)."},
    {"--file-root", nullptr, "DIR", Kind::text, 0, kNoBound, nullptr,
     [](DaemonConfig& c, const Value& v) { c.router.files.root = v.text; return true; },
     "the directory tree that the file service (FOPEN and the\n"
     "other file requests) may touch; paths that would leave\n"
     "it are refused (default: the daemon's working directory).\n"
     "Relative paths count from the requester's INVOKE\n"
     "directory (the daemon's own for the session program)."},
    {"--file-limit", nullptr, "N", Kind::count, 1, 1000000, nullptr,
     [](DaemonConfig& c, const Value& v) { c.router.files.per_process = static_cast<int>(v.count); return true; },
     "files one process may hold open (default 30)."},
    {"--file-total", nullptr, "N", Kind::count, 1, 1000000, nullptr,
     [](DaemonConfig& c, const Value& v) { c.router.files.total = static_cast<int>(v.count); return true; },
     "files all processes together may hold open (default 1024)."},
    {"--port", nullptr, "N", Kind::count, 0, 65535, nullptr,
     [](DaemonConfig& c, const Value& v) { c.port_number = static_cast<int>(v.count); return true; },
     "the TCP port (below). Without it: $VLDAEMON_SOCKET\n"
     "(decimal), else the services entry \"vldaemon\", else\n"
     "1537. 0 takes a free port. A port given here that is\n"
     "busy is a start error; a busy port found otherwise is\n"
     "logged and the daemon runs without one."},
    {"--no-port", nullptr, nullptr, Kind::flag, 0, kNoBound, nullptr,
     [](DaemonConfig& c, const Value&) { c.no_port = true; return true; },
     "open no TCP port."},
    {"--listen", nullptr, "ADDR", Kind::special, 0, kNoBound, "an IPv4 address (a.b.c.d)", set_listen,
     "the IPv4 address the port listens on (default\n"
     "127.0.0.1; 0.0.0.0 for every interface)."},
    {"--port-file", nullptr, "PATH", Kind::text, 1, kNoBound, nullptr,
     [](DaemonConfig& c, const Value& v) { c.port_file = v.text; return true; },
     "once the port listens, its number is written to PATH\n"
     "(one line, replaced atomically). The log also says\n"
     "\"listening on ADDR port N\". Without a port nothing\n"
     "is written."},
    {"--token-file", nullptr, "PATH", Kind::text, 1, kNoBound, nullptr,
     [](DaemonConfig& c, const Value& v) { c.token_file = v.text; return true; },
     "where the token is written (a new file, mode 0600).\n"
     "Default: $XDG_RUNTIME_DIR/vldaemon-PORT.token when\n"
     "XDG_RUNTIME_DIR is set, else there is no token. The\n"
     "file is removed when the daemon exits."},
    {"--allow", nullptr, "CIDR", Kind::special, 0, kNoBound, "a network a.b.c.d/n", add_allowed_network,
     "a network (a.b.c.d/n) whose hosts may ask QUERYP? on the\n"
     "port; repeatable. Loopback needs none."},
    {"--handshake-timeout", nullptr, "SECONDS", Kind::seconds, 0.001, 86400, nullptr,
     [](DaemonConfig& c, const Value& v) { c.port.handshake = v.time; return true; },
     "a connection to the port that has not completed a\n"
     "packet in this time before it attaches is closed\n"
     "(default 10; fractions allowed)."},
    {"--port-limits", nullptr, "PER_PEER,TOTAL", Kind::special, 0, kNoBound,
     "two whole numbers from 1 to 100000, separated by a comma", set_port_limits,
     "connections not attached yet, per peer address and in\n"
     "all (default 32,256); more are closed at once."},
    {"--capture", nullptr, "FILE", Kind::text, 1, kNoBound, nullptr,
     [](DaemonConfig& c, const Value& v) { c.capture_file = v.text; return true; },
     "write every routed packet to FILE as pcapng (link type\n"
     "USER0, the bytes as on the wire; mode 0600, a regular\n"
     "file). Written by a thread of its own; packets that\n"
     "find its queue full are dropped and counted."},
    {"--host", nullptr, "NAME", Kind::special, 0, kNoBound,
     "a name of 1 to 64 letters, digits, '-', '_' and '.'", set_host,
     "the host name this daemon answers for (default: the\n"
     "system's host name, which the library puts in its\n"
     "addresses \"pid@host\")."},
    {"--cluster", nullptr, "URL[,URL...]", Kind::text, 1, kNoBound, nullptr,
     [](DaemonConfig& c, const Value& v) { c.cluster_urls = v.text; c.want_cluster = true; return true; },
     "link to the daemons of other hosts through these NATS\n"
     "servers (default: $VLDAEMON_CLUSTER). A packet to\n"
     "\"pid@host\" of another host goes to that host's\n"
     "daemon, and so does a start request \"host:program\".\n"
     "A URL may not carry a user or password. A session\n"
     "program starts one heartbeat after the link is up."},
    {"--cluster-config", nullptr, "FILE", Kind::text, 1, kNoBound, nullptr,
     [](DaemonConfig& c, const Value& v) { c.cluster_config = v.text; c.want_cluster = true; return true; },
     "\"key = value\" lines: urls, user, password, token,\n"
     "nkey_public, nkey_seed (a file), creds (a file), tls_ca,\n"
     "tls_cert, tls_key, heartbeat_ms, dead_after_ms. A file\n"
     "holding a password or token must not be readable by\n"
     "others."},
    {"--cluster-creds", nullptr, "FILE", Kind::text, 1, kNoBound, nullptr,
     [](DaemonConfig& c, const Value& v) { c.cluster.creds_file = v.text; c.want_cluster = true; return true; },
     "NATS user credentials (JWT and nkey seed)."},
    {"--cluster-ca", nullptr, "FILE", Kind::text, 1, kNoBound, nullptr,
     [](DaemonConfig& c, const Value& v) { c.cluster.tls_ca = v.text; c.want_cluster = true; return true; },
     "CA certificates for TLS to the NATS servers."},
    {"--cluster-heartbeat", nullptr, "SECONDS", Kind::seconds, 0.001, 86400, nullptr,
     [](DaemonConfig& c, const Value& v) { c.cluster.heartbeat = v.time; return true; },
     "heartbeat period (default 1)."},
    {"--cluster-dead", nullptr, "SECONDS", Kind::seconds, 0.001, 86400, nullptr,
     [](DaemonConfig& c, const Value& v) { c.cluster.dead_after = v.time; return true; },
     "a host whose heartbeat stays away this long is lost:\n"
     "every process here that talked to a process there gets\n"
     "SRVR_ERR for it (default 3)."},
    {"--accept-remote-invoke", nullptr, nullptr, Kind::flag, 0, kNoBound, nullptr,
     [](DaemonConfig& c, const Value&) { c.router.accept_remote_invoke = true; return true; },
     "carry out start requests from other hosts (off by\n"
     "default: they are answered REJECT). The program still\n"
     "comes from --path."},
    {"--verbose", "-v", nullptr, Kind::flag, 0, kNoBound, nullptr,
     [](DaemonConfig& c, const Value&) { c.verbose = true; return true; },
     "also log one line per routed packet."},
    {"--help", "-h", nullptr, Kind::flag, 0, kNoBound, nullptr,
     [](DaemonConfig&, const Value&) { return true; },
     "print this text and exit.", ParseOutcome::Action::help},
    {"--version", nullptr, nullptr, Kind::flag, 0, kNoBound, nullptr,
     [](DaemonConfig&, const Value&) { return true; },
     "print \"vldaemon VERSION\" and exit.", ParseOutcome::Action::version},
};
// clang-format on

constexpr const char* kIntroduction =
    "usage: vldaemon [options] [-- PROGRAM [ARGS...]]\n"
    "\n"
    "The message-exchange daemon: starts programs of the tool family, routes the\n"
    "packets between them and tells each process when a peer ends.\n"
    "\n"
    "With \"-- PROGRAM [ARGS...]\" the daemon starts PROGRAM as its child\n"
    "(\"-dro_parentid dro -dro_parentname vldaemon\"), and when PROGRAM ends it ends\n"
    "the remaining processes of the session (KILL, then SIGTERM and SIGKILL after\n"
    "the grace period) and exits with PROGRAM's exit status (128+N for signal N).\n"
    "Without it the daemon serves until SIGTERM or SIGINT, then shuts down the\n"
    "same way and exits with status 0.\n"
    "\n"
    "options:\n";

constexpr const char* kDescription =
    "\n"
    "Programs outside the family (INVOKER, INVOKERE, INVOKERN) get DATA bodies on\n"
    "their standard input, one line per packet (a newline is added when missing);\n"
    "their standard output comes back to the invoker as one DATA packet per line\n"
    "(INVOKER), with standard error merged into it (INVOKERE), or is discarded\n"
    "(INVOKERN). KILL sends them SIGTERM (SIGKILL after the grace period), INTR\n"
    "sends SIGINT, STATUS? is answered \"BUSY running\", CMD, BEGIN and END are\n"
    "answered NAK.\n"
    "\n"
    "KILL to a process is passed on only from its invoker; INTR only from its\n"
    "invoker or from a peer with a CMD open between the two (sent, not yet\n"
    "answered by DONE or ERROR). Others are refused (NAK from the target) and\n"
    "logged.\n"
    "\n"
    "The TCP port. Processes that the daemon did not start talk to it over TCP\n"
    "with the same packets, to \"dro\":\n"
    "  QUERYP? \"daemon name address selector ByName|ByAddr\" (selector\n"
    "    FirstProcess, AllProcess, FirstPzelm or AllPzelm) is answered QUERYP\n"
    "    with one record \"program address status pid\" per process: the\n"
    "    program name, its address, its status word (IDLE, BUSY, ...) and its\n"
    "    pid, all separated by single spaces. No record: a body of one NUL.\n"
    "  ATTACH \"program token\" from the process's own address \"pid@host\":\n"
    "    program is the name it is listed under, token the daemon's token or\n"
    "    \"-\". AACK: the connection is from then on the process's channel,\n"
    "    routed like a started program's, with \"dro\" as its parent (so no peer\n"
    "    may KILL it; INTR only with a CMD open between the two). ANAK with a\n"
    "    reason: refused, and the connection closes.\n"
    "  DETACH (no body, from any process) is answered DACK; its peers get\n"
    "    SRVR_ERR \"detached\" and its channel closes. A connection that closes\n"
    "    without DETACH is a process that ended.\n"
    "From loopback, the daemon's own user and root may ask and attach; another\n"
    "user may attach with the token only. From any other address, attaching\n"
    "needs the token and asking needs --allow. Refusals are logged with the\n"
    "peer's ip:port; the token is never logged.\n"
    "\n"
    "Socket activation (systemd): with LISTEN_PID naming the daemon and\n"
    "LISTEN_FDS=1, descriptor 3 must be a listening TCP socket on an IPv4\n"
    "address, and it is the port (no --port, --no-port or --listen then).\n"
    "Anything else there is a start error; variables meant for another\n"
    "process are ignored. Programs the daemon starts see neither.\n"
    "\n"
    "The log goes to standard error, one line per event. Writing it never holds\n"
    "up routing: when standard error is not read, lines are dropped and their\n"
    "number is logged later.\n";

// A linear scan comparing the whole argument with each name and alias. "--port=80" matches nothing
// and becomes an unknown-option error; a value must be the next argument.
const Option* find_option(std::string_view arg) {
    for (const Option& option : kOptions)
        if (arg == option.name || (option.alias && arg == option.alias)) return &option;
    return nullptr;
}

// Bounds as people write them: 3600, 0.001, 1099511627776.
std::string bound_text(double bound) {
    // %.15g prints bounds as written in the table: 1099511627776 rather than 1.09951e+12, and
    // 0.001 rather than 1.000000e-03.
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", bound);
    return text;
}

// What a value of the option must be, for the message that refuses one.
std::string expectation(const Option& option) {
    // Builds the phrase that follows "is not" or "needs a value (" in a usage error.
    switch (option.kind) {
    case Kind::count:
        return "a whole number from " + bound_text(option.min) + " to " + bound_text(option.max);
    case Kind::seconds:
        return "a number of seconds from " + bound_text(option.min) + " to " +
               bound_text(option.max);
    // The last '|' becomes " or ": "pipe|socket" gives "pipe or socket", and a three-word list
    // "a|b|c" would give "a|b or c".
    case Kind::choice: {
        std::string words(option.expects);
        auto bar = words.rfind('|');
        return words.substr(0, bar) + " or " + words.substr(bar + 1);
    }
    case Kind::special:
        return option.expects;
    case Kind::text:
        return "a non-empty value";
    // A flag never takes a value, so no error message asks for one.
    case Kind::flag:
        break;
    }
    return {};
}

// Unsigned from_chars refuses a sign, leading blanks and empty text. A number too big for unsigned
// long long sets ec, so it is refused as well. Example: --file-limit 0 parses but is below min 1
// and is refused; --high-water 1e6 stops at 'e' and fails the end check.
std::optional<Value> parse_count(const Option& option, std::string_view text) {
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (static_cast<double>(n) < option.min || static_cast<double>(n) > option.max)
        return std::nullopt;
    return Value{text, n, {}};
}

// from_chars for double also accepts forms such as "1e-3", "nan" and "inf". Those pass here and
// are judged by the range test below.
std::optional<Value> parse_seconds(const Option& option, std::string_view text) {
    double seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // NaN fails both comparisons; infinities are out of every range.
    if (!(seconds >= option.min && seconds <= option.max)) return std::nullopt;
    // Rounds to the nearest millisecond after the range check. --grace 2.5 gives 2500 ms; --grace
    // 0.0004 is in range (min 0) and becomes 0 ms. --handshake-timeout 0.0004 is refused before
    // rounding because its min is 0.001.
    return Value{text, 0, std::chrono::milliseconds(std::llround(seconds * 1000))};
}

// Walks expects one '|'-separated word at a time and compares exactly, case included. "Socket"
// does not match "socket". The last word has no bar after it, so substr(0, npos) takes the rest.
std::optional<Value> parse_choice(const Option& option, std::string_view text) {
    std::string_view words = option.expects;
    while (!words.empty()) {
        auto bar = words.find('|');
        if (words.substr(0, bar) == text) return Value{text, 0, {}};
        words = bar == std::string_view::npos ? std::string_view{} : words.substr(bar + 1);
    }
    return std::nullopt;
}

// Dispatches on the row's kind. Only count, seconds and choice values, and text values shorter
// than min, are refused here; special and flag text reaches apply unchanged.
std::optional<Value> parse_value(const Option& option, std::string_view text) {
    switch (option.kind) {
    case Kind::count:
        return parse_count(option, text);
    case Kind::seconds:
        return parse_seconds(option, text);
    case Kind::choice:
        return parse_choice(option, text);
    case Kind::text:
        if (text.size() < static_cast<size_t>(option.min)) return std::nullopt;
        return Value{text, 0, {}};
    case Kind::special:
    case Kind::flag:
        return Value{text, 0, {}};
    }
    // Reached only with a Kind value outside the enumerators.
    return std::nullopt;
}

ParseOutcome usage_error(std::string message) {
    return {ParseOutcome::Action::usage_error, std::move(message)};
}

} // namespace

// Arguments are applied in order, straight into config. A later repeat overwrites an earlier one,
// except --allow, which appends. On a usage error, config keeps whatever earlier options set. A
// help or version flag returns at once, so "--help --bogus" prints help, while "--bogus --help" is
// a usage error.
ParseOutcome parse_command_line(int argc, const char* const* argv, DaemonConfig& config) {
    std::span<const char* const> args(argv, static_cast<size_t>(argc));
    for (size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--") {
            // Everything after "--" is the session program and its arguments. A trailing "--"
            // leaves the session empty.
            config.session.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        const Option* option = find_option(arg);
        if (!option) return usage_error("unknown option '" + std::string(arg) + "'");
        if (option->kind == Kind::flag) {
            // Flag appliers always return true, so the result is not checked.
            option->apply(config, {});
            if (option->action != ParseOutcome::Action::run) return {option->action, {}};
            continue;
        }
        // Example: a final "--grace" gives "--grace needs a value (a number of seconds from 0 to
        // 3600)".
        if (i + 1 >= args.size())
            return usage_error(std::string(option->name) + " needs a value (" +
                               expectation(*option) + ")");
        // The next argument is taken as the value whatever it looks like. "--path --verbose" sets
        // the path to "--verbose", and "--path --" uses "--" as the path instead of starting a
        // session.
        std::string_view text = args[++i];
        auto value = parse_value(*option, text);
        // apply runs only on a value that parse_value accepted; a special row refuses through
        // apply's false. Example: "--channel tcp" gives "--channel: 'tcp' is not pipe or socket".
        if (!value || !option->apply(config, *value))
            return usage_error(std::string(option->name) + ": '" + std::string(text) + "' is not " +
                               expectation(*option));
    }
    // A default ParseOutcome means run with the filled config.
    return {};
}

// Help text starts in a fixed column. "  --port N" is 10 characters and is padded with 11 spaces.
// "  --handshake-timeout SECONDS" is 29, at least 21, so its help starts on the next line,
// indented 21 spaces.
std::string usage_text() {
    constexpr size_t kHelpColumn = 21;
    std::string text = kIntroduction;
    for (const Option& option : kOptions) {
        std::string head = "  ";
        if (option.alias) head += std::string(option.alias) + ", ";
        head += option.name;
        if (option.value_name) head += std::string(" ") + option.value_name;
        text += head;
        if (head.size() < kHelpColumn)
            text.append(kHelpColumn - head.size(), ' ');
        else
            text += "\n" + std::string(kHelpColumn, ' ');
        for (char ch : std::string_view(option.help)) {
            // Each newline inside a help text is followed by the indent, so continuation lines
            // stay under the first.
            text += ch;
            if (ch == '\n') text.append(kHelpColumn, ' ');
        }
        text += '\n';
    }
    // The general description follows the option list, after its blank first line.
    return text + kDescription;
}

} // namespace zelm::daemon
