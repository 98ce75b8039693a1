// The daemon's TCP port from outside: QUERYP? questions, ATTACH and DETACH,
// and processes that end by closing their connection. Access rules and
// hostile clients are in port_access_test.cpp.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "port_util.h"

namespace zelm::daemon_test {
namespace {

TEST(DaemonPort, queries_by_name_and_by_address_are_answered_on_one_connection) {
    Daemon d({"--port", "0"});
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    // Once a holds the marker, the STATUS that b wrote before it on the same channel has been
    // read, so rb can expect BUSY.
    b->send_packet("dro", "STATUS", "BUSY crunching");
    std::string marker = packet(a.address, b->address, "DATA", "status sent");
    b->send(marker);
    ASSERT_EQ(a.read_packet(), marker);
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();

    // Each entry is program, address, state and pid. Several entries are joined with one space.
    std::string ra = "relay_client " + a.address + " IDLE " + std::to_string(a.pid());
    std::string rb = "relay_client " + b->address + " BUSY " + std::to_string(b->pid());
    const std::string none(1, '\0'); // no record
    const struct {
        std::string question;
        std::string answer;
    } cases[] = {
        {"1@x NULL NULL AllProcess ByName", ra + " " + rb},
        {"1@x relay_client NULL FirstProcess ByName", ra},
        {"1@x relay_client NULL AllPzelm ByName", ra + " " + rb},
        {"1@x NULL " + b->address + " AllProcess ByAddr", rb},
        {"1@x NULL " + b->address + " FirstPzelm ByAddr", rb},
        {"1@x nobody NULL AllProcess ByName", none},
        {"1@x NULL 1@nowhere AllProcess ByAddr", none},
    };
    // One connection carries all seven questions, so an unattached connection must stay open after
    // each QUERYP? answer.
    auto tcp = connect_tcp(port);
    ASSERT_TRUE(tcp);
    tcp->address = "424242@elsewhere";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        tcp->send_packet("dro", "QUERYP?", c.question);
        EXPECT_EQ(tcp->read_packet(), packet(tcp->address, "dro", "QUERYP", c.answer));
    }
    // The library's way: one question, then it closes.
    auto once = connect_tcp(port);
    ASSERT_TRUE(once);
    once->address = "7@elsewhere";
    once->send_packet("dro", "QUERYP?", "7@elsewhere NULL NULL FirstProcess ByName");
    EXPECT_EQ(once->read_packet(), packet(once->address, "dro", "QUERYP", ra));
    once->close();
    // The session's own channel gives the same answer.
    a.send_packet("dro", "QUERYP?", "NULL@NULL nobody NULL AllProcess ByName");
    // The same question for program nobody, asked on the session channel, gets the single NUL as
    // well.
    EXPECT_EQ(a.read_packet(), packet(a.address, "dro", "QUERYP", none));
}

// A client that asks and does not read is paused, not dropped: every
// question is answered once it reads again.
TEST(DaemonPort, questions_of_a_client_that_does_not_read_wait_for_it) {
    Daemon d({"--port", "0", "--high-water", "4096"});
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    auto q = connect_tcp(port);
    ASSERT_TRUE(q);
    q->address = "9@far";
    const int count = 40000;
    // The 40000 copies of one question are sent in a single send, whose answers far exceed the
    // 4096 given as --high-water.
    std::string one = packet("dro", q->address, "QUERYP?", "9@far NULL NULL AllProcess ByName");
    std::string all;
    for (int i = 0; i < count; ++i)
        all += one;
    // The send runs on its own thread because it blocks until this thread reads answers, which
    // lets the daemon go on.
    std::thread writer([&] { q->send(all); }); // blocks while the daemon holds back
    std::string answer = packet(q->address, "dro", "QUERYP",
                                "relay_client " + d.session().address + " IDLE " +
                                    std::to_string(d.session().pid()));
    int answered = 0;
    // The loop stops at the first missing or different answer, so answered counts only the leading
    // run of correct answers, in order.
    while (answered < count && q->read_packet() == answer)
        ++answered;
    writer.join();
    EXPECT_EQ(answered, count);
}

TEST(DaemonPort, attached_process_is_routed_listed_and_detaches) {
    Daemon d({"--port", "0"});
    Link& a = d.session();
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    // own_test_address is this test process's pid, so the pid listed below is getpid().
    auto x = attach(port, own_test_address(d), "outsider");
    ASSERT_TRUE(x) << d.log();

    // The session invokes-to it and it answers, both ways through the daemon.
    a.send_packet(x->address, "CMD", "hello");
    EXPECT_EQ(x->read_packet(), packet(x->address, a.address, "CMD", "hello"));
    x->send_packet(a.address, "DONE", "hi");
    EXPECT_EQ(a.read_packet(), packet(a.address, x->address, "DONE", "hi"));
    // Listed under its program name and its own pid.
    a.send_packet("dro", "QUERYP?", "NULL@NULL outsider NULL AllProcess ByName");
    EXPECT_EQ(a.read_packet(),
              packet(a.address, "dro", "QUERYP",
                     "outsider " + x->address + " IDLE " + std::to_string(::getpid())));
    // Its parent is "dro": a peer may not end it.
    a.send_packet(x->address, "KILL");
    auto refused = a.read_packet();
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(" NAK KILL refused"), std::string::npos) << *refused;

    // After DETACH, x gets DACK and its connection closes. The session, which talked to x, is told
    // "detached" with x's address as source.
    x->send_packet("dro", "DETACH");
    EXPECT_EQ(x->read_packet(), packet(x->address, "dro", "DACK"));
    EXPECT_TRUE(x->closed());
    EXPECT_EQ(a.read_packet(), packet(a.address, x->address, "SRVR_ERR", "detached"));
    a.send_packet("dro", "QUERYP?", "NULL@NULL outsider NULL AllProcess ByName");
    EXPECT_EQ(a.read_packet(), packet(a.address, "dro", "QUERYP", std::string(1, '\0')));
    EXPECT_TRUE(d.wait_log("detach " + x->address + " (outsider), attached from 127.0.0.1:"));

    // The address is free again: the same process attaches anew.
    auto again = attach(port, x->address, "outsider");
    ASSERT_TRUE(again) << d.log();
}

TEST(DaemonPort, closed_connection_is_a_process_that_ended) {
    Daemon d({"--port", "0"});
    Link& a = d.session();
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    // Packets right behind the ATTACH, in the same write, are routed too.
    auto x = connect_tcp(port);
    ASSERT_TRUE(x);
    x->address = own_test_address(d);
    // The ATTACH and a DATA are sent in one write, so the DATA lies buffered right behind the
    // ATTACH and must still be routed after the AACK.
    x->send(packet("dro", x->address, "ATTACH", "quick -") +
            packet(a.address, x->address, "DATA", "right behind"));
    EXPECT_EQ(x->read_packet(), packet(x->address, "dro", "AACK"));
    EXPECT_EQ(a.read_packet(), packet(a.address, x->address, "DATA", "right behind"));
    x->close();
    // Closing an attached connection gives the session the same kind of notice as detaching, with
    // the text "connection closed".
    EXPECT_EQ(a.read_packet(), packet(a.address, x->address, "SRVR_ERR", "connection closed"));
}

TEST(DaemonPort, started_child_detaches_and_is_reaped_without_a_second_notice) {
    Daemon d({"--port", "0", "-v"});
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    // The pid is kept before the detach for the "reaped" log line below.
    pid_t pid = b->pid();
    b->send_packet("dro", "DETACH");
    EXPECT_EQ(b->read_packet(), packet(b->address, "dro", "DACK"));
    EXPECT_EQ(a.read_packet(), packet(a.address, b->address, "SRVR_ERR", "detached"));
    // Its channel closes; the relay then exits and the daemon reaps it.
    EXPECT_TRUE(b->closed());
    EXPECT_TRUE(d.wait_log("reaped " + std::to_string(pid))) << d.log();
    // After the reap, only the session is listed.
    a.send_packet("dro", "QUERYP?", "NULL@NULL NULL NULL AllProcess ByName");
    EXPECT_EQ(a.read_packet(),
              packet(a.address, "dro", "QUERYP",
                     "relay_client " + a.address + " IDLE " + std::to_string(a.pid())));
    // To its address now: not running.
    a.send_packet(b->address, "CMD", "x");
    EXPECT_EQ(a.read_packet(), packet(a.address, b->address, "SRVR_ERR",
                                      "process " + b->address + " is not running"));
}

TEST(DaemonPort, attach_is_refused_with_a_reason_and_the_connection_closes) {
    Daemon d({"--port", "0"});
    Link& a = d.session();
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    const std::string host = d.host();
    const struct {
        // The sources fail the pid@host form in several ways: letters, no @, empty host or pid, a
        // sign, zero, a slash, a leading prefix, a pid of 11 digits, and "dro". The bodies must be
        // exactly two words, and a program name carrying control bytes is refused too.
        std::string source;
        std::string body;
        std::string reason;
    } cases[] = {
        {"abc@" + host, "p -", "the source is not an address pid@host"},
        {"12", "p -", "the source is not an address pid@host"},
        {"12@", "p -", "the source is not an address pid@host"},
        {"@" + host, "p -", "the source is not an address pid@host"},
        {"-12@" + host, "p -", "the source is not an address pid@host"},
        {"0@" + host, "p -", "the source is not an address pid@host"},
        {"12@ho/st", "p -", "the source is not an address pid@host"},
        {"!g12@" + host, "p -", "the source is not an address pid@host"},
        {"99999999999@" + host, "p -", "the source is not an address pid@host"},
        {"dro", "p -", "the source is not an address pid@host"},
        {a.address, "p -", "a process with this address is running"},
        {"12@" + host, "p", "the body is not \"program token\""},
        {"12@" + host, "p - extra", "the body is not \"program token\""},
        {"12@" + host, "", "the body is not \"program token\""},
        {"12@" + host, "p\x1b[2J -", "the body is not \"program token\""},
    };
    // Each case needs a fresh connection, since a refusal closes it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " / " + c.body);
        auto x = connect_tcp(port);
        ASSERT_TRUE(x);
        x->address = c.source;
        x->send_packet("dro", "ATTACH", c.body);
        // The ANAK is addressed to the claimed source even when that source is not a valid
        // address.
        EXPECT_EQ(x->read_packet(), packet(c.source, "dro", "ANAK", c.reason));
        EXPECT_TRUE(x->closed());
    }
    // Two connections that claim one address: the second is refused.
    auto first = attach(port, "31337@" + host, "one");
    ASSERT_TRUE(first);
    auto second = connect_tcp(port);
    ASSERT_TRUE(second);
    second->address = first->address;
    second->send_packet("dro", "ATTACH", "two -");
    // The ANAK goes to first's address because that is the source the second connection claimed.
    EXPECT_EQ(second->read_packet(),
              packet(first->address, "dro", "ANAK", "a process with this address is running"));
    EXPECT_TRUE(d.wait_log("port: refused ATTACH from 127.0.0.1:"));
    // The attached one still works.
    first->send_packet(a.address, "DATA", "still here");
    EXPECT_EQ(a.read_packet(), packet(a.address, first->address, "DATA", "still here"));
}

TEST(DaemonPort, anything_but_queries_and_attach_before_attaching_closes_the_connection) {
    Daemon d({"--port", "0"});
    Link& a = d.session();
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    const struct {
        std::string bytes;
        std::string logged;
    } cases[] = {
        {packet(a.address, "1@h", "CMD", "sneak"), "before ATTACH"},
        {packet("dro", "1@h", "INVOKE", d.work_dir() + " cat"), "INVOKE before ATTACH"},
        {packet("dro", "1@h", "DETACH"), "DETACH before ATTACH"},
        {"GET / HTTP/1.0\r\n\r\n", "bytes that are not a packet"},
        {std::string("000006a bc\0\0", 12), "fewer than three header words"},
        {"999999" + std::string(64, 'x'), "packet length over the limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        auto x = connect_tcp(port);
        ASSERT_TRUE(x);
        x->send(c.bytes);
        EXPECT_TRUE(x->closed());
        EXPECT_TRUE(d.wait_log(c.logged)) << d.log();
    }
    // Nothing reached the session; it is still served.
    a.send_packet("dro", "CMD", "set_chan_mode 1");
    // set_chan_mode answered with EDONE shows the session channel still works after all the
    // refusals.
    EXPECT_EQ(a.read_packet(), packet(a.address, "dro", "EDONE"));
}

TEST(DaemonPort, port_selection_and_announcement) {
    // A port taken by someone else.
    int busy_fd = -1;
    // busy_fd stays open and listening, so the port is taken until it is closed further down.
    int busy = listen_on_free_port(busy_fd);
    ASSERT_GT(busy, 0);
    // Given with --port: a start error.
    auto status = run_daemon_alone({"--port", std::to_string(busy)});
    ASSERT_TRUE(status);
    // A port given with --port that cannot be bound ends the daemon with exit status 1.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    // Found in the environment: logged, and the daemon runs without a port.
    ::setenv("VLDAEMON_SOCKET", std::to_string(busy).c_str(), 1);
    {
        // A daemon with no arguments takes its port from VLDAEMON_SOCKET. Here the failure is only
        // logged.
        Daemon d;
        EXPECT_TRUE(d.wait_log("cannot listen on 127.0.0.1 port " + std::to_string(busy) +
                               " (from VLDAEMON_SOCKET)"));
        EXPECT_TRUE(d.wait_log("running without a TCP port"));
        Link& a = d.session();
        a.send_packet("dro", "CMD", "set_chan_mode 1");
        EXPECT_EQ(a.read_packet(), packet(a.address, "dro", "EDONE"));
    }
    ::unsetenv("VLDAEMON_SOCKET");
    ::close(busy_fd);
    // --port-file holds the port that the log announces.
    std::string file = "/tmp/vldaemon_port_test." + std::to_string(::getpid());
    {
        Daemon d({"--port", "0", "--port-file", file});
        int port = d.tcp_port();
        ASSERT_GT(port, 0);
        // The port file holds the bound port and a newline, for example "40000\n".
        EXPECT_EQ(read_text(file), std::to_string(port) + "\n");
    }
    ::unlink(file.c_str());
    // --no-port: none.
    Daemon quiet({"--no-port"});
    EXPECT_TRUE(quiet.wait_log("started"));
    // With --no-port, the log never says "listening on".
    EXPECT_EQ(quiet.log().find("listening on"), std::string::npos);
}

} // namespace
} // namespace zelm::daemon_test
