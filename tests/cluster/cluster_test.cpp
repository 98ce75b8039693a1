// Daemons of two hosts linked through real NATS servers on this machine.
//
// Each vldaemon runs in a UTS namespace of its own (unshare --uts) under
// the host name it answers for, so its programs put that name in their
// addresses; all share the loopback network with the NATS servers. The
// session program on "alpha" (cluster_peer client) waits for the test to
// say that both daemons know each other, then runs one scenario against
// "beta" and writes its progress to a file the test reads.
//
// Every wait has a bound; a process left over is killed with its group.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_harness.h"
#include "support/c_argv.h"
#include "support/free_port.h"
#include "wire/packet.h"

namespace {

using namespace std::chrono_literals;

using zelm::daemon_test::Link;

bool sanitized() {
    return std::getenv("ZELM_SANITIZED") != nullptr;
}

// A child process with its output collected, in a process group of its own.
class Proc {
  public:
    explicit Proc(const std::vector<std::string>& argv) {
        int pipefd[2];
        if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
        std::vector<char*> args = c_argv(argv);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(pipefd[1], 1);
            ::dup2(pipefd[1], 2);
            ::execvp(args[0], args.data());
            _exit(127);
        }
        ::close(pipefd[1]);
        fd_ = pipefd[0];
        reader_ = std::thread([this] { read_output(); });
    }
    ~Proc() {
        if (pid_ > 0 && status_ < 0) {
            ::killpg(pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    pid_t pid() const { return pid_; }

    // Waits until the output holds `text`.
    bool wait_for(const std::string& text, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return output_.find(text) != std::string::npos || done_;
        }) && output_.find(text) != std::string::npos;
    }
    // Waits for the exit; the exit status, or -1 after `limit` or a signal.
    int wait_exit(std::chrono::seconds limit) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, limit, [&] { return done_; });
        }
        int status = 0;
        bool closed;
        {
            std::lock_guard lock(mutex_);
            closed = done_;
        }
        // Its output closed: it is exiting, so the wait is short.
        pid_t r = ::waitpid(pid_, &status, closed ? 0 : WNOHANG);
        if (r != pid_) return -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    void kill(int sig) { ::kill(pid_, sig); }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

  private:
    void read_output() {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                done_ = true;
                changed_.notify_all();
                return;
            }
            output_.append(buf, static_cast<size_t>(n));
            changed_.notify_all();
        }
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool done_ = false;
};

std::string nats_server() {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/bin/"}) {
        std::string path = std::string(dir) + "nats-server";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

bool can_unshare() {
    Proc p({"unshare", "--uts", "true"});
    return p.wait_exit(10s) == 0;
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

class Cluster : public ::testing::Test {
  protected:
    void SetUp() override {
        if (nats_server().empty()) GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh)";
        if (!can_unshare()) GTEST_SKIP() << "unshare --uts is not permitted here";
        // Under LeakSanitizer: what cnats itself keeps after a reconnect.
        ::setenv("LSAN_OPTIONS", "suppressions=" CLUSTER_LSAN_SUPP, 1);
        char tmpl[] = "/tmp/zelm-cluster-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(::mkfifo((dir_ + "/go").c_str(), 0600), 0);
    }
    void TearDown() override {
        // A sanitizer report in any daemon fails the case, also in one
        // whose exit status the case does not look at.
        for (auto& p : procs_)
            for (const char* report :
                 {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
                EXPECT_EQ(p->output().find(report), std::string::npos) << p->output();
        procs_.clear();
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }

    // One NATS server; `extra` is appended to its config file.
    std::string start_nats(const std::string& extra = {}, int* cluster_port = nullptr,
                           const std::string& routes = {}) {
        int port = free_port();
        std::string conf = dir_ + "/nats-" + std::to_string(port) + ".conf";
        std::string text = "listen: 127.0.0.1:" + std::to_string(port) + "\n" + extra;
        if (cluster_port) {
            *cluster_port = free_port();
            text += "cluster { name: zelm, listen: 127.0.0.1:" + std::to_string(*cluster_port) +
                    ", routes: [" + routes + "] }\n";
        }
        write_file(conf, text);
        auto& p = add({nats_server(), "-c", conf});
        EXPECT_TRUE(p.wait_for("Server is ready", 20s)) << p.output();
        std::string url = "nats://127.0.0.1:" + std::to_string(port);
        nats_.emplace_back(url, &p);
        return url;
    }

    // A daemon answering for `host` in its own UTS namespace.
    Proc& start_daemon(const std::string& host, std::vector<std::string> args,
                       const std::vector<std::string>& session = {}) {
        std::vector<std::string> argv = {"unshare",
                                         "--uts",
                                         "sh",
                                         "-c",
                                         "hostname \"$0\" && exec \"$@\"",
                                         host,
                                         VLDAEMON_BIN,
                                         "--no-port",
                                         "--path",
                                         CLUSTER_PROGRAM_DIR,
                                         "--child-stderr",
                                         "inherit",
                                         "--cluster-dead",
                                         "2"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!session.empty()) {
            argv.push_back("--");
            argv.insert(argv.end(), session.begin(), session.end());
        }
        return add(argv);
    }

    // Alpha's session program running `scenario`, once both hosts see each other.
    Proc& start_pair(const std::vector<std::string>& alpha_args,
                     const std::vector<std::string>& beta_args, const std::string& scenario,
                     long bytes) {
        beta_ = &start_daemon("beta", beta_args);
        EXPECT_TRUE(beta_->wait_for("cluster: host beta on", 20s)) << beta_->output();
        Proc& alpha = start_daemon(
            "alpha", alpha_args, {"cluster_peer", "client", dir_, scenario, std::to_string(bytes)});
        EXPECT_TRUE(alpha.wait_for("cluster: host beta is up", 20s)) << alpha.output();
        EXPECT_TRUE(beta_->wait_for("cluster: host alpha is up", 20s)) << beta_->output();
        go();
        return alpha;
    }

    void go() {
        // The client holds the FIFO open for reading by then, or soon: the
        // open blocks until it does, bounded by the client's own start.
        int fd = ::open((dir_ + "/go").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "go\n", 3), 3);
        ::close(fd);
    }

    Proc& add(const std::vector<std::string>& argv) {
        procs_.push_back(std::make_unique<Proc>(argv));
        return *procs_.back();
    }

    std::string dir_;
    std::vector<std::unique_ptr<Proc>> procs_;
    std::vector<std::pair<std::string, Proc*>> nats_;
    Proc* beta_ = nullptr;
};

// A credential the NATS server refuses, and secrets offered where they
// would leak: the daemon does not start, and says why.
TEST_F(Cluster, bad_credentials_are_refused) {
    std::string url = start_nats("authorization { user: zelm, password: right-one }\n");
    std::string wrong = dir_ + "/wrong.conf", open_file = dir_ + "/open.conf";
    write_file(wrong, "urls = " + url + "\nuser = zelm\npassword = wrong-one\n");
    write_file(open_file, "urls = " + url + "\nuser = zelm\npassword = right-one\n", 0644);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--cluster-config", wrong}, 1, "uthorization"},
        {{"--cluster-config", open_file}, 2, "others may read it"},
        {{"--cluster", "nats://zelm:right-one@127.0.0.1:1"}, 2, "may not carry a user"},
    };
    for (const auto& c : cases) {
        Proc& d = start_daemon("alpha", c.args);
        EXPECT_EQ(d.wait_exit(30s), c.status) << d.output();
        EXPECT_NE(d.output().find(c.says), std::string::npos) << d.output();
        EXPECT_EQ(d.output().find("wrong-one"), std::string::npos) << d.output();
        EXPECT_EQ(d.output().find("right-one"), std::string::npos) << d.output();
    }
}

TEST_F(Cluster, alpha_starts_beta_program_exchanges_streams_queries_and_kills) {
    std::string url = start_nats();
    long bytes = sanitized() ? 16L << 20 : 256L << 20;
    Proc& alpha = start_pair({"--cluster", url}, {"--cluster", url, "--accept-remote-invoke"},
                             "exchange", bytes);
    EXPECT_EQ(alpha.wait_exit(600s), 0) << alpha.output() << beta_->output();
    EXPECT_NE(alpha.output().find("cluster_peer event: done"), std::string::npos);
    // Beta's daemon started the program for alpha's process.
    EXPECT_NE(beta_->output().find("@alpha"), std::string::npos) << beta_->output();
}

TEST_F(Cluster, remote_start_refused_without_accept_remote_invoke) {
    std::string url = start_nats();
    Proc& alpha = start_pair({"--cluster", url}, {"--cluster", url}, "refused", 0);
    EXPECT_EQ(alpha.wait_exit(60s), 0) << alpha.output() << beta_->output();
    EXPECT_NE(alpha.output().find("cluster_peer event: done"), std::string::npos);
    EXPECT_EQ(beta_->output().find("vldaemon: start "), std::string::npos) << beta_->output();
}

TEST_F(Cluster, body_over_max_payload_is_refused_with_reason) {
    std::string url = start_nats("max_payload: 65536\n");
    Proc& alpha = start_pair({"--cluster", url}, {"--cluster", url, "--accept-remote-invoke"},
                             "oversize", 100000);
    EXPECT_EQ(alpha.wait_exit(60s), 0) << alpha.output() << beta_->output();
    EXPECT_NE(alpha.output().find("cluster_peer event: refused"), std::string::npos);
    EXPECT_NE(alpha.output().find("over the cluster link's limit of"), std::string::npos)
        << alpha.output();
}

TEST_F(Cluster, remote_daemon_killed_mid_stream_reports_srvr_err) {
    std::string url = start_nats();
    Proc& alpha = start_pair({"--cluster", url}, {"--cluster", url, "--accept-remote-invoke"},
                             "broken", 1L << 40);
    ASSERT_TRUE(alpha.wait_for("cluster_peer event: streaming", 120s)) << alpha.output();
    beta_->kill(SIGKILL);
    // The heartbeat bound is 2 s; 30 s only guards against a hang.
    EXPECT_EQ(alpha.wait_exit(30s), 0) << alpha.output();
    EXPECT_NE(alpha.output().find("cluster_peer event: lost: "), std::string::npos);
    EXPECT_NE(alpha.output().find("host beta is gone"), std::string::npos) << alpha.output();
}

TEST_F(Cluster, nats_node_killed_mid_stream_goes_on_or_reports_the_loss) {
    int c1 = 0, c2 = 0, c3 = 0;
    std::string n1 = start_nats({}, &c1);
    std::string route1 = "nats-route://127.0.0.1:" + std::to_string(c1);
    std::string n2 = start_nats({}, &c2, route1);
    std::string n3 = start_nats({}, &c3, route1 + ", nats-route://127.0.0.1:" + std::to_string(c2));
    std::string urls = n1 + "," + n2 + "," + n3;
    long bytes = sanitized() ? 32L << 20 : 512L << 20;
    Proc& alpha =
        start_pair({"--cluster", urls}, {"--cluster", n2 + "," + n3, "--accept-remote-invoke"},
                   "broken", bytes);
    // Beta is connected to n2 or n3; the node alpha uses goes away mid-stream.
    std::string out = alpha.output();
    size_t at = out.find("cluster: host alpha on ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string used = out.substr(at + 23, out.find(' ', at + 23) - at - 23);
    ASSERT_TRUE(alpha.wait_for("cluster_peer event: streaming", 120s)) << alpha.output();
    bool killed = false;
    for (auto& [url, proc] : nats_)
        if (url == used) {
            proc->kill(SIGKILL);
            killed = true;
        }
    ASSERT_TRUE(killed) << used;
    EXPECT_EQ(alpha.wait_exit(300s), 0) << alpha.output() << beta_->output();
    std::string result = alpha.output();
    EXPECT_TRUE(result.find("cluster_peer event: complete") != std::string::npos ||
                result.find("cluster_peer event: lost: ") != std::string::npos)
        << result;
}

// A raw session on alpha (relay_client) asks beta's daemon through the link;
// then beta stops answering while a start and both questions wait: when
// alpha loses the host each waiter gets its answer, none hangs.
TEST_F(Cluster, questions_relayed_to_beta_and_waiters_answered_when_beta_is_lost) {
    std::string url = start_nats();
    std::string sock = dir_ + "/relay.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    beta_ = &start_daemon("beta", {"--cluster", url, "--accept-remote-invoke"});
    ASSERT_TRUE(beta_->wait_for("cluster: host beta on", 20s)) << beta_->output();
    Proc& alpha = start_daemon("alpha", {"--cluster", url}, {RELAY_CLIENT_BIN, "--connect", sock});
    ASSERT_TRUE(alpha.wait_for("cluster: host beta is up", 20s)) << alpha.output();
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << alpha.output();
    Link a(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(listener);
    ASSERT_TRUE(a.read_hello());

    // A body as text: up to its first NUL (padding, or the empty answer).
    auto text = [](const zelm::wire::PacketView& pkt) {
        std::string body(pkt.body ? pkt.body : "", static_cast<size_t>(pkt.body_len));
        return body.substr(0, body.find('\0'));
    };
    // The next packet of `category`, its body as text, or nothing; others
    // (the started program's own notices) are skipped.
    auto next = [&](std::string_view category) -> std::optional<std::string> {
        while (auto bytes = a.read_packet(20s)) {
            zelm::wire::PacketView pkt;
            if (!zelm::wire::split_packet(std::string_view(*bytes).substr(6), pkt)) return {};
            if (pkt.category == category) return text(pkt);
        }
        return {};
    };
    std::string start = dir_ + " beta:cluster_peer server";
    a.send_packet("dro", "INVOKE", start);
    auto started = next("ACCEPT");
    ASSERT_TRUE(started) << alpha.output() << beta_->output();
    std::string program = *started;
    ASSERT_TRUE(program.ends_with("@beta")) << program;
    std::string queryp = "1@beta NULL NULL AllProcess ByName";
    a.send_packet("dro", "QUERYP?", queryp);
    auto listed = next("QUERYP");
    ASSERT_TRUE(listed) << alpha.output();
    EXPECT_NE(listed->find("cluster_peer " + program + " "), std::string::npos) << *listed;

    beta_->kill(SIGSTOP);
    a.send_packet("dro", "INVOKE", start);
    a.send_packet("dro", "QUERYP?", queryp);
    a.send_packet("dro", "QUERY?", program + ":cluster_peer");
    // Answered once the heartbeat bound (2 s) ran out, in whatever order.
    std::map<std::string, std::string> answers;
    while (answers.size() < 3) {
        auto bytes = a.read_packet(20s);
        ASSERT_TRUE(bytes) << alpha.output();
        zelm::wire::PacketView pkt;
        ASSERT_TRUE(zelm::wire::split_packet(std::string_view(*bytes).substr(6), pkt));
        if (pkt.category == "REJECT" || pkt.category == "QUERY" || pkt.category == "QUERYP")
            answers[std::string(pkt.category)] = text(pkt);
    }
    EXPECT_NE(answers["REJECT"].find("host beta"), std::string::npos) << answers["REJECT"];
    EXPECT_EQ(answers["QUERY"], "");
    EXPECT_EQ(answers["QUERYP"], "");
    EXPECT_TRUE(alpha.wait_for("host beta is gone", 1s)) << alpha.output();
    beta_->kill(SIGKILL);
}

} // namespace
