// Starting programs: ACCEPT with the child's own address, the child's command
// line and working directory, the INVOKE_EX answer source, the socket
// channel, and every reason to refuse a start.
#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace zelm::daemon_test {
namespace {

// The address in ACCEPT must equal pid@host of the child that actually connected, so the daemon
// and the child agree on one address; the test also checks that the child starts in the daemon's
// work directory.
TEST(DaemonInvoke, accept_carries_the_address_the_child_computes_for_itself) {
    Daemon d;
    auto peer = d.invoke_peer(d.session(), "\"two words\" plain");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->address, std::to_string(peer->pid()) + "@" + d.host());
    EXPECT_EQ(peer->cwd, d.work_dir());
    // The daemon's words come first: the parent id (the session's address), the parent name, then
    // --connect and the socket path. The argument string follows, split like a shell would split
    // it: "two words" arrives as one argument without its quotes.
    std::vector<std::string> expected = {"relay_client",    "-dro_parentid", d.session().address,
                                         "-dro_parentname", "relay_client",  "--connect",
                                         d.socket_path(),   "two words",     "plain"};
    EXPECT_EQ(peer->argv, expected);
}

TEST(DaemonInvoke, session_program_is_started_with_the_daemon_as_parent) {
    Daemon d;
    const auto& argv = d.session().argv;
    ASSERT_GE(argv.size(), 5u);
    // Words 1 to 4 only: the session program's parent is the daemon itself, named by the address
    // "dro" and the name "vldaemon".
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 5),
              (std::vector<std::string>{"-dro_parentid", "dro", "-dro_parentname", "vldaemon"}));
}

TEST(DaemonInvoke, invoke_ex_is_answered_from_the_target_text) {
    Daemon d;
    Link& a = d.session();
    std::vector<std::unique_ptr<Link>> peers; // kept open: a closed one would end
    // One bare target and one qualified by this host. The ACCEPT answer names the target text
    // exactly as sent (for example "host:relay_client") as its source, where INVOKE would answer
    // from "dro".
    for (std::string target : {std::string("relay_client"), d.host() + ":relay_client"}) {
        a.send_packet("dro", "INVOKE_EX",
                      d.work_dir() + " " + target + " --connect " + d.socket_path());
        auto answer = a.read_packet();
        // The answer is read before the child's connection is accepted; both must arrive within
        // the harness waits.
        auto peer = d.accept_peer();
        ASSERT_TRUE(answer && peer) << d.log();
        EXPECT_EQ(*answer, packet(a.address, target, "ACCEPT", peer->address));
        peers.push_back(std::move(peer));
    }
}

TEST(DaemonInvoke, socket_channel_passes_the_socket_after_the_parent_id) {
    Daemon d({"--channel", "socket"});
    // With the socket channel, -dro_sockfd and the descriptor number 3 follow the parent id and
    // name, at positions 5 and 6.
    EXPECT_EQ(d.session().argv[5], "-dro_sockfd");
    EXPECT_EQ(d.session().argv[6], "3");
    auto peer = d.invoke_peer(d.session());
    ASSERT_TRUE(peer);
    // Only the first seven words are compared; what follows the channel words is not checked here.
    std::vector<std::string> head(peer->argv.begin(), peer->argv.begin() + 7);
    EXPECT_EQ(head,
              (std::vector<std::string>{"relay_client", "-dro_parentid", d.session().address,
                                        "-dro_parentname", "relay_client", "-dro_sockfd", "3"}));
    // The socket carries packets both ways.
    std::string cmd = packet(peer->address, d.session().address, "CMD", "over a socket");
    d.session().send(cmd);
    EXPECT_EQ(peer->read_packet(), cmd);
}

// answer_source is the address the REJECT is expected to come from: "dro" for INVOKE and INVOKER,
// and the target text for INVOKE_EX. reason is the expected body of that REJECT.
struct RejectCase {
    const char* name;
    const char* category;
    std::string body;
    std::string answer_source;
    std::string reason;
};

std::vector<RejectCase> reject_cases(const Daemon& d) {
    const std::string& w = d.work_dir();
    // The path starts inside the program path, but its ".." steps lead out of it. The expected
    // reason quotes the path as it was sent.
    const std::string escape = d.bin_dir() + "/../../../bin/true";
    // In the last case, a 300-byte name is cut in the answer to 255 bytes, followed by "... (300
    // bytes)".
    return {
        {"unknown program", "INVOKE", w + " no_such_program", "dro",
         "program not found in the program path: no_such_program"},
        {"relative name with a slash", "INVOKE", w + " bin/relay_client", "dro",
         "program names with '/' must be absolute paths inside the program path: bin/relay_client"},
        {"absolute path outside the program path", "INVOKE", w + " /bin/true", "dro",
         "program is not inside the program path: /bin/true"},
        {"dot-dot escape from the program path", "INVOKE", w + " " + escape, "dro",
         "program is not inside the program path: " + escape},
        {"missing working directory", "INVOKE", w + "/missing relay_client", "dro",
         "working directory does not exist: " + w + "/missing"},
        {"other host", "INVOKE", w + " elsewhere:relay_client", "dro",
         "host elsewhere is not this host and no daemon link reaches it"},
        {"unterminated quote", "INVOKE", w + " relay_client \"open", "dro",
         "unterminated quote in the argument string"},
        {"argument sets the parent", "INVOKE", w + " relay_client -dro_parentid 1@x", "dro",
         "the argument string may not set -dro_parentid"},
        {"no program", "INVOKE", w, "dro",
         "invocation request needs a working directory and a program"},
        {"unknown program, INVOKE_EX", "INVOKE_EX", w + " no_such_program", "no_such_program",
         "program not found in the program path: no_such_program"},
        {"other host, INVOKE_EX", "INVOKE_EX", w + " elsewhere:relay_client",
         "elsewhere:relay_client", "host elsewhere is not this host and no daemon link reaches it"},
        {"unknown program, INVOKER", "INVOKER", w + " nope", "dro",
         "program not found in the program path: nope"},
        {"INVOKER may not set the channel either", "INVOKER", w + " relay_client -dro_sockfd 0",
         "dro", "the argument string may not set -dro_sockfd"},
        {"long program name is cut in the answer", "INVOKE", w + " " + std::string(300, 'p'), "dro",
         "program not found in the program path: " + std::string(255, 'p') + "... (300 bytes)"},
    };
}

TEST(DaemonInvoke, refused_starts_are_answered_with_reject_and_a_reason) {
    Daemon d;
    Link& a = d.session();
    // All cases use one session in turn. Each request must get exactly one answer before the next
    // is sent, or the answers would pair up with the wrong cases.
    for (const auto& c : reject_cases(d)) {
        SCOPED_TRACE(c.name);
        a.send_packet("dro", c.category, c.body);
        auto answer = a.read_packet();
        ASSERT_TRUE(answer) << d.log();
        EXPECT_EQ(*answer, packet(a.address, c.answer_source, "REJECT", c.reason));
    }
    // Nothing was started: the daemon lists the session program alone.
    a.send_packet("dro", "QUERYP?", "NULL@NULL NULL NULL AllProcess ByName");
    // The listing body gives name, address, state and pid. A single entry shows that no refused
    // start left a child behind.
    EXPECT_EQ(a.read_packet(),
              packet(a.address, "dro", "QUERYP",
                     "relay_client " + a.address + " IDLE " + std::to_string(a.pid())));
    // The daemon's log must also record a rejection, not just the answer sent on the wire.
    EXPECT_TRUE(d.wait_log("reject"));
}

// An entry of the program path may be a symbolic link to a file elsewhere
// (the test's entries all are): named bare or by its absolute path, it is
// the same program.
TEST(DaemonInvoke, bare_name_and_absolute_path_of_an_entry_resolve_alike) {
    Daemon d;
    Link& a = d.session();
    std::vector<std::unique_ptr<Link>> peers;
    for (std::string name : {std::string("relay_client"), d.bin_dir() + "/relay_client",
                             d.bin_dir() + "/../bin/relay_client"}) {
        SCOPED_TRACE(name);
        // Each spelling of the program must be accepted, and each child's connection is taken with
        // accept_peer. The peers vector keeps every link open until the test ends.
        a.send_packet("dro", "INVOKE", d.work_dir() + " " + name + " --connect " + d.socket_path());
        auto answer = a.read_packet();
        ASSERT_TRUE(answer) << d.log();
        ASSERT_NE(answer->find(" ACCEPT "), std::string::npos) << *answer;
        peers.push_back(d.accept_peer());
        ASSERT_TRUE(peers.back());
    }
}

} // namespace
} // namespace zelm::daemon_test
