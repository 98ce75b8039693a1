// Who the TCP port serves (another user, another host, the token) and what
// hostile clients cannot do to it: garbage, silence, floods of connections.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "port_util.h"

namespace zelm::daemon_test {
namespace {

// A token file beside the test's scratch files.
struct TokenPath {
    // The pid suffix keeps test processes running at once from sharing one token file. The
    // destructor unlinks it, so an ASSERT that returns early still leaves nothing behind in /tmp.
    std::string path = "/tmp/vldaemon_token_test." + std::to_string(::getpid());
    ~TokenPath() { ::unlink(path.c_str()); }
};

TEST(DaemonPortAccess, another_user_attaches_only_with_the_token_and_never_asks) {
    // run_as_nobody switches its child to uid 65534 with setresuid, which only root may do.
    // Elsewhere the test is skipped rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TokenPath file;
    Daemon d({"--port", "0", "--token-file", file.path});
    Link& a = d.session();
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    std::string token = read_text(file.path);
    // The file holds the 64 token characters and a newline, 65 bytes. pop_back drops the newline
    // so the token can be sent as the second word of an ATTACH body.
    ASSERT_EQ(token.size(), 65u);
    token.pop_back();
    // Every case connects to the port as a decimal string and uses 4242@host as its source, a pid
    // the daemon did not start.
    const std::string p = std::to_string(port), host = d.host();
    // port_client prints the answer's category, a space, then the body up to its first NUL, so an
    // ANAK is expected in this joined form.
    const std::string anak = "ANAK attaching as another user needs the daemon's token";
    // Each case gives the packet to send, port_client's expected output line and a text the
    // daemon's log must come to contain. "closed" means the daemon closed the connection before
    // answering. Two cases use a wrong token: one of full length, and one cut to 63 of the 64
    // characters, so a prefix of the right token would not pass.
    const struct {
        const char* what;
        std::string category, body, answer, logged;
    } cases[] = {
        {"query", "QUERYP?", "1@h NULL NULL AllProcess ByName", "closed",
         "QUERYP? from another user"},
        {"no token", "ATTACH", "nobody -", anak, "another user, no token given"},
        {"wrong token", "ATTACH", "nobody " + std::string(64, '0'), anak,
         "another user, wrong token"},
        {"token cut short", "ATTACH", "nobody " + token.substr(0, 63), anak,
         "another user, wrong token"},
        {"right token", "ATTACH", "nobody " + token, "AACK", "attach 4242@" + host},
    };
    // All cases run in order against one daemon. The last one attaches 4242@host, which also shows
    // that the earlier refusals left that address free.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // run_as_nobody returns port_client's one output line without its newline, or a message
        // when the child could not drop to nobody or failed to run.
        EXPECT_EQ(run_as_nobody({"127.0.0.1", p, "4242@" + host, c.category, c.body}), c.answer);
        EXPECT_TRUE(d.wait_log(c.logged)) << d.log();
    }
    // The token is never written to the log.
    EXPECT_EQ(d.log().find(token), std::string::npos);
    // The file is the daemon user's alone, and goes when the daemon does.
    EXPECT_EQ(read_text(file.path), token + "\n");
    (void)a;
}

// Another user's client writes ATTACH and a request and closes before the
// daemon looks at its socket (the daemon is stopped meanwhile): a socket
// that nobody holds any more must not pass for root's.
TEST(DaemonPortAccess, a_client_gone_before_the_owner_lookup_is_refused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Daemon d({"--port", "0"});
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    const std::string x = "4242@" + d.host();
    // SIGSTOP freezes the daemon, so the client can write and close before the daemon reads
    // anything. The result is asserted because without the stop this ordering would not be set up.
    ASSERT_EQ(::kill(d.pid(), SIGSTOP), 0);
    // With "then-close", port_client prints "sent" right after its write and exits without
    // waiting, so its socket is gone before SIGCONT.
    std::string said =
        run_as_nobody({"127.0.0.1", std::to_string(port), x, "ATTACH", "sneaky -", "then-close"});
    ::kill(d.pid(), SIGCONT);
    EXPECT_EQ(said, "sent");
    EXPECT_TRUE(d.wait_log("the owner of its socket is unknown")) << d.log();
    // Nothing of it was taken: the address is free for the session to find.
    Link& a = d.session();
    a.send_packet("dro", "QUERYP?", "NULL@NULL sneaky NULL AllProcess ByName");
    // A body of a single NUL is the answer for no record, so nothing named sneaky was listed.
    EXPECT_EQ(a.read_packet(), packet(a.address, "dro", "QUERYP", std::string(1, '\0')));
    EXPECT_EQ(d.log().find("attach " + x), std::string::npos);
}

TEST(DaemonPortAccess, without_a_token_only_the_own_user_attaches) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ::unsetenv("XDG_RUNTIME_DIR");
    Daemon d({"--port", "0"});
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    EXPECT_TRUE(d.wait_log("no token file"));
    EXPECT_EQ(run_as_nobody(
                  {"127.0.0.1", std::to_string(port), "4242@" + d.host(), "ATTACH", "nobody -"}),
              "ANAK attaching as another user needs the daemon's token");
    EXPECT_TRUE(d.wait_log("another user, and the daemon has no token"));
    // The test's own user still attaches with "-" as its token.
    EXPECT_TRUE(attach(port, own_test_address(d), "mine"));
}

TEST(DaemonPortAccess, token_file_goes_under_xdg_runtime_dir_and_is_removed_at_exit) {
    // mkdtemp replaces the XXXXXX in place, so dir then names the directory it created.
    char dir[] = "/tmp/vldaemon_xdg.XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    ::setenv("XDG_RUNTIME_DIR", dir, 1);
    std::string path;
    {
        Daemon d({"--port", "0"});
        int port = d.tcp_port();
        ASSERT_GT(port, 0) << d.log();
        // For example, port 40000 gives dir/vldaemon-40000.token.
        path = std::string(dir) + "/vldaemon-" + std::to_string(port) + ".token";
        ASSERT_TRUE(d.wait_log("token written to " + path));
        struct stat st {};
        // lstat rather than stat, so a symlink at this path shows its own mode and fails the check
        // below instead of reporting its target's mode.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        // Only the permission bits are compared: owner read and write, nothing for group or
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read_text(path).size(), 65u);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::rmdir(dir);
}

// Hosts that are not loopback, in a network of the test's own: 192.0.2.1 is
// outside --allow, 192.0.2.65 inside.
TEST(DaemonPortAccess, another_host_needs_allow_to_ask_and_the_token_to_attach) {
    // When unshare or the address setup fails here, the test is skipped.
    if (!private_network({"192.0.2.1", "192.0.2.65"}))
        GTEST_SKIP() << "no network namespace with extra addresses here";
    TokenPath file;
    Daemon d({"--port", "0", "--listen", "0.0.0.0", "--allow", "192.0.2.64/26", "--token-file",
              file.path});
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    std::string token = read_text(file.path);
    token.pop_back();
    const char* outside = "192.0.2.1";
    const char* inside = "192.0.2.65";
    const std::string question = "1@h NULL NULL FirstProcess ByName";
    // The expected FirstProcess answer is the session's relay_client entry: address, IDLE and its
    // pid.
    const std::string first =
        "relay_client " + d.session().address + " IDLE " + std::to_string(d.session().pid());
    {
        // Connecting to the address from itself makes the daemon see it as the peer address.
        auto q = connect_tcp(port, outside, outside);
        ASSERT_TRUE(q);
        q->address = "5@far";
        q->send_packet("dro", "QUERYP?", question);
        EXPECT_TRUE(q->closed());
        EXPECT_TRUE(d.wait_log("port: closed 192.0.2.1:"));
        EXPECT_TRUE(d.wait_log("QUERYP? from an address outside --allow"));
    }
    {
        auto q = connect_tcp(port, inside, inside);
        ASSERT_TRUE(q);
        q->address = "5@far";
        q->send_packet("dro", "QUERYP?", question);
        EXPECT_EQ(q->read_packet(), packet("5@far", "dro", "QUERYP", first));
    }
    // Both addresses get the same ANAK, so --allow decides only who may ask. Attaching from
    // another host needs the token whether or not the address is allowed.
    for (const char* from : {outside, inside}) {
        SCOPED_TRACE(from);
        auto x = connect_tcp(port, from, from);
        ASSERT_TRUE(x);
        x->address = "6@far";
        x->send_packet("dro", "ATTACH", "remote -");
        EXPECT_EQ(x->read_packet(), packet("6@far", "dro", "ANAK",
                                           "attaching as another host needs the daemon's token"));
        EXPECT_TRUE(x->closed());
    }
    // With the token, even the address outside --allow attaches. 6@far is free again because the
    // refused attempts above did not keep it.
    auto x = attach(port, "6@far", "remote", token, outside, outside);
    ASSERT_TRUE(x) << d.log();
    x->send_packet(d.session().address, "DATA", "from afar");
    EXPECT_EQ(d.session().read_packet(), packet(d.session().address, "6@far", "DATA", "from afar"));
    EXPECT_TRUE(d.wait_log("attach 6@far (remote) from 192.0.2.1:"));
}

TEST(DaemonPortAccess, silent_and_half_finished_connections_are_closed_in_time) {
    Daemon d({"--port", "0", "--handshake-timeout", "0.3"});
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    auto silent = connect_tcp(port);
    auto half = connect_tcp(port);
    ASSERT_TRUE(silent && half);
    // Only the first 20 bytes of a packet are sent, so the daemon never has a complete frame from
    // this connection.
    half->send(packet("dro", "1@h", "QUERYP?", "1@h NULL NULL AllProcess ByName").substr(0, 20));
    EXPECT_TRUE(silent->closed());
    EXPECT_TRUE(half->closed());
    // Both the silent and the half connection must be logged, hence the count of 2.
    EXPECT_TRUE(d.wait_log_count("no complete packet within the handshake time", 2)) << d.log();
    // An attached process is not held to it.
    auto x = attach(port, own_test_address(d), "patient");
    ASSERT_TRUE(x);
    EXPECT_FALSE(x->closed(1s));
}

TEST(DaemonPortAccess, a_flood_of_connections_leaves_the_daemon_serving) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft descriptor limit is raised to the hard one. The flood needs 150 × 20 = 3000 client
    // sockets plus 200 to spare, 3200 in all, or the test is skipped.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const size_t per_address = 150, addresses = 20;
    if (limit.rlim_cur < per_address * addresses + 200)
        GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " too low";

    Daemon d({"--port", "0", "-v"});
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    int port = d.tcp_port();
    ASSERT_GT(port, 0) << d.log();
    auto round_trip = [&] {
        a.send_packet(b->address, "CMD", "ping");
        EXPECT_EQ(b->read_packet(), packet(b->address, a.address, "CMD", "ping"));
        b->send_packet(a.address, "DONE", "pong");
        EXPECT_EQ(a.read_packet(), packet(a.address, b->address, "DONE", "pong"));
    };
    round_trip();
    // The count is taken after the first round trip, so the channels of a and b are already in it.
    size_t before = open_fds(d.pid());

    // From 127.0.0.1 to 127.0.0.20: past the bound per address and in all.
    std::vector<std::unique_ptr<Link>> flood;
    // A round trip after each address's 150 connections shows that session traffic is still routed
    // while the flood grows.
    for (size_t i = 0; i < addresses; ++i) {
        std::string from = "127.0.0." + std::to_string(i + 1);
        for (size_t j = 0; j < per_address; ++j) {
            auto c = connect_tcp(port, "127.0.0.1", from.c_str());
            ASSERT_TRUE(c) << "connection " << flood.size();
            flood.push_back(std::move(c));
        }
        round_trip();
    }
    EXPECT_TRUE(d.wait_log("connections at once over the bounds")) << d.log();
    // Under 1 MiB of log, even with -v, after 3000 connections.
    EXPECT_LT(d.log().size(), 1u << 20); // the refusals were not logged one by one
    // Destroying the links closes all 3000 client sockets.
    flood.clear();
    // The 256 that were waiting for a packet close when their clients do.
    EXPECT_TRUE(d.wait_log_count(" closed\n", 256)) << d.log().substr(d.log().size() - 2000);
    round_trip(); // a later round: the closed channels are freed by now
    // Equality means every descriptor that the flood opened in the daemon has been released.
    EXPECT_EQ(open_fds(d.pid()), before);
}

} // namespace
} // namespace zelm::daemon_test
