// Requests to the daemon itself: daemon commands, status, STDERR,
// BROADCAST, NOTIFY, the QUERY? relay, QUERYP? and the deferred services
// (the file service has its own tests: file_service_test.cpp).
#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace zelm::daemon_test {
namespace {

// Each command goes to "dro" as a CMD packet, and the answer comes back addressed to the sender
// from "dro". Only the value 1 or 0 is accepted; a missing, non-numeric or unknown command gets
// ENAK.
TEST(DaemonDro, daemon_commands_are_answered) {
    Daemon d;
    Link& a = d.session();
    const struct {
        const char* command;
        const char* category;
        const char* body;
    } cases[] = {
        {"set_chan_mode 1", "EDONE", ""},
        {"set_chan_mode 0", "EDONE", ""},
        {"set_chan_mode x", "ENAK", "unknown daemon command"},
        {"set_chan_mode", "ENAK", "unknown daemon command"},
        {"reboot now", "ENAK", "unknown daemon command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        a.send_packet("dro", "CMD", c.command);
        // read_packet gives nothing on time-out, and nothing never equals the expected bytes, so a
        // daemon that stays silent fails the case here.
        EXPECT_EQ(a.read_packet(), packet(a.address, "dro", c.category, c.body));
    }
    // The rejected command is also logged with the sender's address and the command text in
    // quotes.
    EXPECT_TRUE(d.wait_log("command from " + a.address + ": \"reboot now\" -> ENAK"));
}

TEST(DaemonDro, queryp_lists_the_running_processes_with_their_status) {
    Daemon d;
    Link& a = d.session();
    // b is started by a, so the daemon knows two processes. Only b sends a STATUS, so a keeps IDLE
    // in every listing.
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    b->send_packet("dro", "STATUS", "BUSY crunching numbers");
    // Once this reaches a, the daemon has taken b's status.
    std::string marker = packet(a.address, b->address, "DATA", "status sent");
    b->send(marker);
    // ASSERT, not EXPECT: if the marker is lost, each listing below would be checked against a
    // status the daemon may not yet hold.
    ASSERT_EQ(a.read_packet(), marker);
    std::string pa = std::to_string(a.pid()), pb = std::to_string(b->pid());
    // Each listed process is four words: program name, address, status word and pid. Records are
    // joined by single blanks, in the order the processes started.
    const struct {
        std::string question;
        std::string answer;
    } cases[] = {
        {"NULL@NULL NULL NULL AllProcess ByName", "relay_client " + a.address + " IDLE " + pa +
                                                      " relay_client " + b->address + " BUSY " +
                                                      pb},
        {"NULL@NULL NULL NULL FirstProcess ByName", "relay_client " + a.address + " IDLE " + pa},
        {"NULL@NULL NULL " + b->address + " AllProcess ByAddr",
         "relay_client " + b->address + " BUSY " + pb},
        // No record: one NUL, a body that no padding turns into a record.
        {"NULL@NULL nobody NULL AllProcess ByName", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        // The same question on the same channel each time, so the answers arrive in the order of
        // the cases.
        a.send_packet("dro", "QUERYP?", c.question);
        EXPECT_EQ(a.read_packet(), packet(a.address, "dro", "QUERYP", c.answer));
    }
}

TEST(DaemonDro, query_is_relayed_to_the_owner_and_answered_from_dro) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    std::string question = b->address + ":dadodav";
    a.send_packet("dro", "QUERY?", question);
    // The daemon forwards the question unchanged to the process named before the colon, as a
    // QUERY? from "dro".
    EXPECT_EQ(b->read_packet(), packet(b->address, "dro", "QUERY?", question));
    b->send_packet("dro", "QUERY", "4242@" + d.host());
    // b's QUERY answer is passed to a with "dro" as its source, not b.
    EXPECT_EQ(a.read_packet(), packet(a.address, "dro", "QUERY", "4242@" + d.host()));
    // An owner that is not running: an empty answer at once.
    a.send_packet("dro", "QUERY?", "1@nowhere:dadodav");
    // The owner "1@nowhere" is not running, so nothing is forwarded and the empty answer needs no
    // reply from anyone.
    EXPECT_EQ(a.read_packet(), packet(a.address, "dro", "QUERY"));
}

TEST(DaemonDro, query_pending_at_an_owner_that_ends_gets_an_empty_answer) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    a.send_packet("dro", "QUERY?", b->address + ":x");
    // Reading the forwarded question first makes sure it is pending at b before b closes.
    EXPECT_TRUE(b->read_packet());
    b->close();
    // The empty answer to the pending question comes before the SRVR_ERR that reports b's end;
    // both are expected in this order.
    EXPECT_EQ(a.read_packet(), packet(a.address, "dro", "QUERY"));
    EXPECT_EQ(a.read_packet(), packet(a.address, b->address, "SRVR_ERR", "exited with status 0"));
}

TEST(DaemonDro, broadcast_and_notify_reach_every_other_process) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    auto c = d.invoke_peer(a);
    ASSERT_TRUE(b && c);
    for (const char* category : {"BROADCAST", "NOTIFY"}) {
        SCOPED_TRACE(category);
        // The daemon sends both categories to a and c with b as the source, and sends nothing back
        // to b.
        b->send_packet("dro", category, "reinvoke 1@h 2@h");
        EXPECT_EQ(a.read_packet(), packet(a.address, b->address, category, "reinvoke 1@h 2@h"));
        EXPECT_EQ(c->read_packet(), packet(c->address, b->address, category, "reinvoke 1@h 2@h"));
    }
    // b got nothing back: the next thing it reads is this.
    std::string probe = packet(b->address, a.address, "CMD", "probe");
    a.send(probe);
    EXPECT_EQ(b->read_packet(), probe);
}

TEST(DaemonDro, stderr_text_goes_to_the_log_with_the_sender_address) {
    Daemon d;
    Link& a = d.session();
    // The text goes into the log as it is, trailing newline included.
    a.send_packet("dro", "STDERR", "*TRACEPOINT* (1.000000) here\n");
    EXPECT_TRUE(d.wait_log("STDERR " + a.address + ": *TRACEPOINT* (1.000000) here\n"));
}

TEST(DaemonDro, malformed_and_deferred_requests_answer_negatively) {
    Daemon d;
    Link& a = d.session();
    const struct {
        const char* request;
        const char* answer;
        const char* body;
    } cases[] = {
        {"FOPEN", "FNAK", "malformed FOPEN request"},
        {"FTELL", "FNAK", "malformed request"},
        // A process on a channel is attached already; a DETACH has no body.
        {"ATTACH", "ANAK", "already attached to this daemon"},
        {"DETACH", "DNAK", "DETACH takes no body"},
    };
    for (const auto& c : cases) {
        // Every request carries the body "x". This is too short for FOPEN, not a number for FTELL,
        // an attach where one already exists, and a body that DETACH refuses.
        a.send_packet("dro", c.request, "x");
        EXPECT_EQ(a.read_packet(), packet(a.address, "dro", c.answer, c.body));
    }
}

// A status word goes into every process listing, where readers keep it in
// small fixed buffers: only a short printable word is taken.
TEST(DaemonDro, status_word_must_be_short_and_printable) {
    Daemon d;
    Link& a = d.session();
    const std::string listing = "relay_client " + a.address + " %s " + std::to_string(a.pid());
    auto listed = [&](const std::string& word) {
        std::string text = listing;
        // Puts the expected status word in place of "%s" in a's one-record listing.
        text.replace(text.find("%s"), 2, word);
        return packet(a.address, "dro", "QUERYP", text);
    };
    const struct {
        std::string status;
        std::string listed;
    } cases[] = {
        {"BUSY working hard", "BUSY"},
        {std::string(5000, 'W'), "BUSY"},
        {std::string(17, 'W'), "BUSY"},
        {"BU\x1b[2JSY", "BUSY"},
        {std::string(16, 'W') + " text", std::string(16, 'W')},
        {"IDLE", "IDLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.substr(0, 40));
        // STATUS gets no answer, so the next packet read is the listing.
        a.send_packet("dro", "STATUS", c.status);
        a.send_packet("dro", "QUERYP?", "NULL@NULL NULL NULL AllProcess ByName");
        EXPECT_EQ(a.read_packet(), listed(c.listed));
    }
}

TEST(DaemonDro, notice_for_an_overlong_dead_address_is_cut_and_says_so) {
    Daemon d;
    Link& a = d.session();
    // The address is 100000 sevens plus "@nowhere", which is 100008 bytes. The notice keeps the
    // first 255 characters, all sevens, both as the source and in the text, and gives the full
    // length in parentheses.
    std::string dead = std::string(100000, '7') + "@nowhere";
    a.send(packet(dead, a.address, "CMD", "anyone?"));
    EXPECT_EQ(a.read_packet(),
              packet(a.address, std::string(255, '7'), "SRVR_ERR",
                     "process " + std::string(255, '7') + "... (100008 bytes) is not running"));
}

TEST(DaemonDro, query_questions_are_bounded_per_owner) {
    Daemon d;
    Link& a = d.session();
    // The comment below says b does not answer, so every question relayed to b stays pending.
    auto b = d.invoke_peer(a, "--no-read");
    ASSERT_TRUE(b);
    // An overlong question is answered empty at once.
    a.send_packet("dro", "QUERY?", b->address + ":" + std::string(600, 'x'));
    EXPECT_EQ(a.read_packet(), packet(a.address, "dro", "QUERY"));
    // b does not answer: 64 questions wait, the 65th is answered empty.
    for (int i = 0; i < 65; ++i)
        a.send_packet("dro", "QUERY?", b->address + ":server" + std::to_string(i));
    // Only one answer is read: the 65th question's. The first 64 stay pending, because b answers
    // none of them.
    EXPECT_EQ(a.read_packet(), packet(a.address, "dro", "QUERY"));
    EXPECT_TRUE(d.wait_log("questions wait at " + b->address));
}

} // namespace
} // namespace zelm::daemon_test
