// Test harness for vldaemon: runs the real daemon binary with relay_client
// processes as its family programs, each relaying its channel to the test
// over a Unix socket, so that the test reads and writes the raw packet bytes
// that the daemon sees and sends.
//
// Every wait has a generous limit so that a daemon that hangs fails the case
// instead of stalling the suite; no assertion depends on how fast anything is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelm::daemon_test {

using namespace std::chrono_literals;
inline constexpr auto kWait = 15s;

// One packet's bytes, built with the shared codec.
std::string packet(std::string_view dest, std::string_view src, std::string_view category,
                   std::string_view body = {});

// The test's end of one relay_client.
class Link {
  public:
    explicit Link(int fd);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Reads the hello block; false on EOF or time-out.
    bool read_hello();
    std::string address; // "pid@host" as the client computed it
    std::string cwd;
    std::vector<std::string> argv;
    pid_t pid() const;

    void send(std::string_view bytes);
    // Sends a packet from this client's own address.
    void send_packet(std::string_view dest, std::string_view category, std::string_view body = {});
    // The next whole packet's bytes, or nothing on EOF or time-out.
    std::optional<std::string> read_packet(std::chrono::milliseconds limit = kWait);
    // True when the relay closed its side (nothing more arrives).
    bool closed(std::chrono::milliseconds limit = kWait);
    void close();
    int fd() const { return fd_; }

  private:
    bool fill(std::chrono::milliseconds limit);
    int fd_;
    std::string buf_;
    bool eof_ = false;
};

class Daemon {
  public:
    // Starts "vldaemon --path BIN <args> -- relay_client --connect SOCK <session_args>"
    // and accepts the session client. With `hold_log` nobody reads the
    // daemon's standard error until release_log().
    explicit Daemon(std::vector<std::string> args = {}, std::vector<std::string> session_args = {},
                    bool hold_log = false);
    ~Daemon();

    Link& session() { return *session_; }
    pid_t pid() const { return pid_; }
    const std::string& host() const { return host_; }
    const std::string& work_dir() const { return work_dir_; }
    const std::string& bin_dir() const { return bin_dir_; }
    const std::string& socket_path() const { return socket_path_; }

    // Accepts the next relay_client that connects.
    std::unique_ptr<Link> accept_peer();
    // Has `invoker` start another relay_client with INVOKE; checks the
    // ACCEPT bytes against the started client's own address.
    std::unique_ptr<Link> invoke_peer(Link& invoker, std::string_view extra_args = {});

    // Waits for the daemon to exit; its wait status, or nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = kWait);
    // Waits until the log holds `needle` (`count` times).
    bool wait_log(std::string_view needle, std::chrono::milliseconds limit = kWait);
    bool wait_log_count(std::string_view needle, size_t count,
                        std::chrono::milliseconds limit = kWait);
    // Waits until `done` holds for the log (or the log ends).
    bool wait_log_until(const std::function<bool(const std::string& log)>& done,
                        std::chrono::milliseconds limit = kWait);
    // The TCP port from the log line "listening on ADDR port N"; -1 when
    // the daemon opened none.
    int tcp_port();
    std::string log();
    void release_log();
    // Peak resident memory of the daemon in KiB (VmHWM).
    long peak_rss_kib() const;

  private:
    void read_log(int fd);

    std::string root_, bin_dir_, work_dir_, socket_path_, host_;
    int listen_fd_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::unique_ptr<Link> session_;
    std::mutex log_mutex_;
    std::condition_variable log_cv_;
    std::string log_;
    bool log_done_ = false;
    bool log_held_ = false;
    int wake_[2] = {-1, -1};
    std::thread log_thread_;
};

// A TCP connection to the daemon's port at `ip`, from `from` when given.
// Its Link's address is empty: set it to the address the test claims.
std::unique_ptr<Link> connect_tcp(int port, const char* ip = "127.0.0.1",
                                  const char* from = nullptr);

// Descriptors the process holds now.
size_t open_fds(pid_t pid);

// True while a process with this pid exists and is not a zombie.
bool process_running(pid_t pid);

} // namespace zelm::daemon_test
