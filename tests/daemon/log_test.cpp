// The daemon's log: a standard error that nobody reads never holds up
// routing, peer text cannot forge lines, STDERR lines are rate-limited per
// process, children's standard error goes through the log, and every line a
// peer can cause is limited per cause and process (or peer address): the
// first lines, then a count once a second.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "port_util.h"

extern char** environ;

namespace zelm::daemon_test {
namespace {

// Lines of one cause and owner written before the rest is counted.
constexpr int kFirstLines = 10;

// The category word of a packet's bytes.
std::string category_of(const std::string& bytes) {
    std::istringstream header(bytes.substr(6, bytes.find('\0') - 6));
    std::string dest, src, category;
    header >> dest >> src >> category;
    return category;
}

// What the log made of a flood: the lines written and the counts of those
// suppressed ("OWNER: N more CAUSE lines suppressed").
struct Tally {
    int written = 0;
    long suppressed = 0;
    int counts = 0;
    int longest_run = 0; // most lines written with no count line between them
};

Tally tally(const std::string& log, const std::string& line, const std::string& owner,
            const std::string& cause) {
    Tally t;
    int run = 0;
    const std::string count_head = "vldaemon: " + owner + ": ";
    const std::string count_tail = " more " + cause + " lines suppressed";
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);) {
        if (size_t at = text.find(count_head); at != std::string::npos) {
            char* end = nullptr;
            long n = std::strtol(text.c_str() + at + count_head.size(), &end, 10);
            if (end && std::string(end) == count_tail) {
                t.suppressed += n;
                ++t.counts;
                run = 0;
                continue;
            }
        }
        if (text.find(line) != std::string::npos) {
            ++t.written;
            t.longest_run = std::max(t.longest_run, ++run);
        }
    }
    return t;
}

// Waits until the lines written and counted make up the flood, and checks
// that no more than the first lines came between count lines.
void expect_limited(Daemon& d, int flood, const std::string& line, const std::string& owner,
                    const std::string& cause) {
    bool whole = d.wait_log_until([&](const std::string& log) {
        Tally t = tally(log, line, owner, cause);
        return t.written + t.suppressed >= flood;
    });
    Tally t = tally(d.log(), line, owner, cause);
    EXPECT_TRUE(whole) << "written " << t.written << ", counted " << t.suppressed << "\n"
                       << d.log().substr(0, 8000);
    EXPECT_EQ(t.written + t.suppressed, flood);
    EXPECT_GE(t.counts, 1);
    EXPECT_LE(t.longest_run, kFirstLines);
}

TEST(DaemonLog, unread_log_never_stops_routing_and_dropped_lines_are_counted) {
    Daemon d({"-v"}, {}, /*hold_log=*/true);
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    // With -v each command to the daemon is two lines (the packet and the
    // answer; its own line is limited) of some 60 bytes: together far more
    // than the log pipe and the log's queue hold.
    const std::string command = "unknown";
    for (int i = 0; i < 5000; ++i) {
        a.send_packet("dro", "CMD", command);
        ASSERT_EQ(a.read_packet(), packet(a.address, "dro", "ENAK", "unknown daemon command"))
            << "command " << i;
    }
    std::string cmd = packet(b->address, a.address, "CMD", "still routed");
    a.send(cmd);
    EXPECT_EQ(b->read_packet(), cmd);
    d.release_log();
    EXPECT_TRUE(d.wait_log("log lines dropped: standard error was not read"));
}

TEST(DaemonLog, peer_text_is_escaped_so_it_cannot_forge_lines) {
    Daemon d;
    Link& a = d.session();
    const std::string evil = "evil\n00:00:00.000 vldaemon: forged\x1b[2J\\";
    const std::string escaped = "evil\\x0a00:00:00.000 vldaemon: forged\\x1b[2J\\\\";
    a.send_packet("dro", "STDERR", evil);
    EXPECT_TRUE(d.wait_log("STDERR " + a.address + ": " + escaped + "\n")) << d.log();
    // The file service repeats the path it refuses.
    a.send_packet("dro", "FSTAT", "../" + evil);
    EXPECT_EQ(category_of(a.read_packet().value_or("000000")), "FNAK");
    EXPECT_TRUE(d.wait_log(a.address + ": file request refused: ../" + escaped +
                           ": path leaves the file root\n"))
        << d.log();
    EXPECT_EQ(d.log().find("\n00:00:00.000 vldaemon: forged"), std::string::npos);
}

TEST(DaemonLog, stderr_lines_are_rate_limited_per_process) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    constexpr int kLines = 400;
    for (int i = 0; i < kLines; ++i)
        b->send_packet("dro", "STDERR", "noise " + std::to_string(i));
    b->close(); // at its end the count of dropped lines is logged
    ASSERT_TRUE(d.wait_log("lines of standard error dropped")) << d.log();
    ASSERT_TRUE(d.wait_log("exit " + b->address));
    std::istringstream log(d.log());
    int logged = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find("STDERR " + b->address + ": noise") != std::string::npos) ++logged;
    EXPECT_GE(logged, 50); // the burst
    EXPECT_LT(logged, kLines);
}

TEST(DaemonLog, child_standard_error_is_logged_with_its_address) {
    Daemon d;
    Link& a = d.session();
    a.send_packet("dro", "INVOKERN", d.work_dir() + " sh -c \"echo complaint >&2\"");
    auto accept = a.read_packet();
    ASSERT_TRUE(accept) << d.log();
    std::string sh = accept->substr(accept->find(" ACCEPT ") + 8);
    sh = sh.substr(0, sh.find('\0'));
    EXPECT_TRUE(d.wait_log("stderr " + sh + ": complaint\n")) << d.log();
}

// A process that repeats one fault: the packet it sends, what the log line
// of it holds, and the answer each gets (null: none).
struct FaultCase {
    const char* name;  // of the test
    const char* cause; // as the count line names it
    std::function<std::string(Daemon&, Link& from, Link& other)> bytes;
    std::function<std::string(Daemon&, Link& from, Link& other)> logged;
    const char* answer;
};

const FaultCase kFaults[] = {
    {"forged_source", "forged source",
     [](Daemon&, Link&, Link& other) {
         return packet(other.address, other.address, "DATA", "forged");
     },
     [](Daemon&, Link& from, Link& other) {
         return "refused packet from " + from.address + ": source " + other.address;
     },
     nullptr},
    {"bad_status_word", "bad status word",
     [](Daemon&, Link& from, Link&) { return packet("dro", from.address, "STATUS", "\x01IDLE"); },
     [](Daemon&, Link& from, Link&) {
         return "refused status from " + from.address + ": \"\\x01IDLE\" is not a status word";
     },
     nullptr},
    {"dead_address", "dead address",
     [](Daemon& d, Link& from, Link&) {
         return packet("999999999@" + d.host(), from.address, "DATA", "anyone?");
     },
     [](Daemon& d, Link& from, Link&) {
         return "packet from " + from.address + " to 999999999@" + d.host() +
                " (DATA): no such process";
     },
     "SRVR_ERR"},
    {"kill_from_another_than_the_invoker", "refused signal",
     [](Daemon&, Link& from, Link& other) { return packet(other.address, from.address, "KILL"); },
     [](Daemon&, Link& from, Link& other) {
         return "refused KILL from " + from.address + " to " + other.address;
     },
     "NAK"},
    {"unknown_daemon_command", "daemon command",
     [](Daemon&, Link& from, Link&) { return packet("dro", from.address, "CMD", "reboot"); },
     [](Daemon&, Link& from, Link&) {
         return "command from " + from.address + ": \"reboot\" -> ENAK";
     },
     "ENAK"},
    {"start_of_a_program_not_on_the_path", "refused start",
     [](Daemon& d, Link& from, Link&) {
         return packet("dro", from.address, "INVOKE", d.work_dir() + " no_such_program");
     },
     [](Daemon& d, Link& from, Link&) {
         return "reject " + d.work_dir() + " no_such_program from " + from.address + ": ";
     },
     "REJECT"},
    {"exit_notice", "exit notice",
     [](Daemon&, Link& from, Link&) { return packet("dro", from.address, "SRVR_ERR", "bye"); },
     [](Daemon&, Link& from, Link&) { return "exit notice from " + from.address + " "; }, "ACK"},
    {"file_outside_the_file_root", "file refusal",
     [](Daemon&, Link& from, Link&) {
         return packet("dro", from.address, "FSTAT", "/etc/hostname");
     },
     [](Daemon&, Link& from, Link&) {
         return from.address + ": file request refused: /etc/hostname: ";
     },
     "FNAK"},
    {"detach_with_a_body", "refused detach",
     [](Daemon&, Link& from, Link&) { return packet("dro", from.address, "DETACH", "now"); },
     [](Daemon&, Link& from, Link&) { return "refused DETACH from " + from.address; }, "DNAK"},
    {"query_that_answers_no_question", "stray QUERY",
     [](Daemon&, Link& from, Link&) { return packet("dro", from.address, "QUERY", "1@h"); },
     [](Daemon&, Link& from, Link&) {
         return "QUERY from " + from.address + " answers no question";
     },
     nullptr},
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class DaemonLogFlood : public ::testing::TestWithParam<FaultCase> {};

// 200 faults in one go: the first lines, then counts that make up the rest;
// another process's line of the same cause is written all the same.
TEST_P(DaemonLogFlood, logs_the_first_lines_then_counts) {
    constexpr int kFlood = 200;
    const FaultCase& c = GetParam();
    Daemon d({"--file-root", "/tmp"});
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    auto other = d.invoke_peer(a);
    ASSERT_TRUE(b && other);
    std::string flood;
    for (int i = 0; i < kFlood; ++i)
        flood += c.bytes(d, *b, *other);
    b->send(flood);
    if (c.answer) {
        for (int i = 0; i < kFlood; ++i) {
            auto got = b->read_packet();
            ASSERT_TRUE(got) << "answer " << i << "\n" << d.log();
            ASSERT_EQ(category_of(*got), c.answer) << *got;
        }
    }
    other->send(c.bytes(d, *other, *b));
    EXPECT_TRUE(d.wait_log(c.logged(d, *other, *b))) << d.log();
    expect_limited(d, kFlood, c.logged(d, *b, *other), b->address, c.cause);
}

INSTANTIATE_TEST_SUITE_P(Faults, DaemonLogFlood, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit is per cause: a process that floods one still gets the first
// line of another.
TEST(DaemonLog, a_flood_of_one_cause_leaves_the_lines_of_another) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    std::string flood;
    for (int i = 0; i < 100; ++i)
        flood += packet(a.address, a.address, "DATA", "forged");
    b->send(flood);
    b->send_packet("dro", "STATUS", "\x01IDLE");
    EXPECT_TRUE(d.wait_log("refused status from " + b->address)) << d.log();
    expect_limited(d, 100, "refused packet from " + b->address, b->address, "forged source");
}

// Wrong tokens at the TCP port, from another host: limited per peer
// address, so that a second address is still heard.
TEST(DaemonLog, token_guesses_are_limited_per_peer_address) {
    if (!private_network({"192.0.2.1", "192.0.2.2"}))
        GTEST_SKIP() << "no network namespace with extra addresses here";
    struct TokenFile {
        std::string path = "/tmp/vldaemon_log_test_token." + std::to_string(::getpid());
        ~TokenFile() { ::unlink(path.c_str()); }
    } token;
    Daemon d({"--port", "0", "--listen", "0.0.0.0", "--token-file", token.path});
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    const std::string wrong = "guess " + std::string(64, '0');
    auto guess = [&](const char* from) {
        auto x = connect_tcp(port, from, from);
        ASSERT_TRUE(x);
        x->address = "6@far";
        x->send_packet("dro", "ATTACH", wrong);
        EXPECT_EQ(x->read_packet(), packet("6@far", "dro", "ANAK",
                                           "attaching as another host needs the daemon's token"));
        EXPECT_TRUE(x->closed());
    };
    constexpr int kGuesses = 60;
    for (int i = 0; i < kGuesses; ++i)
        guess("192.0.2.1");
    guess("192.0.2.2");
    EXPECT_TRUE(d.wait_log("port: refused ATTACH from 192.0.2.2:")) << d.log();
    expect_limited(d, kGuesses, "port: refused ATTACH from 192.0.2.1:", "port: 192.0.2.1",
                   "refused attach");
}

// On loopback the owner of the connecting socket is known: another user's
// refusals are not hidden by this user's flood.
TEST(DaemonLog, port_refusals_on_loopback_are_limited_per_user) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Daemon d({"--port", "0"});
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    constexpr int kConnections = 60;
    for (int i = 0; i < kConnections; ++i) {
        auto x = connect_tcp(port);
        ASSERT_TRUE(x);
        x->send("GET / HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(x->closed());
    }
    EXPECT_EQ(run_as_nobody({"127.0.0.1", std::to_string(port), "4242@" + d.host(), "QUERYP?",
                             "1@h NULL NULL AllProcess ByName"}),
              "closed");
    EXPECT_TRUE(d.wait_log("QUERYP? from another user")) << d.log();
    expect_limited(d, kConnections, "bytes that are not a packet", "port: uid 0",
                   "refused connection");
}

#ifdef ZELM_HAVE_NATS
// A NATS server of the test's own on a free port of loopback.
class NatsServer {
  public:
    NatsServer() {
        std::string path;
        for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/bin/"})
            if (path.empty() && ::access((std::string(dir) + "nats-server").c_str(), X_OK) == 0)
                path = std::string(dir) + "nats-server";
        if (path.empty()) return;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<std::string> args = {path, "-a", "127.0.0.1", "-p", "-1"};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        // "Listening for client connections on 127.0.0.1:PORT", then "Server is ready".
        std::string text;
        const std::string listening = "client connections on 127.0.0.1:";
        while (text.find("Server is ready") == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            char chunk[4096];
            ssize_t n = ::poll(&p, 1, static_cast<int>(kWait.count() * 1000)) == 1
                            ? ::read(fd_, chunk, sizeof chunk)
                            : 0;
            if (n <= 0) return;
            text.append(chunk, static_cast<size_t>(n));
        }
        if (size_t at = text.find(listening); at != std::string::npos)
            port_ = std::atoi(text.c_str() + at + listening.size());
    }
    ~NatsServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int port_ = 0;
};

// Whoever may publish on the NATS subjects can send the daemon messages
// under any host's name; damaged ones are limited like the rest.
TEST(DaemonLog, damaged_messages_on_the_cluster_link_are_limited) {
    NatsServer nats;
    if (!nats.port()) GTEST_SKIP() << "no nats-server here";
    const std::string url = "nats://127.0.0.1:" + std::to_string(nats.port());
    Daemon d({"--host", "alpha", "--cluster", url});
    ASSERT_TRUE(d.wait_log("cluster: host alpha on")) << d.log();
    auto nats_client = connect_tcp(nats.port());
    ASSERT_TRUE(nats_client);
    Link& c = *nats_client;
    c.send("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB zelm.beat 1\r\n");
    // A heartbeat from alpha that the server passes on to the test comes
    // after alpha's subscription to its own subject: from then on what is
    // published there reaches the daemon.
    std::string seen;
    while (seen.find("MSG zelm.beat 1 ") == std::string::npos) {
        pollfd p{c.fd(), POLLIN, 0};
        char chunk[4096];
        ssize_t n = ::poll(&p, 1, static_cast<int>(kWait.count() * 1000)) == 1
                        ? ::read(c.fd(), chunk, sizeof chunk)
                        : 0;
        ASSERT_GT(n, 0) << seen;
        seen.append(chunk, static_cast<size_t>(n));
    }
    // The link's magic, then a host name longer than what follows: damaged.
    const std::string damaged = "ZL\x02" + std::string(30, 'x');
    constexpr int kMessages = 100;
    std::string flood;
    for (int i = 0; i < kMessages; ++i)
        flood +=
            "PUB zelm.host.alpha " + std::to_string(damaged.size()) + "\r\n" + damaged + "\r\n";
    c.send(flood);
    expect_limited(d, kMessages, "cluster: a damaged NATS message (33 bytes) dropped", "cluster",
                   "damaged message");
}
#endif

} // namespace
} // namespace zelm::daemon_test
