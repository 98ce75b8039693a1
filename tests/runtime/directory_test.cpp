// Processes outside the daemon, as a program started by hand sees them:
// queries to a daemon's port, attaching and detaching, and debug console
// mode. The program runs on pipes that the test types into and reads; a
// listening socket of the test plays the daemon's port, byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "wire/packet.h"

namespace wire = zelm::wire;

namespace {

using Clock = std::chrono::steady_clock;

bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0) return true;
        if (rc == 0) return false;
    }
}

// Reads `fd` into `text` until `text` holds `needle`; false when the time
// runs out or the stream ends first.
bool read_until_found(int fd, std::string& text, const std::string& needle, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (text.find(needle) == std::string::npos) {
        if (!wait_readable(fd, deadline)) return false;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The program under test, started by hand: its standard input, output and
// error are pipes of the test.
class HandStarted {
  public:
    bool start(const std::vector<std::string>& args, const std::string& dir = {}) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
            return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (!dir.empty() && ::chdir(dir.c_str()) != 0) _exit(126);
            std::vector<char*> argv{const_cast<char*>(DIRECTORY_PEER)};
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(DIRECTORY_PEER, argv.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        to_ = in[1];
        from_ = out[0];
        err_fd_ = err[0];
        return pid_ > 0;
    }
    ~HandStarted() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {to_, from_, err_fd_})
            if (fd >= 0) ::close(fd);
    }
    void type(const std::string& text) { (void)!::write(to_, text.data(), text.size()); }
    void end_input() {
        ::close(to_);
        to_ = -1;
    }
    // Waits until standard output holds `needle`.
    bool wait_output(const std::string& needle, int timeout_ms = 10000) {
        return read_until_found(from_, out_, needle, timeout_ms);
    }
    bool wait_error(const std::string& needle, int timeout_ms = 10000) {
        return read_until_found(err_fd_, err_, needle, timeout_ms);
    }
    const std::string& output() const { return out_; }
    // What the program wrote to standard error, read for a moment more.
    const std::string& errors() {
        read_until_found(err_fd_, err_, "\x01", 200);
        return err_;
    }
    int wait_exit(int timeout_ms = 10000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0) return -1;
        bool output_open = true;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            // Reading keeps the program from blocking on a full pipe.
            pollfd p[2] = {{pidfd, POLLIN, 0}, {output_open ? from_ : -1, POLLIN, 0}};
            if (left <= 0 || ::poll(p, 2, static_cast<int>(left)) <= 0) break;
            if (p[1].revents) {
                char buf[4096];
                ssize_t n = ::read(from_, buf, sizeof buf);
                if (n > 0) out_.append(buf, static_cast<size_t>(n));
                output_open = n > 0;
            }
            if (p[0].revents & POLLIN) {
                ::close(pidfd);
                int status = 0;
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        ::close(pidfd);
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1, err_fd_ = -1;
    std::string out_, err_;
};

struct Packet {
    std::string dest, src, category, body;
};

// One accepted connection on the fake daemon's port.
class Connection {
  public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(Connection&& o) noexcept : fd_(o.fd_), in_(std::move(o.in_)) { o.fd_ = -1; }
    std::optional<Packet> next(int timeout_ms = 10000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            wire::Frame f = wire::next_frame(in_);
            if (f.status == wire::FrameStatus::complete) {
                wire::PacketView v;
                std::string payload = in_.substr(wire::kLengthDigits, f.size - wire::kLengthDigits);
                in_.erase(0, f.size);
                if (!wire::split_packet(payload, v)) return std::nullopt;
                std::string body =
                    v.body ? std::string(v.body, static_cast<size_t>(v.body_len)) : std::string();
                body.resize(std::strlen(body.c_str()));
                return Packet{std::string(v.dest), std::string(v.src), std::string(v.category),
                              body};
            }
            if (f.status != wire::FrameStatus::need_more) return std::nullopt;
            if (!wait_readable(fd_, deadline)) return std::nullopt;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            in_.append(buf, static_cast<size_t>(n));
        }
    }
    void send(const std::string& dest, const std::string& src, const std::string& category,
              const std::string& body = {}) {
        std::string bytes;
        wire::append_packet(bytes, dest, src, category, body);
        (void)!::write(fd_, bytes.data(), bytes.size());
    }
    // True when the peer closes the connection in time.
    bool closed_by_peer(int timeout_ms = 10000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        char buf[256];
        while (wait_readable(fd_, deadline))
            if (::read(fd_, buf, sizeof buf) <= 0) return true;
        return false;
    }
    void close() {
        ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    std::string in_;
};

// The daemon's port: a loopback listener on a free port.
class FakePort {
  public:
    FakePort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~FakePort() { ::close(fd_); }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    std::optional<Connection> accept(int timeout_ms = 10000) {
        if (!wait_readable(fd_, Clock::now() + std::chrono::milliseconds(timeout_ms)))
            return std::nullopt;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return std::nullopt;
        return Connection(c);
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace

TEST(Directory, query_by_name_and_by_address_go_to_the_port_after_the_hash) {
    struct Case {
        std::string scenario, what, selector, question;
    };
    const Case cases[] = {
        {"query", "worker", "1", "7@127.0.0.1 worker NULL AllProcess ByName"},
        {"query", "-", "0", "7@127.0.0.1 NULL NULL FirstProcess ByName"},
        {"query_addr", "12@h", "3", "7@127.0.0.1 NULL 12@h AllPzelm ByAddr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        FakePort port;
        HandStarted p;
        ASSERT_TRUE(p.start({c.scenario, "7@127.0.0.1#" + port.port_text(), c.what, c.selector}));
        auto conn = port.accept();
        ASSERT_TRUE(conn);
        auto q = conn->next();
        ASSERT_TRUE(q);
        EXPECT_EQ(q->dest, "dro");
        EXPECT_EQ(q->category, "QUERYP?");
        EXPECT_EQ(q->body, c.question);
        conn->send(q->src, "dro", "QUERYP", "a 1@h x 5 b 2@h y 6");
        ASSERT_TRUE(p.wait_output("records")) << p.output() << p.errors();
        EXPECT_NE(p.output().find("query 1 err=0\nrecord a 1@h x 5\nrecord b 2@h y 6\nrecords 2"),
                  std::string::npos)
            << p.output();
        // The connection is closed after the answer.
        EXPECT_TRUE(conn->closed_by_peer());
        EXPECT_EQ(p.wait_exit(), 0);
    }
}

TEST(Directory, empty_answer_reads_as_no_record) {
    FakePort port;
    HandStarted p;
    ASSERT_TRUE(p.start({"query", "7@127.0.0.1#" + port.port_text(), "nobody", "1"}));
    auto conn = port.accept();
    ASSERT_TRUE(conn);
    auto q = conn->next();
    ASSERT_TRUE(q);
    conn->send(q->src, "dro", "QUERYP", "");
    ASSERT_TRUE(p.wait_output("records")) << p.errors();
    EXPECT_NE(p.output().find("query 1 err=0\nrecords 0"), std::string::npos) << p.output();
}

TEST(Directory, failed_queries_report_their_error_numbers) {
    FakePort port;
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{"query", "7-no-at-sign", "x", "1"}, "query 0 err=62"},
        {{"query", "7@127.0.0.1#" + port.port_text(), "x", "9"}, "query 0 err=63"},
        {{"query", "7@no-such-host.invalid#1", "x", "1"}, "query 0 err=60"},
        {{"own_query"}, "query 0 err=64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        HandStarted p;
        ASSERT_TRUE(p.start(c.args));
        EXPECT_TRUE(p.wait_output(c.expected)) << p.output() << p.errors();
        EXPECT_EQ(p.wait_exit(), 0);
    }
    // A daemon that closes the connection without an answer: no success.
    HandStarted p;
    ASSERT_TRUE(p.start({"query", "7@127.0.0.1#" + port.port_text(), "x", "1"}));
    auto conn = port.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->next());
    conn->close();
    EXPECT_TRUE(p.wait_output("query 0 err=63")) << p.output() << p.errors();
}

TEST(Directory, refused_or_unanswered_attach_leaves_the_process_alone) {
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "ANAK" : "closed");
        FakePort port;
        HandStarted p;
        ASSERT_TRUE(p.start({"attach_once", port.port_text()}));
        auto conn = port.accept();
        ASSERT_TRUE(conn);
        auto a = conn->next();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->category, "ATTACH");
        EXPECT_EQ(a->body, "directory_peer -");
        if (refuse)
            conn->send(a->src, "dro", "ANAK", "no");
        else
            conn->close();
        // Error 66, still on its console (channel type 2).
        EXPECT_TRUE(p.wait_output("attach 0 err=66 chan=2")) << p.output() << p.errors();
        EXPECT_EQ(p.wait_exit(), 0);
    }
}

TEST(Directory, detach_alone_a_closed_port_and_a_refused_detach_report_their_errors) {
    FakePort port;
    int closed_port;
    {
        FakePort gone; // its port is free again once it is closed
        closed_port = gone.port();
    }
    HandStarted p;
    ASSERT_TRUE(p.start({"refusals", port.port_text(), std::to_string(closed_port)}));
    EXPECT_TRUE(p.wait_output("alone 0 err=65")) << p.output() << p.errors();
    EXPECT_TRUE(p.wait_output("attach 0 err=61 chan=2")) << p.output() << p.errors();
    auto conn = port.accept();
    ASSERT_TRUE(conn);
    auto a = conn->next();
    ASSERT_TRUE(a);
    conn->send(a->src, "dro", "AACK");
    auto d = conn->next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->category, "DETACH");
    conn->send(a->src, "dro", "DNAK", "not now");
    // Refused: still attached (socket channel).
    EXPECT_TRUE(p.wait_output("refused 0 err=67 chan=0")) << p.output() << p.errors();
    EXPECT_EQ(p.wait_exit(), 0);
}

// Attach, serve a peer's CMD over the daemon's connection, detach, serve a
// CMD typed on standard input, attach again and detach: the input thread
// follows each change of channel.
TEST(Directory, attach_serve_detach_type_and_attach_again) {
    FakePort port;
    HandStarted p;
    ASSERT_TRUE(p.start({"attach", port.port_text()}));
    auto conn = port.accept();
    ASSERT_TRUE(conn);
    auto a = conn->next();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->category, "ATTACH");
    std::string self = a->src;
    conn->send(self, "dro", "AACK");
    ASSERT_TRUE(p.wait_output("attach 1 err=0 chan=0 debug=0")) << p.output() << p.errors();

    conn->send(self, "9@peer", "CMD", "over the socket");
    auto ack = conn->next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->category, "ACK");
    // The first message of an unknown peer is answered without a process
    // list question on a socket of an attached process too.
    std::optional<Packet> done;
    while ((done = conn->next()) && done->category == "QUERYP?")
        conn->send(self, "dro", "QUERYP", "peerprog 9@peer IDLE 9");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->category, "DONE");
    EXPECT_EQ(done->dest, "9@peer");
    EXPECT_EQ(done->body, "got over the socket");

    auto d = conn->next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->category, "DETACH");
    conn->send(self, "dro", "DACK");
    conn->close();
    ASSERT_TRUE(p.wait_output("detach 1 err=0 chan=3 debug=1")) << p.output() << p.errors();

    p.type("# typed after the detach\r\n\r\nCMD typed\r\n");
    ASSERT_TRUE(p.wait_output("DONE got typed")) << p.output() << p.errors();

    auto again = port.accept();
    ASSERT_TRUE(again);
    auto a2 = again->next();
    ASSERT_TRUE(a2);
    EXPECT_EQ(a2->category, "ATTACH");
    again->send(self, "dro", "AACK");
    ASSERT_TRUE(p.wait_output("attach 1 err=0 chan=0 debug=0")) << p.output() << p.errors();
    auto d2 = again->next();
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->category, "DETACH");
    again->send(self, "dro", "DACK");
    again->close();
    ASSERT_TRUE(p.wait_output("detach 1 err=0")) << p.output() << p.errors();
    p.end_input();
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(Directory, connect_process_makes_one_entry_per_address) {
    HandStarted p;
    ASSERT_TRUE(p.start({"connect"}));
    EXPECT_TRUE(p.wait_output("connect 1 1 same=1 host=elsewhere no_at=0 err=0"))
        << p.output() << p.errors();
}

// Debug console mode on pipes: comments, blank lines and CR LF are
// skipped or understood, categories that do not apply and unknown words
// are reported and ignored, a stream is read record by record, a started
// peer's commands are printed and copied to its file, and the end of the
// input ends the program.
TEST(Directory, debug_console_serves_typed_lines_until_the_input_ends) {
    char dir_template[] = "/tmp/zelm-debug-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir_template));
    std::string dir = dir_template;
    HandStarted p;
    ASSERT_TRUE(p.start({"debug_serve", "-dro_debug", "-dro_outfile", "run"}, dir));
    p.type("# a comment\n\n   \nSTATUS busy\nFROB x\nCMD first\r\n");
    ASSERT_TRUE(p.wait_output("DONE got first\n")) << p.output() << p.errors();
    EXPECT_TRUE(p.wait_error("category STATUS does not apply in debug mode line ignored"));
    EXPECT_TRUE(p.wait_error("invalid category FROB, line ignored"));

    p.type("BEGIN upload\none\ntwo words\nEND summary\n");
    ASSERT_TRUE(p.wait_output("DONE records 2 end END summary\n")) << p.output() << p.errors();

    p.type("CMD invoke\n");
    ASSERT_TRUE(p.wait_output("DONE got invoke\n")) << p.output() << p.errors();
    EXPECT_NE(p.output().find("CMD go\nworker invoke=1 category=8"), std::string::npos)
        << p.output();
    EXPECT_TRUE(p.wait_error("Program worker's input goes to file: run.worker"));
    std::ifstream transcript(dir + "/run.worker");
    std::stringstream copied;
    copied << transcript.rdbuf();
    EXPECT_EQ(copied.str(), "CMD go\n");

    p.end_input();
    EXPECT_EQ(p.wait_exit(), 0) << p.errors();
    EXPECT_TRUE(p.wait_error("read failed")) << p.errors();
    p.wait_error("(everything)", 200);
    // Once: the reading ends with the input.
    EXPECT_EQ(p.errors().find("read failed"), p.errors().rfind("read failed")) << p.errors();
    std::system(("rm -rf " + dir).c_str());
}

// The exported splitter takes the five parameters it is published with
// (typed_split.c calls it so from C): the fixed addresses, the category
// (0 for a word that does not apply or is none), the body behind the first
// space or none.
TEST(Directory, debug_parse_message_splits_a_typed_line) {
    HandStarted p;
    ASSERT_TRUE(p.start({"split", "-dro_debug", "CMD run it now", "KILL", "STATUS x", "FROB"}));
    ASSERT_TRUE(p.wait_output("[x]\nsplit 1 ZelmDebugDesStr ZelmDebugSrcStr 0 [(null)]\n"))
        << p.output() << p.errors();
    EXPECT_EQ(p.wait_exit(), 0) << p.errors();
    EXPECT_EQ(p.output(), "split 1 ZelmDebugDesStr ZelmDebugSrcStr 7 [run it now]\n"
                          "split 1 ZelmDebugDesStr ZelmDebugSrcStr 3 [(null)]\n"
                          "split 1 ZelmDebugDesStr ZelmDebugSrcStr 0 [x]\n"
                          "split 1 ZelmDebugDesStr ZelmDebugSrcStr 0 [(null)]\n");
    EXPECT_TRUE(p.wait_error("category STATUS does not apply in debug mode line ignored"));
    EXPECT_TRUE(p.wait_error("invalid category FROB, line ignored"));
}

// The same on a real terminal: tmux runs the program on a pseudo-terminal,
// keys are typed into it, and what the pane shows is copied into a FIFO
// that the test reads.
TEST(Directory, debug_console_on_a_terminal) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    std::string server = "zelm-test-" + std::to_string(::getpid());
    std::string fifo = "/tmp/" + server + ".pane";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int pane = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pane, 0);
    auto tmux = [&server](const std::string& args) {
        return std::system(("tmux -L " + server + " " + args + " >/dev/null 2>&1").c_str());
    };
    std::string shown;
    auto wait_shown = [&](const std::string& needle) {
        return read_until_found(pane, shown, needle, 10000);
    };
    ASSERT_EQ(tmux("-f /dev/null new-session -d -s t -x 120 -y 30 '" + std::string(DIRECTORY_PEER) +
                   " debug_serve -dro_debug; echo exited $?; sleep 30'"),
              0);
    ASSERT_EQ(tmux("pipe-pane -t t 'cat >> " + fifo + "'"), 0);
    tmux("send-keys -t t 'CMD from the keyboard' Enter");
    EXPECT_TRUE(wait_shown("DONE got from the keyboard")) << shown;
    tmux("send-keys -t t 'STATUS x' Enter");
    EXPECT_TRUE(wait_shown("category STATUS does not apply")) << shown;
    // End of input on the terminal ends the program.
    tmux("send-keys -t t C-d");
    EXPECT_TRUE(wait_shown("exited 0")) << shown;
    tmux("kill-server");
    ::close(pane);
    ::unlink(fifo.c_str());
}

// The program on a pseudo-terminal of the test's own (forkpty): what is
// typed reaches it as keys, and its output and errors are what the
// terminal shows.
class OnTerminal {
  public:
    bool start(const std::vector<std::string>& args) {
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            std::vector<char*> argv{const_cast<char*>(DIRECTORY_PEER)};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(DIRECTORY_PEER, argv.data());
            _exit(127);
        }
        return pid_ > 0;
    }
    ~OnTerminal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    void type(const std::string& keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    bool wait_shown(const std::string& needle) {
        return read_until_found(master_, shown_, needle, 10000);
    }
    // Reads until the program has closed the terminal (the read fails) and
    // gives its exit status; -1 when it is still there after the time.
    int wait_exit() {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        char buf[4096];
        for (;;) {
            if (!wait_readable(master_, deadline)) return -1;
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            shown_.append(buf, static_cast<size_t>(n));
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& shown() const { return shown_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string shown_;
};

// The person at the program's own console is its user: a typed KILL ends
// the program at once with status 0 (the line behind it is never served),
// and a typed INTR, which does not apply in this mode, is reported and
// ignored.
TEST(Directory, typed_kill_ends_the_program_and_typed_intr_is_ignored) {
    OnTerminal t;
    ASSERT_TRUE(t.start({"debug_serve", "-dro_debug"}));
    t.type("INTR now\n");
    ASSERT_TRUE(t.wait_shown("category INTR does not apply in debug mode line ignored"))
        << t.shown();
    t.type("CMD still here\n");
    ASSERT_TRUE(t.wait_shown("DONE got still here")) << t.shown();
    t.type("KILL from the keyboard\nCMD after\n");
    EXPECT_EQ(t.wait_exit(), 0) << t.shown();
    EXPECT_EQ(t.shown().find("refused"), std::string::npos) << t.shown();
    EXPECT_EQ(t.shown().find("DONE got after"), std::string::npos) << t.shown();
}

// The real daemon, serving with no session program: its port is read from
// its log, which the test keeps reading.
class PortDaemon {
  public:
    bool start(const std::string& dir) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC)) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(err[1], 2);
            if (::chdir(dir.c_str()) != 0) _exit(126);
            std::string path =
                std::string(DIRECTORY_PEER).substr(0, std::string(DIRECTORY_PEER).rfind('/'));
            ::execl(VLDAEMON, VLDAEMON, "--port", "0", "--path", path.c_str(), nullptr);
            _exit(127);
        }
        ::close(err[1]);
        log_fd_ = err[0];
        if (!wait_log(" port ")) return false;
        size_t at = log_.find(" port ");
        port_ = std::atoi(log_.c_str() + at + 6);
        return port_ > 0;
    }
    ~PortDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait_log("\x01", 2000);
            ::waitpid(pid_, nullptr, 0);
        }
        if (log_fd_ >= 0) ::close(log_fd_);
    }
    int port() const { return port_; }
    bool wait_log(const std::string& needle, int timeout_ms = 10000) {
        return read_until_found(log_fd_, log_, needle, timeout_ms);
    }
    const std::string& log() const { return log_; }

  private:
    pid_t pid_ = -1;
    int log_fd_ = -1;
    int port_ = 0;
    std::string log_;
};

// A program started by hand joins a running vldaemon through its port: it
// asks the port, attaches, is listed, starts and commands a server, leaves
// (its typed lines are served meanwhile) and joins again.
TEST(Directory, a_hand_started_program_joins_a_real_daemon_leaves_and_joins_again) {
    char dir_template[] = "/tmp/zelm-join-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir_template));
    PortDaemon daemon;
    ASSERT_TRUE(daemon.start(dir_template)) << daemon.log();
    HandStarted p;
    ASSERT_TRUE(p.start({"join", std::to_string(daemon.port())}));
    for (const char* step : {"before 1\nrecords 0", "attach 1 err=0 chan=0 debug=0",
                             "own 1 listed=1", "by_addr 1\nrecord directory_peer", "invoke 1 err=0",
                             "answer 8 got hello", "kill 1", "detach 1 err=0 chan=3 debug=1"})
        ASSERT_TRUE(p.wait_output(step)) << step << "\n"
                                         << p.output() << p.errors() << daemon.log();
    p.type("CMD typed\n");
    for (const char* step :
         {"DONE got typed", "attach 1 err=0 chan=0 debug=0", "again 1 listed=1", "detach 1 err=0"})
        ASSERT_TRUE(p.wait_output(step)) << step << "\n"
                                         << p.output() << p.errors() << daemon.log();
    p.end_input();
    EXPECT_EQ(p.wait_exit(), 0) << p.errors();
    EXPECT_TRUE(daemon.wait_log("(directory_peer), attached from 127.0.0.1")) << daemon.log();
    std::system((std::string("rm -rf ") + dir_template).c_str());
}
