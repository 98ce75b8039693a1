// Harness implementation: temporary program directory, the daemon process,
// its log, and raw packet reads with time limits.
#include "daemon_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "wire/packet.h"

// The test's own environment goes to posix_spawn, so a variable such as ASAN_OPTIONS set just
// before a Daemon is built reaches vldaemon and its children.
extern char** environ;

namespace zelm::daemon_test {
namespace fs = std::filesystem;

// Frames one packet with the wire format's length prefix; append_packet refusing the fields (for
// example a body too long) becomes a runtime_error.
std::string packet(std::string_view dest, std::string_view src, std::string_view category,
                   std::string_view body) {
    std::string out;
    if (!wire::append_packet(out, dest, src, category, body))
        throw std::runtime_error("packet too long");
    return out;
}

// ---------------------------------------------------------------------------
// Link

Link::Link(int fd) : fd_(fd) {}
Link::~Link() {
    close();
}

// Setting fd_ to -1 makes a second close, and the destructor after it, a no-op instead of closing
// a descriptor number that may have been reused.
void Link::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Reads the leading decimal digits of the address: "7@nowhere" gives 7, and an address without
// leading digits gives 0.
pid_t Link::pid() const {
    return static_cast<pid_t>(std::strtol(address.c_str(), nullptr, 10));
}

// Waits up to limit for input, then does one read of at most 64 KiB into buf_. Returns false on
// timeout, poll error or end of stream; end of stream or a read error sets eof_, after which every
// call returns false at once. A poll interrupted by a signal restarts with the whole limit.
bool Link::fill(std::chrono::milliseconds limit) {
    if (eof_ || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
}

// The hello is newline-terminated lines: address, working directory, an argument count, then that
// many arguments. Each missing line may wait kWait; bytes after the last line stay in buf_ for
// read_packet. A count that is not a number reads as 0.
bool Link::read_hello() {
    auto line = [&](std::string& out) {
        size_t nl;
        while ((nl = buf_.find('\n')) == std::string::npos)
            if (!fill(kWait)) return false;
        out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
    };
    std::string count;
    if (!line(address) || !line(cwd) || !line(count)) return false;
    argv.resize(std::strtoul(count.c_str(), nullptr, 10));
    for (auto& arg : argv)
        if (!line(arg)) return false;
    return true;
}

// Loops over partial writes on a blocking descriptor, so a sender the daemon has paused waits
// inside this loop; a write of zero or an error other than EINTR throws.
void Link::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to relay failed");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void Link::send_packet(std::string_view dest, std::string_view category, std::string_view body) {
    send(packet(dest, address, category, body));
}

// The deadline is fixed once, so every fill shares one limit. A complete frame is cut from buf_
// and the rest kept for the next call; any status but need_more is a test failure. Less than 1 ms
// left truncates to 0 and ends the wait.
std::optional<std::string> Link::read_packet(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        wire::Frame frame = wire::next_frame(buf_);
        if (frame.status == wire::FrameStatus::complete) {
            std::string bytes = buf_.substr(0, frame.size);
            buf_.erase(0, frame.size);
            return bytes;
        }
        if (frame.status != wire::FrameStatus::need_more) {
            ADD_FAILURE() << "relay delivered bytes that are not a packet: " << buf_.substr(0, 16);
            return std::nullopt;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
}

// True only when end of stream is seen within limit; data that arrives meanwhile is appended to
// buf_, not discarded. fill failing without eof_ means timeout or poll error.
bool Link::closed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!fill(left) && !eof_) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Daemon

Daemon::Daemon(std::vector<std::string> args, std::vector<std::string> session_args, bool hold_log)
    : log_held_(hold_log) {
    // Layout under a unique directory: bin holds symlinks to relay_client, cat and sh and is
    // passed as --path; work is the directory invoked peers start in; relay.sock is where every
    // relay_client connects back.
    char tmpl[] = "/tmp/vldaemon_test.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    bin_dir_ = root_ + "/bin";
    work_dir_ = root_ + "/work";
    socket_path_ = root_ + "/relay.sock";
    fs::create_directory(bin_dir_);
    fs::create_directory(work_dir_);
    fs::create_symlink(RELAY_CLIENT_BIN, bin_dir_ + "/relay_client");
    fs::create_symlink("/bin/cat", bin_dir_ + "/cat");
    fs::create_symlink("/bin/sh", bin_dir_ + "/sh");
    // The zeroed buffer and size - 1 keep a terminating null even when gethostname truncates.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    host_ = host;

    // SOCK_CLOEXEC keeps the listening socket out of vldaemon and its children.
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("cannot listen on the relay socket");

    // All four ends are close-on-exec; the dup2 actions give the child fresh descriptors 1 and 2
    // without that flag, so only they reach vldaemon.
    int log_pipe[2];
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(log_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // vldaemon --path bin <args> -- relay_client --connect relay.sock <session_args>: the session
    // program is a relay_client, whose connection is the first one accepted.
    std::vector<std::string> command = {VLDAEMON_BIN, "--path", bin_dir_};
    command.insert(command.end(), args.begin(), args.end());
    command.insert(command.end(), {"--", RELAY_CLIENT_BIN, "--connect", socket_path_});
    command.insert(command.end(), session_args.begin(), session_args.end());
    std::vector<char*> argv;
    for (auto& s : command)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads /dev/null; stdout and stderr both go into the log pipe.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, log_pipe[1], 2);
    int rc = posix_spawn(&pid_, VLDAEMON_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(log_pipe[1]);
    // The parent's write end is closed first, so the reader sees end of stream once no child holds
    // the pipe.
    if (rc != 0) throw std::runtime_error("cannot start vldaemon");
    // The reader starts before the handshake so the daemon's output is drained while it starts,
    // and a failed connect can report the log.
    log_thread_ = std::thread([this, fd = log_pipe[0]] { read_log(fd); });
    session_ = accept_peer();
    if (!session_) throw std::runtime_error("the session client did not connect: " + log());
}

// Closing the session first lets the daemon end by itself; otherwise SIGTERM, then SIGKILL, each
// with 10 s. The log is released and a wake byte sent so the reader thread exits even if some
// child still holds the log pipe open; the write's result is ignored.
Daemon::~Daemon() {
    if (session_) session_->close();
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(10s)) {
            ::kill(pid_, SIGKILL);
            wait_exit(10s);
        }
    }
    release_log();
    if (::write(wake_[1], "x", 1) < 0) {
    }
    if (log_thread_.joinable()) log_thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// While log_held_ is set nothing is read, so the pipe fills and the daemon's writes to it block
// until release_log. The wake pipe is checked before reading, so log data still queued at that
// point is never read. log_done_ lets every waiter stop early.
void Daemon::read_log(int fd) {
    char chunk[4096];
    for (;;) {
        {
            std::unique_lock lock(log_mutex_);
            log_cv_.wait(lock, [&] { return !log_held_; });
        }
        // The log pipe stays open while any child of the daemon still holds
        // it; the wake pipe ends the reader when the test is done.
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        std::lock_guard lock(log_mutex_);
        log_.append(chunk, static_cast<size_t>(n));
        log_cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(log_mutex_);
    log_done_ = true;
    log_cv_.notify_all();
}

// Searches the whole log since start, so an earlier occurrence satisfies it; log_done_ ends the
// wait early, and the result is then true only if the needle is there.
bool Daemon::wait_log(std::string_view needle, std::chrono::milliseconds limit) {
    std::unique_lock lock(log_mutex_);
    return log_cv_.wait_for(lock, limit, [&] {
        return log_.find(needle) != std::string::npos || log_done_;
    }) && log_.find(needle) != std::string::npos;
}

// Counts non-overlapping matches: "aa" in "aaaa" counts 2.
bool Daemon::wait_log_count(std::string_view needle, size_t count,
                            std::chrono::milliseconds limit) {
    auto found = [&] {
        size_t n = 0;
        for (size_t at = log_.find(needle); at != std::string::npos;
             at = log_.find(needle, at + needle.size()))
            ++n;
        return n >= count;
    };
    std::unique_lock lock(log_mutex_);
    return log_cv_.wait_for(lock, limit, [&] { return found() || log_done_; }) && found();
}

// done runs with log_mutex_ held and receives the full log so far.
bool Daemon::wait_log_until(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds limit) {
    std::unique_lock lock(log_mutex_);
    return log_cv_.wait_for(lock, limit, [&] { return done(log_) || log_done_; }) && done(log_);
}

int Daemon::tcp_port() {
    const std::string_view needle = "listening on ";
    if (!wait_log(needle)) return -1;
    std::string text = log();
    size_t at = text.find(" port ", text.find(needle));
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 6);
}

void Daemon::release_log() {
    std::lock_guard lock(log_mutex_);
    log_held_ = false;
    log_cv_.notify_all();
}

std::string Daemon::log() {
    std::lock_guard lock(log_mutex_);
    return log_;
}

// Waits kWait for one connection, then its hello; on timeout or a short hello nullptr is returned
// and the Link's destructor closes the descriptor.
std::unique_ptr<Link> Daemon::accept_peer() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0)
        return nullptr;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    auto link = std::make_unique<Link>(fd);
    if (!link->read_hello()) return nullptr;
    return link;
}

// The INVOKE body is the working directory, then the command line; the answer is read before the
// new peer is accepted, and both are checked so a failure prints the log. The answer must be
// ACCEPT carrying the new peer's address.
std::unique_ptr<Link> Daemon::invoke_peer(Link& invoker, std::string_view extra_args) {
    std::string body = work_dir_ + " relay_client --connect " + socket_path_;
    if (!extra_args.empty()) body += " " + std::string(extra_args);
    invoker.send_packet("dro", "INVOKE", body);
    auto answer = invoker.read_packet();
    auto peer = accept_peer();
    EXPECT_TRUE(answer.has_value()) << log();
    EXPECT_TRUE(peer != nullptr) << log();
    if (!answer || !peer) return nullptr;
    EXPECT_EQ(*answer, packet(invoker.address, "dro", "ACCEPT", peer->address));
    return peer;
}

// pidfd_open lets this sleep until exit or limit; without it there is no wait, only one
// non-blocking waitpid. The status is returned once; after reaping, nullopt.
std::optional<int> Daemon::wait_exit(std::chrono::milliseconds limit) {
    if (reaped_) return std::nullopt;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(limit.count()));
        ::close(pidfd);
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    reaped_ = true;
    return status;
}

// VmHWM is the process's peak resident size in kB: "VmHWM:   12345 kB" gives 12345, since strtol
// skips the spaces; -1 when the line is absent.
long Daemon::peak_rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Binding to from before connect makes the daemon see that source address; any failure returns
// nullptr, and the Link closes the socket.
std::unique_ptr<Link> connect_tcp(int port, const char* ip, const char* from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto link = std::make_unique<Link>(fd);
    if (from) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &src.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return nullptr;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    return link;
}

// directory_iterator throws filesystem_error if the process's fd directory cannot be opened.
size_t open_fds(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

// The state letter follows the last ')' and a space, since the command name inside the parentheses
// may itself contain spaces or ')'; a zombie ('Z') or a missing stat file counts as not running.
bool process_running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

} // namespace zelm::daemon_test
