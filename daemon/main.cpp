// vldaemon: the message-exchange daemon of the tool family.
//
// main() reads the options, sets up signals (blocked and read from a
// signalfd, so a child's exit or SIGTERM is just another event in the loop),
// opens the TCP port, starts the session program when one is given after
// "--", and runs the event loop until the daemon is told to stop or the
// session has ended and every child is gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_loop.h"
#include "log.h"
#include "peer_text.h"
#include "port_access.h"
#include "router.h"
#include "socket_activation.h"
#include "tcp_port.h"
#include "zelm_version.h"

using namespace zelm::daemon;

namespace {

constexpr const char* kUsage =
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
    "options:\n"
    "  --path DIRS        colon-separated directories that programs may be started\n"
    "                     from (default: $VLDAEMON_PATH). Invocation requests name\n"
    "                     a program in one of them, or an absolute path inside one.\n"
    "                     PROGRAM after \"--\" is also looked up in $PATH.\n"
    "  --channel pipe|socket\n"
    "                     how started family programs are connected: two pipes on\n"
    "                     standard input and output (default), or a socketpair\n"
    "                     passed as \"-dro_sockfd 3\".\n"
    "  --high-water BYTES output queued for one process before whoever feeds it\n"
    "                     is paused (default 4194304). Nothing is dropped.\n"
    "  --memory-ceiling BYTES\n"
    "                     output queued for all processes together (default\n"
    "                     33554432). A broadcast that would pass it is refused;\n"
    "                     past it, the process with the largest unread queue is\n"
    "                     closed.\n"
    "  --child-stderr log|inherit\n"
    "                     children's standard error: read by the daemon and\n"
    "                     logged, escaped and rate-limited (default), or shared\n"
    "                     with the daemon's own standard error.\n"
    "  --splice-hold MS   how long a large packet passed pipe to pipe may wait for\n"
    "                     a full destination pipe, holding its sender, before it\n"
    "                     is read and queued instead (default 2).\n"
    "  --ack-hold MICROSECONDS\n"
    "                     how long the ACK of a CMD may wait for the answer that\n"
    "                     follows it, so that both reach the client together\n"
    "                     (0: passed on at once). Default: 200 for a client on\n"
    "                     another host (one NATS message instead of two), 0 for\n"
    "                     one here.\n"
    "  --sched batch|normal\n"
    "                     the daemon's scheduling policy (default batch): woken by\n"
    "                     a packet, it lets the writer run on to its next wait\n"
    "                     instead of taking its CPU at once, and reads what that\n"
    "                     writer sent meanwhile in one go. Started programs always\n"
    "                     get the normal policy.\n"
    "  --grace SECONDS    time between KILL, SIGTERM and SIGKILL when ending a\n"
    "                     process (default 2; fractions allowed).\n"
    "  --file-root DIR    the directory tree that the file service (FOPEN and the\n"
    "                     other file requests) may touch; paths that would leave\n"
    "                     it are refused (default: the daemon's working directory).\n"
    "                     Relative paths count from the requester's INVOKE\n"
    "                     directory (the daemon's own for the session program).\n"
    "  --file-limit N     files one process may hold open (default 30).\n"
    "  --file-total N     files all processes together may hold open (default 1024).\n"
    "  --port N           the TCP port (below). Without it: $VLDAEMON_SOCKET\n"
    "                     (decimal), else the services entry \"vldaemon\", else\n"
    "                     1537. 0 takes a free port. A port given here that is\n"
    "                     busy is a start error; a busy port found otherwise is\n"
    "                     logged and the daemon runs without one.\n"
    "  --no-port          open no TCP port.\n"
    "  --listen ADDR      the IPv4 address the port listens on (default\n"
    "                     127.0.0.1; 0.0.0.0 for every interface).\n"
    "  --port-file PATH   once the port listens, its number is written to PATH\n"
    "                     (one line, replaced atomically). The log also says\n"
    "                     \"listening on ADDR port N\". Without a port nothing\n"
    "                     is written.\n"
    "  --token-file PATH  where the token is written (a new file, mode 0600).\n"
    "                     Default: $XDG_RUNTIME_DIR/vldaemon-PORT.token when\n"
    "                     XDG_RUNTIME_DIR is set, else there is no token. The\n"
    "                     file is removed when the daemon exits.\n"
    "  --allow CIDR       a network (a.b.c.d/n) whose hosts may ask QUERYP? on the\n"
    "                     port; repeatable. Loopback needs none.\n"
    "  --handshake-timeout SECONDS\n"
    "                     a connection to the port that has not completed a\n"
    "                     packet in this time before it attaches is closed\n"
    "                     (default 10; fractions allowed).\n"
    "  --port-limits PER_PEER,TOTAL\n"
    "                     connections not attached yet, per peer address and in\n"
    "                     all (default 32,256); more are closed at once.\n"
    "  --capture FILE     write every routed packet to FILE as pcapng (link type\n"
    "                     USER0, the bytes as on the wire; mode 0600, a regular\n"
    "                     file). Written by a thread of its own; packets that\n"
    "                     find its queue full are dropped and counted.\n"
    "  --host NAME        the host name this daemon answers for (default: the\n"
    "                     system's host name, which the library puts in its\n"
    "                     addresses \"pid@host\").\n"
    "  --cluster URL[,URL...]\n"
    "                     link to the daemons of other hosts through these NATS\n"
    "                     servers (default: $VLDAEMON_CLUSTER). A packet to\n"
    "                     \"pid@host\" of another host goes to that host's\n"
    "                     daemon, and so does a start request \"host:program\".\n"
    "                     A URL may not carry a user or password. A session\n"
    "                     program starts one heartbeat after the link is up.\n"
    "  --cluster-config FILE\n"
    "                     \"key = value\" lines: urls, user, password, token,\n"
    "                     nkey_public, nkey_seed (a file), creds (a file), tls_ca,\n"
    "                     tls_cert, tls_key, heartbeat_ms, dead_after_ms. A file\n"
    "                     holding a password or token must not be readable by\n"
    "                     others.\n"
    "  --cluster-creds FILE  NATS user credentials (JWT and nkey seed).\n"
    "  --cluster-ca FILE  CA certificates for TLS to the NATS servers.\n"
    "  --cluster-heartbeat SECONDS\n"
    "                     heartbeat period (default 1).\n"
    "  --cluster-dead SECONDS\n"
    "                     a host whose heartbeat stays away this long is lost:\n"
    "                     every process here that talked to a process there gets\n"
    "                     SRVR_ERR for it (default 3).\n"
    "  --accept-remote-invoke\n"
    "                     carry out start requests from other hosts (off by\n"
    "                     default: they are answered REJECT). The program still\n"
    "                     comes from --path.\n"
    "  -v, --verbose      also log one line per routed packet.\n"
    "  -h, --help         print this text and exit.\n"
    "  --version          print \"vldaemon VERSION\" and exit.\n"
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

int usage_error(const char* fmt, const char* arg) {
    std::fprintf(stderr, "vldaemon: ");
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\nTry 'vldaemon --help'.\n");
    return 2;
}

bool parse_seconds(const char* v, std::chrono::milliseconds& out) {
    char* end = nullptr;
    double seconds = v ? std::strtod(v, &end) : -1;
    if (!v || *end || !(seconds >= 0) || seconds > 1e6) return false;
    out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    return true;
}

std::optional<int> parse_port(std::string_view text) {
    int port = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 ||
        port > 65535)
        return std::nullopt;
    return port;
}

bool write_port_file(const std::string& path, int port) {
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    std::string text = std::to_string(port) + "\n";
    bool ok =
        fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fd.reset();
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

// Nearly every packet wakes the daemon while its writer still runs: a
// client that sent a CMD goes on to wait for the answer, a server that sent
// the ACK goes on to its callback and the DONE. Woken with the normal
// policy, the daemon takes the CPU from the writer at once, and on a busy
// (or single) CPU every packet then costs two extra switches and a read of
// its own. A batch thread is not preferred on wake-up: the writer runs on
// to its wait, and the daemon reads what it sent meanwhile in one go (the
// ACK and the DONE together). An idle CPU still takes the daemon at once.
// Threads started later inherit the policy; started programs get the normal
// one back (process_spawn.h). A policy that the operator chose by starting
// the daemon under another one stands. True when the daemon is a batch
// thread now.
bool use_batch_scheduling() {
    if (::sched_getscheduler(0) != SCHED_OTHER) return false;
    sched_param priority{};
    if (::sched_setscheduler(0, SCHED_BATCH, &priority) == 0) return true;
    Log::event("batch scheduling refused (%s): normal policy kept", std::strerror(errno));
    return false;
}

} // namespace

int main(int argc, char** argv) {
    RouterOptions options;
    PortOptions port_options;
    std::optional<int> port_arg;
    bool no_port = false, listen_given = false;
    std::string port_file, token_path, capture_path;
    std::string path_list;
    bool have_path = false;
    std::vector<std::string> session;
    ClusterOptions cluster;
    std::string cluster_urls, cluster_config, host_name;
    bool want_cluster = false;
    bool batch = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--") {
            for (++i; i < argc; ++i)
                session.emplace_back(argv[i]);
            break;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::puts("vldaemon " ZELM_PROJECT_VERSION);
            return 0;
        } else if (arg == "-v" || arg == "--verbose") {
            Log::set_verbose(true);
        } else if (arg == "--path") {
            const char* v = value();
            if (!v) return usage_error("%s needs a value", "--path");
            path_list = v;
            have_path = true;
        } else if (arg == "--channel") {
            const char* v = value();
            if (!v) return usage_error("%s needs a value", "--channel");
            if (std::string_view(v) == "socket")
                options.socket_channel = true;
            else if (std::string_view(v) == "pipe")
                options.socket_channel = false;
            else
                return usage_error("unknown channel type '%s'", v);
        } else if (arg == "--high-water") {
            const char* v = value();
            char* end = nullptr;
            unsigned long long bytes = v ? std::strtoull(v, &end, 10) : 0;
            if (!v || *end || bytes == 0)
                return usage_error("bad --high-water value '%s'", v ? v : "");
            Channel::set_high_water(static_cast<size_t>(bytes));
        } else if (arg == "--memory-ceiling") {
            const char* v = value();
            char* end = nullptr;
            unsigned long long bytes = v ? std::strtoull(v, &end, 10) : 0;
            if (!v || *end || bytes == 0)
                return usage_error("bad --memory-ceiling value '%s'", v ? v : "");
            options.memory_ceiling = static_cast<size_t>(bytes);
        } else if (arg == "--child-stderr") {
            const char* v = value();
            if (!v) return usage_error("%s needs a value", "--child-stderr");
            if (std::string_view(v) == "inherit")
                options.child_stderr_inherit = true;
            else if (std::string_view(v) == "log")
                options.child_stderr_inherit = false;
            else
                return usage_error("unknown --child-stderr value '%s'", v);
        } else if (arg == "--splice-hold") {
            const char* v = value();
            char* end = nullptr;
            long long ms = v ? std::strtoll(v, &end, 10) : -1;
            if (!v || *end || ms < 0)
                return usage_error("bad --splice-hold value '%s'", v ? v : "");
            Channel::set_splice_hold(std::chrono::milliseconds(ms));
        } else if (arg == "--file-root") {
            const char* v = value();
            if (!v) return usage_error("%s needs a value", "--file-root");
            options.files.root = v;
        } else if (arg == "--file-limit" || arg == "--file-total") {
            const char* v = value();
            char* end = nullptr;
            long n = v ? std::strtol(v, &end, 10) : 0;
            if (!v || *end || n < 1 || n > 1000000)
                return usage_error("bad file limit '%s'", v ? v : "");
            (arg == "--file-limit" ? options.files.per_process : options.files.total) =
                static_cast<int>(n);
        } else if (arg == "--port") {
            const char* v = value();
            port_arg = v ? parse_port(v) : std::nullopt;
            if (!port_arg) return usage_error("bad --port value '%s'", v ? v : "");
        } else if (arg == "--no-port") {
            no_port = true;
        } else if (arg == "--listen") {
            const char* v = value();
            in_addr addr{};
            if (!v || ::inet_pton(AF_INET, v, &addr) != 1)
                return usage_error("bad --listen address '%s'", v ? v : "");
            port_options.listen = addr.s_addr;
            listen_given = true;
        } else if (arg == "--capture") {
            const char* v = value();
            if (!v || !*v) return usage_error("%s needs a value", "--capture");
            capture_path = v;
        } else if (arg == "--port-file" || arg == "--token-file") {
            const char* v = value();
            if (!v || !*v) return usage_error("%s needs a value", argv[i - (v ? 1 : 0)]);
            (arg == "--port-file" ? port_file : token_path) = v;
        } else if (arg == "--allow") {
            const char* v = value();
            auto net = v ? parse_network(v) : std::nullopt;
            if (!net) return usage_error("bad --allow network '%s'", v ? v : "");
            port_options.allow.push_back(*net);
        } else if (arg == "--handshake-timeout") {
            const char* v = value();
            if (!parse_seconds(v, port_options.handshake) || port_options.handshake.count() == 0)
                return usage_error("bad --handshake-timeout value '%s'", v ? v : "");
        } else if (arg == "--port-limits") {
            const char* v = value();
            unsigned long per_peer = 0, total = 0;
            char* end = nullptr;
            if (v) per_peer = std::strtoul(v, &end, 10);
            if (v && *end == ',') total = std::strtoul(end + 1, &end, 10);
            if (!v || *end || per_peer == 0 || total == 0 || per_peer > 100000 || total > 100000)
                return usage_error("bad --port-limits value '%s'", v ? v : "");
            port_options.per_peer = per_peer;
            port_options.pending = total;
        } else if (arg == "--host") {
            const char* v = value();
            if (!v || !*v || std::strlen(v) > 64)
                return usage_error("bad --host value '%s'", v ? v : "");
            for (const char* c = v; *c; ++c)
                if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '-' && *c != '_' &&
                    *c != '.')
                    return usage_error("bad --host value '%s'", v);
            host_name = v;
        } else if (arg == "--cluster" || arg == "--cluster-config" || arg == "--cluster-creds" ||
                   arg == "--cluster-ca") {
            const char* v = value();
            if (!v || !*v) return usage_error("%s needs a value", argv[i - (v ? 1 : 0)]);
            if (arg == "--cluster")
                cluster_urls = v;
            else if (arg == "--cluster-config")
                cluster_config = v;
            else if (arg == "--cluster-creds")
                cluster.creds_file = v;
            else
                cluster.tls_ca = v;
            want_cluster = true;
        } else if (arg == "--cluster-heartbeat" || arg == "--cluster-dead") {
            const char* v = value();
            std::chrono::milliseconds ms{};
            if (!parse_seconds(v, ms) || ms.count() == 0)
                return usage_error("bad cluster time '%s'", v ? v : "");
            (arg == "--cluster-heartbeat" ? cluster.heartbeat : cluster.dead_after) = ms;
        } else if (arg == "--accept-remote-invoke") {
            options.accept_remote_invoke = true;
        } else if (arg == "--ack-hold") {
            const char* v = value();
            char* end = nullptr;
            long us = v ? std::strtol(v, &end, 10) : -1;
            if (!v || *end || us < 0 || us > 1000000)
                return usage_error("bad --ack-hold value '%s'", v ? v : "");
            options.ack_hold_remote = options.ack_hold_local = std::chrono::microseconds(us);
        } else if (arg == "--sched") {
            const char* v = value();
            if (!v || (std::strcmp(v, "batch") != 0 && std::strcmp(v, "normal") != 0))
                return usage_error("bad --sched value '%s' (batch or normal)", v ? v : "");
            batch = std::strcmp(v, "batch") == 0;
        } else if (arg == "--grace") {
            const char* v = value();
            char* end = nullptr;
            double seconds = v ? std::strtod(v, &end) : -1;
            if (!v || *end || seconds < 0) return usage_error("bad --grace value '%s'", v ? v : "");
            options.grace = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        } else {
            return usage_error("unknown option '%s'", argv[i]);
        }
    }
    if (!have_path) {
        if (const char* env = std::getenv("VLDAEMON_PATH")) path_list = env;
    }
    std::vector<std::string> skipped;
    options.path.set(path_list, &skipped);
    for (const auto& dir : skipped)
        Log::event("program path: skipping %s (not a directory)", dir.c_str());

    // A socket handed over by the service manager takes the place of the port.
    Activation activation = take_activation_socket();
    if (activation.kind == Activation::Kind::error) {
        Log::event("socket activation refused: %s", activation.message.c_str());
        Log::flush(std::chrono::seconds(1));
        return 1;
    }
    if (activation.kind == Activation::Kind::foreign)
        Log::event("socket activation ignored: %s", activation.message.c_str());
    bool activated = activation.kind == Activation::Kind::socket;
    if (activated && (port_arg || no_port || listen_given))
        return usage_error("%s", "--port, --no-port and --listen do not go with a socket passed "
                                 "by the service manager (LISTEN_FDS)");

    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        Log::event("gethostname failed: %s", std::strerror(errno));
        return 1;
    }
    options.host = host_name.empty() ? std::string(host) : host_name;

    if (const char* env = std::getenv("VLDAEMON_CLUSTER"); env && *env && cluster_urls.empty()) {
        cluster_urls = env;
        want_cluster = true;
    }
    if (want_cluster) {
        if (!ClusterLink::available())
            return usage_error("%s", "built without cluster support (no libnats)");
        std::string error;
        if (!cluster_config.empty() && !read_cluster_config(cluster_config, cluster, error))
            return usage_error("%s", error.c_str());
        if (!cluster_urls.empty() && !parse_cluster_urls(cluster_urls, cluster.urls, error))
            return usage_error("%s", error.c_str());
        if (cluster.urls.empty()) return usage_error("%s", "no cluster URL (--cluster or urls =)");
        if (!check_cluster_files(cluster, error)) return usage_error("%s", error.c_str());
        cluster.host = options.host;
    }

    options.batch_scheduling = batch && use_batch_scheduling();

    // Signals become events: block them and read them from a signalfd.
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&handled, sig);
    if (sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
        Log::event("sigprocmask failed: %s", std::strerror(errno));
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN); // a closed channel shows up as EPIPE on write
    // Under a file size limit (ulimit -f), a peer's FWRITE or the capture
    // file growing past it must fail that write (EFBIG), not end the daemon
    // and every session with it.
    ::signal(SIGXFSZ, SIG_IGN);
    UniqueFd signals(::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals) {
        Log::event("signalfd failed: %s", std::strerror(errno));
        return 1;
    }
    // Orphans of our children are reparented to us and reaped, never left as zombies.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    EventLoop loop;
    if (!loop.ok()) {
        Log::event("epoll_create1 failed: %s", std::strerror(errno));
        return 1;
    }
    Router router(loop, options);
    CaptureFile capture;
    if (!capture_path.empty()) {
        std::string error;
        if (!capture.open(capture_path, error)) {
            Log::event("cannot open the capture file %s: %s", loggable(capture_path).c_str(),
                       error.c_str());
            Log::flush(std::chrono::seconds(1));
            return 1;
        }
        router.set_capture(&capture);
        Log::event("capturing routed packets to %s", loggable(capture_path).c_str());
    }

    // The TCP port: handed over by the service manager, or found as the
    // library finds it.
    std::optional<TcpPort> port;
    TokenFile token_file;
    if (activated) {
        port.emplace(loop, router, port_options);
        std::string error;
        if (!port->adopt(std::move(activation.fd), error)) {
            Log::event("cannot serve the socket passed by the service manager: %s", error.c_str());
            Log::flush(std::chrono::seconds(1));
            return 1;
        }
    } else if (!no_port) {
        bool given = port_arg.has_value();
        std::string source = "--port";
        int number = port_arg.value_or(-1);
        if (!given) {
            if (const char* env = std::getenv("VLDAEMON_SOCKET")) {
                auto parsed = parse_port(env);
                if (parsed && *parsed > 0) {
                    number = *parsed;
                    source = "VLDAEMON_SOCKET";
                } else {
                    Log::event("VLDAEMON_SOCKET \"%s\" is not a port number: ignored",
                               loggable(env, 64).c_str());
                }
            }
        }
        if (number < 0) {
            if (const servent* entry = ::getservbyname("vldaemon", nullptr)) {
                number = ntohs(static_cast<uint16_t>(entry->s_port));
                source = "the services entry";
            } else {
                number = 1537;
                source = "the default";
            }
        }
        port_options.port = number;
        port.emplace(loop, router, port_options);
        std::string error;
        char listen_text[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &port_options.listen, listen_text, sizeof listen_text);
        if (!port->open(error)) {
            if (given) {
                Log::event("cannot listen on %s port %d: %s", listen_text, number, error.c_str());
                Log::flush(std::chrono::seconds(1));
                return 1;
            }
            Log::event("cannot listen on %s port %d (from %s): %s; running without a TCP port",
                       listen_text, number, source.c_str(), error.c_str());
            port.reset();
        }
    }
    if (port) {
        char listen_text[INET_ADDRSTRLEN] = "?";
        in_addr_t address = port->address();
        ::inet_ntop(AF_INET, &address, listen_text, sizeof listen_text);
        std::string error;
        Log::event("listening on %s port %d%s", listen_text, port->port(),
                   activated ? " (socket from the service manager)" : "");
        bool own_path = !token_path.empty();
        if (!own_path)
            if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir)
                token_path =
                    std::string(dir) + "/vldaemon-" + std::to_string(port->port()) + ".token";
        if (token_path.empty()) {
            Log::event("no token file (no --token-file, no XDG_RUNTIME_DIR): only this user "
                       "and root may attach");
        } else if (auto token = make_token(); !token) {
            Log::event("no randomness for the token: only this user and root may attach");
            if (own_path) return 1;
        } else if (!token_file.create(token_path, *token, !own_path, error)) {
            Log::event("cannot create the token file %s: %s", token_path.c_str(), error.c_str());
            if (own_path) {
                Log::flush(std::chrono::seconds(1));
                return 1;
            }
        } else {
            port->set_token(std::move(*token));
            Log::event("token written to %s", token_path.c_str());
        }
        if (!port_file.empty() && !write_port_file(port_file, port->port())) {
            Log::event("cannot write the port file %s: %s", port_file.c_str(),
                       std::strerror(errno));
            Log::flush(std::chrono::seconds(1));
            return 1;
        }
    }
    loop.add(signals.get(), EPOLLIN, [&](uint32_t) {
        signalfd_siginfo info;
        while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGCHLD) {
                int status = 0;
                pid_t pid;
                while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0)
                    router.child_exited(pid, status);
            } else {
                router.shut_down(sigabbrev_np(static_cast<int>(info.ssi_signo)));
            }
        }
    });

    const auto heartbeat = cluster.heartbeat;
    if (want_cluster) {
        std::string error;
        if (!router.open_cluster(std::move(cluster), error)) {
            Log::event("cluster: %s", error.c_str());
            Log::flush(std::chrono::seconds(1));
            return 1;
        }
    }
    Log::event("daemon %d@%s started; program path: %s; channel: %s", static_cast<int>(::getpid()),
               options.host.c_str(), path_list.empty() ? "(none)" : path_list.c_str(),
               options.socket_channel ? "socket" : "pipe");
    if (!session.empty()) {
        // The other hosts answer the link's first heartbeat within one
        // period: only then can the session program's first start on
        // another host find its daemon.
        if (want_cluster) {
            loop.add_timer(heartbeat, [&loop] { loop.stop(); });
            loop.run();
        }
        if (!router.shutting_down() && !router.start_session(session)) return 127;
    }
    loop.run();
    if (!capture_path.empty()) {
        router.set_capture(nullptr);
        capture.close(std::chrono::seconds(5));
        Log::event("capture: %zu packets written, %zu dropped", capture.written(),
                   capture.dropped());
    }
    Log::event("daemon stopped, exit status %d", router.exit_status());
    // Lines still queued get a moment; a log nobody reads does not keep the
    // daemon from exiting.
    Log::flush(std::chrono::seconds(1));
    return router.exit_status();
}
