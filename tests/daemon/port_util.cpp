// Port test helpers (port_util.h).
#include "port_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/c_argv.h"

// posix_spawn below is given environ, so the daemon sees variables that a test has set, such as
// VLDAEMON_SOCKET.
extern char** environ;

namespace zelm::daemon_test {

std::unique_ptr<Link> attach(int port, const std::string& address, const std::string& program,
                             const std::string& token, const char* ip, const char* from) {
    auto link = connect_tcp(port, ip, from);
    if (!link) {
        ADD_FAILURE() << "cannot connect to port " << port;
        return nullptr;
    }
    link->address = address;
    link->send_packet("dro", "ATTACH", program + " " + token);
    auto answer = link->read_packet();
    // answer is an optional, so a missing answer also differs from the AACK and is reported as
    // "nothing".
    if (answer != packet(address, "dro", "AACK")) {
        ADD_FAILURE() << "ATTACH answered " << answer.value_or("nothing");
        return nullptr;
    }
    return link;
}

std::string own_test_address(Daemon& d) {
    return std::to_string(::getpid()) + "@" + d.host();
}

std::string run_as_nobody(const std::vector<std::string>& args) {
    int out[2];
    // O_CLOEXEC closes the read end in the child at exec. The write end dup2'd onto fd 1 does not
    // carry the flag, so the child's stdout survives exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    std::vector<std::string> command = {PORT_CLIENT_BIN};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv = c_argv(command);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls between fork and exec.
        ::dup2(out[1], 1);
        // Groups, then gid, then uid: once setresuid has dropped root, the group changes would no
        // longer be allowed. Exit codes 111 and 112 mark these failures, and any status of 100 or
        // more is reported as not having run as nobody.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(111);
        ::execv(argv[0], argv.data());
        ::_exit(112);
    }
    ::close(out[1]);
    std::string text;
    char chunk[4096];
    ssize_t n;
    // read returns end of file only when every write end is closed, which is why the parent closes
    // its copy first.
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) >= 100)
        return "port_client did not run as nobody (status " + std::to_string(status) + ")";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool private_network(const std::vector<const char*>& addresses) {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq lo{};
    std::snprintf(lo.ifr_name, IFNAMSIZ, "lo");
    // After the first failure, the && chain skips every later ioctl, and ok stays false.
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    int alias = 1;
    for (const char* address : addresses) {
        ifreq req{};
        // Each address gets its own alias, lo:1, lo:2 and so on, in the order given.
        std::snprintf(req.ifr_name, IFNAMSIZ, "lo:%d", alias++);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &sin.sin_addr);
        std::memcpy(&req.ifr_addr, &sin, sizeof sin);
        ok = ok && ::ioctl(s, SIOCSIFADDR, &req) == 0;
    }
    ::close(s);
    return ok;
}

int listen_on_free_port(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, so bind picks a free port, which getsockname reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

std::optional<int> run_daemon_alone(const std::vector<std::string>& args) {
    std::vector<std::string> command = {VLDAEMON_BIN};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv = c_argv(command);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin and stderr go to /dev/null, while stdout is inherited.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, VLDAEMON_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    // A daemon that did not fail would serve until told to stop.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{pidfd, POLLIN, 0};
    bool ended = pidfd >= 0 && ::poll(&p, 1, static_cast<int>(kWait.count() * 1000)) > 0;
    if (pidfd >= 0) ::close(pidfd);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ended) return std::nullopt;
    return status;
}

std::string read_text(const std::string& path) {
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace zelm::daemon_test
