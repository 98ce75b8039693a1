// vldaemon: the message-exchange daemon of the tool family.
//
// main() is the daemon's start-up in named steps: read the options
// (daemon_config.cpp), watch signals (blocked and read from a signalfd, so a
// child's exit or SIGTERM is just another event in the loop), open the TCP
// port and write its token, open the cluster link, start the session
// program when one is given after "--", and run the event loop until the
// daemon is told to stop or the session has ended and every child is gone.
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

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "daemon_config.h"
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

int usage_error(const std::string& message) {
    std::fprintf(stderr, "vldaemon: %s\nTry 'vldaemon --help'.\n", message.c_str());
    return 2;
}

// A start error: logged, and the log given a moment to reach its reader.
int start_error(const std::string& line) {
    Log::event("%s", line.c_str());
    Log::flush(std::chrono::seconds(1));
    return 1;
}

// What the options leave to the environment, and the settings that are
// process-wide. Nothing is set before the whole command line was read.
void apply_settings(DaemonConfig& config) {
    Log::set_verbose(config.verbose);
    Channel::set_high_water(config.high_water);
    Channel::set_splice_hold(config.splice_hold);
    std::string path_list = config.path_list.value_or("");
    if (!config.path_list)
        if (const char* env = std::getenv("VLDAEMON_PATH")) path_list = env;
    config.path_list = path_list;
    std::vector<std::string> skipped;
    config.router.path.set(path_list, &skipped);
    for (const auto& dir : skipped)
        Log::event("program path: skipping %s (not a directory)", dir.c_str());
    if (const char* env = std::getenv("VLDAEMON_CLUSTER");
        env && *env && config.cluster_urls.empty()) {
        config.cluster_urls = env;
        config.want_cluster = true;
    }
}

// The cluster link's settings read and checked: nothing, or the usage error.
std::optional<std::string> resolve_cluster(DaemonConfig& config) {
    if (!config.want_cluster) return std::nullopt;
    if (!ClusterLink::available()) return std::string("built without cluster support (no libnats)");
    std::string error;
    ClusterOptions& cluster = config.cluster;
    if (!config.cluster_config.empty() &&
        !read_cluster_config(config.cluster_config, cluster, error))
        return error;
    if (!config.cluster_urls.empty() &&
        !parse_cluster_urls(config.cluster_urls, cluster.urls, error))
        return error;
    if (cluster.urls.empty()) return std::string("no cluster URL (--cluster or urls =)");
    if (!check_cluster_files(cluster, error)) return error;
    cluster.host = config.router.host;
    return std::nullopt;
}

// Signals become events: blocked, and read from the descriptor returned.
UniqueFd watch_signals() {
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&handled, sig);
    if (sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
        Log::event("sigprocmask failed: %s", std::strerror(errno));
        return UniqueFd();
    }
    ::signal(SIGPIPE, SIG_IGN); // a closed channel shows up as EPIPE on write
    // Under a file size limit (ulimit -f), a peer's FWRITE or the capture
    // file growing past it must fail that write (EFBIG), not end the daemon
    // and every session with it.
    ::signal(SIGXFSZ, SIG_IGN);
    UniqueFd signals(::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals) Log::event("signalfd failed: %s", std::strerror(errno));
    // Orphans of our children are reparented to us and reaped, never left as zombies.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return signals;
}

// The port number when none was given: found as the library finds it.
int default_port(std::string& source) {
    if (const char* env = std::getenv("VLDAEMON_SOCKET")) {
        auto parsed = parse_port(env);
        if (parsed && *parsed > 0) {
            source = "VLDAEMON_SOCKET";
            return *parsed;
        }
        Log::event("VLDAEMON_SOCKET \"%s\" is not a port number: ignored",
                   loggable(env, 64).c_str());
    }
    if (const servent* entry = ::getservbyname("vldaemon", nullptr)) {
        source = "the services entry";
        return ntohs(static_cast<uint16_t>(entry->s_port));
    }
    source = "the default";
    return 1537;
}

std::string address_text(in_addr_t address) {
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Opens the TCP port: the socket handed over by the service manager, the
// one asked for, or the default. A port given on the command line that
// cannot be had is a start error (false); a default one is logged and left out.
bool open_port(EventLoop& loop, Router& router, DaemonConfig& config, Activation& activation,
               std::optional<TcpPort>& port) {
    std::string error;
    if (activation.kind == Activation::Kind::socket) {
        port.emplace(loop, router, config.port);
        if (port->adopt(std::move(activation.fd), error)) return true;
        start_error("cannot serve the socket passed by the service manager: " + error);
        return false;
    }
    if (config.no_port) return true;
    std::string source = "--port";
    int number = config.port_number ? *config.port_number : default_port(source);
    config.port.port = number;
    port.emplace(loop, router, config.port);
    if (port->open(error)) return true;
    std::string listen = address_text(config.port.listen);
    if (config.port_number) {
        Log::event("cannot listen on %s port %d: %s", listen.c_str(), number, error.c_str());
        Log::flush(std::chrono::seconds(1));
        return false;
    }
    Log::event("cannot listen on %s port %d (from %s): %s; running without a TCP port",
               listen.c_str(), number, source.c_str(), error.c_str());
    port.reset();
    return true;
}

// The token that another user or host must show to attach, written where
// that user's tools find it, and the port file. False on a start error: a
// token or port file the operator named that cannot be written.
bool publish_port(TcpPort& port, const DaemonConfig& config, bool activated,
                  TokenFile& token_file) {
    Log::event("listening on %s port %d%s", address_text(port.address()).c_str(), port.port(),
               activated ? " (socket from the service manager)" : "");
    std::string token_path = config.token_file;
    bool own_path = !token_path.empty();
    if (!own_path)
        if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir)
            token_path = std::string(dir) + "/vldaemon-" + std::to_string(port.port()) + ".token";
    std::string error;
    if (token_path.empty()) {
        Log::event("no token file (no --token-file, no XDG_RUNTIME_DIR): only this user "
                   "and root may attach");
    } else if (auto token = make_token(); !token) {
        Log::event("no randomness for the token: only this user and root may attach");
        if (own_path) return false;
    } else if (!token_file.create(token_path, *token, !own_path, error)) {
        Log::event("cannot create the token file %s: %s", token_path.c_str(), error.c_str());
        if (own_path) {
            Log::flush(std::chrono::seconds(1));
            return false;
        }
    } else {
        port.set_token(std::move(*token));
        Log::event("token written to %s", token_path.c_str());
    }
    if (!config.port_file.empty() && !write_port_file(config.port_file, port.port())) {
        start_error("cannot write the port file " + config.port_file + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// A child's exit is handed to the router; SIGTERM, SIGINT and SIGHUP shut it down.
void handle_signals(EventLoop& loop, Router& router, int signals) {
    loop.add(signals, EPOLLIN, [&router, signals](uint32_t) {
        signalfd_siginfo info;
        while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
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
}

// Starts the program given after "--". The other hosts answer the link's
// first heartbeat within one period: only then can the session program's
// first start on another host find its daemon.
bool start_session(EventLoop& loop, Router& router, const DaemonConfig& config) {
    if (config.session.empty()) return true;
    if (config.want_cluster) {
        loop.add_timer(config.cluster.heartbeat, [&loop] { loop.stop(); });
        loop.run();
    }
    return router.shutting_down() || router.start_session(config.session);
}

} // namespace

int main(int argc, char** argv) {
    DaemonConfig config;
    ParseOutcome parsed = parse_command_line(argc, argv, config);
    switch (parsed.action) {
    case ParseOutcome::Action::help:
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    case ParseOutcome::Action::version:
        std::puts("vldaemon " ZELM_PROJECT_VERSION);
        return 0;
    case ParseOutcome::Action::usage_error:
        return usage_error(parsed.error);
    case ParseOutcome::Action::run:
        break;
    }
    apply_settings(config);

    // A socket handed over by the service manager takes the place of the port.
    Activation activation = take_activation_socket();
    if (activation.kind == Activation::Kind::error)
        return start_error("socket activation refused: " + activation.message);
    if (activation.kind == Activation::Kind::foreign)
        Log::event("socket activation ignored: %s", activation.message.c_str());
    bool activated = activation.kind == Activation::Kind::socket;
    if (activated && (config.port_number || config.no_port || config.listen_given))
        return usage_error("--port, --no-port and --listen do not go with a socket passed "
                           "by the service manager (LISTEN_FDS)");
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return start_error(std::string("gethostname failed: ") + std::strerror(errno));
    config.router.host = config.host_name.empty() ? std::string(host) : config.host_name;
    if (auto error = resolve_cluster(config)) return usage_error(*error);

    config.router.batch_scheduling = config.batch && use_batch_scheduling();
    UniqueFd signals = watch_signals();
    if (!signals) return 1;
    EventLoop loop;
    if (!loop.ok()) {
        Log::event("epoll_create1 failed: %s", std::strerror(errno));
        return 1;
    }
    Router router(loop, config.router);
    CaptureFile capture;
    if (!config.capture_file.empty()) {
        std::string error;
        if (!capture.open(config.capture_file, error))
            return start_error("cannot open the capture file " + loggable(config.capture_file) +
                               ": " + error);
        router.set_capture(&capture);
        Log::event("capturing routed packets to %s", loggable(config.capture_file).c_str());
    }
    std::optional<TcpPort> port;
    TokenFile token_file;
    if (!open_port(loop, router, config, activation, port)) return 1;
    if (port && !publish_port(*port, config, activated, token_file)) return 1;
    handle_signals(loop, router, signals.get());
    if (config.want_cluster) {
        std::string error;
        if (!router.open_cluster(config.cluster, error)) return start_error("cluster: " + error);
    }
    Log::event("daemon %d@%s started; program path: %s; channel: %s", static_cast<int>(::getpid()),
               config.router.host.c_str(),
               config.path_list->empty() ? "(none)" : config.path_list->c_str(),
               config.router.socket_channel ? "socket" : "pipe");
    if (!start_session(loop, router, config)) return 127;
    loop.run();
    if (!config.capture_file.empty()) {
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
