// Socket activation: vldaemon started the way systemd starts it, with a
// listening socket as descriptor 3 and LISTEN_FDS / LISTEN_PID naming it.
// The socket is served as the port; a descriptor that cannot be one is a
// start error; variables meant for another process leave descriptor 3 alone.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "port_util.h"
#include "support/c_argv.h"

extern char** environ;

namespace zelm::daemon_test {
namespace {

// The answer to a QUERYP? that finds no process.
const std::string kNoRecord(1, '\0');

// A descriptor the test owns.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// How LISTEN_PID names the daemon.
enum class PidIs { its_own, another, junk };

// vldaemon `args` with `passed` as its descriptor 3 (nothing there when -1),
// LISTEN_FDS=`fds` and LISTEN_PID as `pid_is` says; its standard error is
// read by the test.
class Activated {
  public:
    Activated(int passed, const std::string& fds, PidIs pid_is, std::vector<std::string> args) {
        std::vector<std::string> command = {VLDAEMON_BIN};
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv = c_argv(command);
        std::vector<std::string> env_text = {"LISTEN_FDS=" + fds};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LISTEN_", 7) != 0) env_text.emplace_back(*e);
        // The child writes its own pid into this one: only it knows it.
        char pid_var[32] = "LISTEN_PID=junk";
        std::vector<char*> env;
        for (auto& s : env_text)
            env.push_back(s.data());
        env.push_back(pid_var);
        env.push_back(nullptr);
        int log[2];
        if (::pipe2(log, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (pid_is != PidIs::junk) {
                // Only async-signal-safe work between fork and exec.
                unsigned long pid =
                    static_cast<unsigned long>(::getpid()) + (pid_is == PidIs::another ? 1 : 0);
                char digits[24];
                int n = 0;
                do {
                    digits[n++] = static_cast<char>('0' + pid % 10);
                    pid /= 10;
                } while (pid);
                char* out = pid_var + std::strlen("LISTEN_PID=");
                while (n)
                    *out++ = digits[--n];
                *out = '\0';
            }
            int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(log[1], 2);
            if (passed < 0)
                ::close(3);
            else if (passed == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(passed, 3);
            ::execve(VLDAEMON_BIN, argv.data(), env.data());
            ::_exit(127);
        }
        ::close(log[1]);
        log_fd_ = log[0];
    }
    ~Activated() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (log_fd_ >= 0) ::close(log_fd_);
    }
    Activated(const Activated&) = delete;
    Activated& operator=(const Activated&) = delete;

    // Reads the log until it holds `needle`; false at its end or time-out.
    bool wait_log(const std::string& needle) {
        while (log_.find(needle) == std::string::npos)
            if (!read_log()) return false;
        return true;
    }
    // SIGTERM unless it ends by itself (`ask` false), then its wait status,
    // or -1 when it does not end in time. The log is read to its end.
    int finish(bool ask) {
        if (ask) ::kill(pid_, SIGTERM);
        while (read_log()) {
        }
        int status = -1;
        if (log_end_ && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return status;
    }
    // The number after " port " in the line that says where it listens.
    int port() {
        if (!wait_log("listening on ")) return -1;
        size_t at = log_.find(" port ", log_.find("listening on "));
        return at == std::string::npos ? -1 : std::atoi(log_.c_str() + at + 6);
    }
    const std::string& log() const { return log_; }

  private:
    bool read_log() {
        pollfd p{log_fd_, POLLIN, 0};
        if (log_end_ || ::poll(&p, 1, static_cast<int>(kWait.count() * 1000)) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(log_fd_, buf, sizeof buf);
        if (n <= 0) {
            log_end_ = true;
            return false;
        }
        log_.append(buf, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int log_fd_ = -1;
    std::string log_;
    bool log_end_ = false;
};

// A QUERYP? over `port` is answered: the daemon serves it as its port.
void expect_port_served(int port) {
    auto tcp = connect_tcp(port);
    ASSERT_TRUE(tcp);
    tcp->address = "4242@elsewhere";
    tcp->send_packet("dro", "QUERYP?", "4242@elsewhere NULL NULL AllProcess ByName");
    EXPECT_EQ(tcp->read_packet(), packet(tcp->address, "dro", "QUERYP", kNoRecord));
}

TEST(SocketActivation, serves_the_listening_socket_passed_as_descriptor_3) {
    Fd listening;
    int port = listen_on_free_port(listening.fd);
    ASSERT_GT(port, 0);
    Activated d(listening.fd, "1", PidIs::its_own, {});
    // Only the daemon holds it from here: what is served is the daemon's.
    ::close(listening.fd);
    listening.fd = -1;
    ASSERT_TRUE(d.wait_log("listening on 127.0.0.1 port " + std::to_string(port) +
                           " (socket from the service manager)"))
        << d.log();
    expect_port_served(port);
    expect_port_served(port);
    EXPECT_EQ(d.finish(true), 0) << d.log();
}

// The socket and the variables are the daemon's alone: a program it starts
// sees neither (a child holding the listening socket would keep the port
// open after the daemon ends, and could accept its connections).
TEST(SocketActivation, started_programs_inherit_neither_the_socket_nor_the_variables) {
    Fd listening;
    ASSERT_GT(listen_on_free_port(listening.fd), 0);
    // A script, so that the daemon's "-dro_" arguments land after it.
    char dir[] = "/tmp/zelm-activation-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string script = std::string(dir) + "/check";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n"
               "[ -e /proc/self/fd/3 ] && echo inherited fd 3 >&2\n"
               "env | grep ^LISTEN_ >&2\n"
               "echo checked >&2\n"
               "exit 3\n";
    }
    ::chmod(script.c_str(), 0755);
    Activated d(listening.fd, "1", PidIs::its_own, {"--", script});
    int status = d.finish(false);
    ASSERT_TRUE(WIFEXITED(status)) << d.log();
    EXPECT_EQ(WEXITSTATUS(status), 3) << d.log();
    EXPECT_NE(d.log().find("checked"), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find("inherited fd 3"), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find("LISTEN_"), std::string::npos) << d.log();
    ::unlink(script.c_str());
    ::rmdir(dir);
}

// Variables inherited from some other process: descriptor 3 is not the
// daemon's to take or change, and the daemon opens its own port.
TEST(SocketActivation, variables_meant_for_another_process_leave_descriptor_3_alone) {
    for (PidIs pid_is : {PidIs::another, PidIs::junk}) {
        SCOPED_TRACE(pid_is == PidIs::another ? "another pid" : "junk");
        Fd listening;
        int passed_port = listen_on_free_port(listening.fd);
        ASSERT_GT(passed_port, 0);
        int flags = ::fcntl(listening.fd, F_GETFL);
        Activated d(listening.fd, "1", pid_is, {"--port", "0"});
        ASSERT_TRUE(d.wait_log("socket activation ignored: LISTEN_FDS is for process")) << d.log();
        int port = d.port();
        ASSERT_GT(port, 0) << d.log();
        EXPECT_NE(port, passed_port);
        expect_port_served(port);
        // The open file is shared with the daemon's descriptor 3: a daemon
        // that took it would have made it non-blocking.
        EXPECT_EQ(::fcntl(listening.fd, F_GETFL), flags);
        EXPECT_EQ(d.finish(true), 0) << d.log();
    }
}

TEST(SocketActivation, a_descriptor_that_cannot_be_the_port_is_a_start_error) {
    Fd listening;
    ASSERT_GT(listen_on_free_port(listening.fd), 0);
    Fd null_file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    Fd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
    Fd unbound_tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    Fd tcp6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_loopback;
    bool have_ipv6 = tcp6.fd >= 0 &&
                     ::bind(tcp6.fd, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0 &&
                     ::listen(tcp6.fd, 4) == 0;
    const std::string not_a_port = "is not a listening TCP socket on an IPv4 address";
    struct Case {
        const char* what;
        int passed;
        std::string fds;
        std::vector<std::string> args;
        int status;
        std::string logged;
    } cases[] = {
        {"a file", null_file.fd, "1", {}, 1, not_a_port},
        {"a pipe", pipe_read.fd, "1", {}, 1, not_a_port},
        {"a TCP socket that does not listen", unbound_tcp.fd, "1", {}, 1, not_a_port},
        {"a UDP socket", udp.fd, "1", {}, 1, not_a_port},
        {"nothing", -1, "1", {}, 1, "descriptor 3 from the service manager: Bad file descriptor"},
        {"two descriptors", listening.fd, "2", {}, 1, "passed 2 descriptors"},
        {"a count that is none", listening.fd, "one", {}, 1, "LISTEN_FDS \"one\" is not a count"},
        {"--port as well", listening.fd, "1", {"--port", "0"}, 2, "do not go with a socket"},
        {"--no-port as well", listening.fd, "1", {"--no-port"}, 2, "do not go with a socket"},
        {"an IPv6 socket", tcp6.fd, "1", {}, 1, not_a_port},
    };
    for (const auto& c : cases) {
        if (c.passed == tcp6.fd && !have_ipv6) continue;
        SCOPED_TRACE(c.what);
        Activated d(c.passed, c.fds, PidIs::its_own, c.args);
        int status = d.finish(false);
        ASSERT_TRUE(WIFEXITED(status)) << d.log();
        EXPECT_EQ(WEXITSTATUS(status), c.status) << d.log();
        EXPECT_NE(d.log().find(c.logged), std::string::npos) << d.log();
        EXPECT_EQ(d.log().find("listening on"), std::string::npos) << d.log();
    }
}

} // namespace
} // namespace zelm::daemon_test
