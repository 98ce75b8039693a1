// See peer_harness.h. Every wait is a poll with a deadline.
#include "support/peer_harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wire/packet.h"

namespace zelm::test {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline`, clamped at 0 so poll never receives a negative wait, which poll
// would treat as waiting forever; a deadline passed 5 ms ago gives -5, then 0, and poll returns at
// once.
int left_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Sets `fd` to -1 after closing, so a second call on the same member (close_channel, then the
// destructor) closes nothing.
void close_if(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

// A program still running is killed and reaped so no zombie is left; after wait_exit has reaped
// it, pid_ is -1 and nothing is killed.
PeerHarness::~PeerHarness() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    close_if(to_fd_);
    close_if(from_fd_);
    close_if(err_fd_);
}

bool PeerHarness::start(const std::string& program, const std::vector<std::string>& args,
                        Mode mode) {
    // Zeroed, and gethostname gets one byte less than the buffer, so the name stays NUL-terminated
    // even when it is cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    host_ = host;
    int in_pipe[2], out_pipe[2], err_pipe[2], pair[2];
    // Every descriptor is made close-on-exec; dup2 clears that flag on its target, so only
    // descriptors 0, 1, 2 (and 5 in socket mode) reach the exec'd program.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    argv_s.push_back("-dro_parentid");
    argv_s.push_back(kParent);
    if (mode == Mode::pipe) {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    } else {
        // In socket mode one socketpair carries both directions; the child's end is moved to
        // descriptor 5, matching the "-dro_sockfd 5" argument.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        argv_s.push_back("-dro_sockfd");
        argv_s.push_back("5");
    }
    // Built before fork, so the child does no allocation between fork and exec; the pointers point
    // into argv_s, which outlives the exec.
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        if (mode == Mode::pipe) {
            ::dup2(in_pipe[0], 0);
            ::dup2(out_pipe[1], 1);
        } else {
            ::dup2(pair[1], 5);
            // In socket mode the program's standard input and output lead to /dev/null, so only
            // the socket carries packets.
            int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
        }
        ::dup2(err_pipe[1], 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // The parent closes the child's ends; if out_pipe[1] stayed open here, reads would never see
    // end-of-file after the program exits.
    if (mode == Mode::pipe) {
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        to_fd_ = in_pipe[1];
        from_fd_ = out_pipe[0];
    } else {
        ::close(pair[1]);
        to_fd_ = pair[0];
        // A second descriptor for the same socket, so stop_reading and close_channel can close the
        // reading and writing members separately, and close_if never closes one number twice.
        from_fd_ = ::dup(pair[0]);
    }
    ::close(err_pipe[1]);
    err_fd_ = err_pipe[0];
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

std::string PeerHarness::address() const {
    return std::to_string(pid_) + "@" + host_;
}

// Repeats after short writes and EINTR; a write of 0 or any other error returns false, leaving
// part of the bytes unsent.
bool PeerHarness::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(to_fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool PeerHarness::send(std::string_view dest, std::string_view src, std::string_view category,
                       std::string_view body) {
    std::string packet;
    if (!wire::append_packet(packet, dest, src, category, body)) return false;
    return send_raw(packet);
}

// Stderr is polled along with the output and drained here, so the program cannot block on a full
// stderr pipe while the harness waits for packets. EINTR is reported as read so callers loop with
// their remaining time.
PeerHarness::Pumped PeerHarness::pump(int timeout_ms) {
    if (from_fd_ < 0 || ended_) return Pumped::ended;
    char buf[65536];
    pollfd p[2] = {{from_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int r = ::poll(p, err_fd_ >= 0 ? 2 : 1, timeout_ms);
    if (r < 0 && errno == EINTR) return Pumped::read;
    if (r <= 0) return Pumped::timeout;
    if (err_fd_ >= 0 && p[1].revents) drain_stderr(0);
    if (p[0].revents) {
        ssize_t n = ::read(from_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) return Pumped::read;
        // Zero or an error other than EINTR marks the output ended for good; later pumps return
        // ended without reading.
        if (n <= 0) {
            ended_ = true;
            return Pumped::ended;
        }
        in_.append(buf, static_cast<size_t>(n));
        frame();
    }
    return Pumped::read;
}

void PeerHarness::frame() {
    // Each packet starts with kLengthDigits length digits counting the rest: length 20 needs 26
    // buffered bytes, and with 25 the loop waits for more. Bad digits set broken_, and framing
    // stops for good with the bytes left in in_.
    while (!broken_ && in_.size() >= wire::kLengthDigits) {
        long length = wire::parse_length(in_);
        if (length < 0) {
            broken_ = true;
            return;
        }
        size_t size = wire::kLengthDigits + static_cast<size_t>(length);
        if (in_.size() < size) return;
        Packet p;
        p.raw = in_.substr(0, size);
        in_.erase(0, size);
        wire::PacketView v;
        // When splitting fails, the packet is still delivered, with only raw filled in.
        if (wire::split_packet(std::string_view(p.raw).substr(wire::kLengthDigits), v)) {
            p.dest = v.dest;
            p.src = v.src;
            p.category = v.category;
            if (v.body) {
                p.body.assign(v.body, static_cast<size_t>(v.body_len));
                // Up to three trailing NUL bytes are padding and are removed from body.
                for (int i = 0; i < 3 && !p.body.empty() && p.body.back() == '\0'; ++i)
                    p.body.pop_back();
            }
        }
        // Answered questions go to queries_ rather than packets_, and framing continues with the
        // next packet.
        if (process_list_ && p.category == "QUERYP?" && p.dest == "dro") {
            send(p.src, "dro", "QUERYP", *process_list_);
            queries_.push_back(std::move(p));
            continue;
        }
        packets_.push_back(std::move(p));
    }
}

std::optional<Packet> PeerHarness::next_packet(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (packets_.empty()) {
        // Packets already framed are returned before broken_ is checked; after that, a timeout or
        // end yields nullopt.
        if (broken_ || pump(left_ms(deadline)) != Pumped::read) return std::nullopt;
    }
    Packet p = std::move(packets_.front());
    packets_.pop_front();
    return p;
}

// After the first successful poll the timeout drops to 0, so the loop only takes what is already
// waiting; end-of-file or an error closes err_fd_.
void PeerHarness::drain_stderr(int timeout_ms) {
    char buf[4096];
    pollfd p{err_fd_, POLLIN, 0};
    while (err_fd_ >= 0 && ::poll(&p, 1, timeout_ms) > 0) {
        ssize_t n = ::read(err_fd_, buf, sizeof buf);
        if (n <= 0) {
            close_if(err_fd_);
            return;
        }
        err_.append(buf, static_cast<size_t>(n));
        timeout_ms = 0;
    }
}

bool PeerHarness::wait_stderr(std::string_view needle, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Text already collected, by pump for example, counts; once stderr has closed without the
    // needle, this returns false.
    while (err_.find(needle) == std::string::npos) {
        if (err_fd_ < 0 || Clock::now() >= deadline) return false;
        pollfd p{err_fd_, POLLIN, 0};
        if (::poll(&p, 1, left_ms(deadline)) <= 0) continue;
        drain_stderr(0);
    }
    return true;
}

void PeerHarness::stop_reading() {
    close_if(from_fd_);
}

void PeerHarness::close_channel() {
    ended_ = true;
    close_if(to_fd_);
    close_if(from_fd_);
}

// Each round checks for exit without blocking, then waits on whatever can still signal progress:
// the channel (so queries get answered), then stderr, then a process descriptor.
int PeerHarness::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    // A pidfd would do; a poll on the stderr pipe's end is as good, as the
    // program holds it until it ends.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            drain_stderr(0);
            // An exit with status 3 gives 3; death by signal 9 gives 128 + 9 = 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= deadline) break;
        // A timeout from pump also takes this empty branch and loops; only an ended channel falls
        // through to the stderr wait.
        if (process_list_ && !broken_ && pump(left_ms(deadline)) != Pumped::ended) {
            // Questions the program asks on its way out are answered.
        } else if (err_fd_ >= 0) {
            pollfd p{err_fd_, POLLIN, 0};
            ::poll(&p, 1, left_ms(deadline));
            drain_stderr(0);
        } else {
            // Used once neither channel nor stderr is left; if the descriptor cannot be opened,
            // the loop gives up and the program is killed.
            int pidfd = static_cast<int>(::syscall(434 /* pidfd_open */, pid_, 0));
            if (pidfd < 0) break;
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, left_ms(deadline));
            ::close(pidfd);
        }
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
}

} // namespace zelm::test
