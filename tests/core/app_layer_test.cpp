// The application layer against a harness that plays the daemon: the exact
// requests a process sends to start peers, to ask the daemon, to find a
// server, and how it takes the answers. Each case runs app_program in its
// own process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peer_harness.h"

using zelm::test::Packet;
using zelm::test::PeerHarness;

namespace {

// PeerHarness's name for the process's parent; tests compare packet destinations with it and build
// the QUERY? body from it, so it must match what the library uses for its parent.
constexpr const char* kParent = PeerHarness::kParent;

// Starts app_program with a scenario; checks the line every run begins with.
void start(PeerHarness& peer, const std::string& scenario, std::vector<std::string> extra = {}) {
    // main reads the scenario from argv[1], so it goes in front of any extra arguments such as
    // "-dro_disable tool".
    extra.insert(extra.begin(), scenario);
    ASSERT_TRUE(peer.start(APP_PROGRAM, extra));
    // main reports zelm_deinit before zelm_init on every run, so seeing this line shows the
    // program started and its stderr reaches the harness before any request is checked.
    ASSERT_TRUE(peer.wait_stderr("result: deinit_before_init 1 error 0\n"));
}

// Takes the next packet the process sent and checks all four fields. The source must be the
// process's own address as the harness knows it. With no packet it records a failure with the
// stderr so far and returns an empty Packet, so the caller keeps going.
Packet expect_request(PeerHarness& peer, const std::string& dest, const std::string& category,
                      const std::string& body) {
    auto p = peer.next_packet();
    EXPECT_TRUE(p) << "no " << category << "; stderr: " << peer.stderr_text();
    if (!p) return {};
    EXPECT_EQ(p->dest, dest);
    EXPECT_EQ(p->src, peer.address());
    EXPECT_EQ(p->category, category);
    EXPECT_EQ(p->body, body);
    return *p;
}

// Each line is awaited in the listed order in the form report() prints: "result: <what> <value>
// error <ZelmErrorNo>". A missing line fails with the whole stderr text.
void expect_results(PeerHarness& peer, const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        EXPECT_TRUE(peer.wait_stderr("result: " + line + "\n")) << line << "\n"
                                                                << peer.stderr_text();
}

// One daemon answer to the INVOKE, and the result lines app_program's "invoke" scenario must then
// print.
struct StartCase {
    const char* name;
    const char* answer; // category of the daemon's answer
    const char* answer_body;
    std::vector<std::string> results;
};

class Invoke : public ::testing::TestWithParam<StartCase> {};

// The INVOKE body comes from zelm_invoke(&h, "tool", "hostB", "-x 1", 0, text, "/work/dir") in
// app_program.
TEST_P(Invoke, request_and_answer) {
    const StartCase& c = GetParam();
    PeerHarness peer;
    start(peer, "invoke");
    // Working directory, host:program, then the argument string.
    expect_request(peer, "dro", "INVOKE", "/work/dir hostB:tool -x 1");
    // Second argument is the source: the answer appears to come from "dro" and is addressed to the
    // process.
    ASSERT_TRUE(peer.send(peer.address(), "dro", c.answer, c.answer_body));
    expect_results(peer, c.results);
    EXPECT_EQ(peer.wait_exit(), 0);
}

// With "accept", the address comes from the ACCEPT body and errText is emptied from "untouched".
// With "reject", the REJECT body becomes errText. An ACCEPT with an empty body fails with error
// 10. The lambda turns each case's name into the test name's suffix.
INSTANTIATE_TEST_SUITE_P(
    Answers, Invoke,
    ::testing::Values(
        StartCase{"accept",
                  "ACCEPT",
                  "77@hostB",
                  {"invoke 1 error 0", "address [77@hostB]", "errText []", "state 1 child 1"}},
        StartCase{"reject",
                  "REJECT",
                  "no such program",
                  {"invoke 0 error 11", "errText [no such program]", "state 0 child 0"}},
        StartCase{
            "accept_without_address", "ACCEPT", "", {"invoke 0 error 10", "state 0 child 0"}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// With no host and no arguments the body is just the working directory and the program. Before any
// answer the entry is in state 4 and holds the program name as its address.
TEST(InvokeEx, waits_under_the_target_and_completes_on_accept) {
    PeerHarness peer;
    start(peer, "invoke_ex");
    expect_request(peer, "dro", "INVOKE_EX", "/w tool");
    expect_results(peer, {"invoke_ex 1 error 0", "state 4 address tool"});
    // The daemon answers from the target, as the entry waits under it.
    ASSERT_TRUE(peer.send(peer.address(), "tool", "ACCEPT", "78@h"));
    expect_results(peer, {"until_invoked 1 error 0", "address [78@h]"});
    EXPECT_EQ(peer.wait_exit(), 0);
}

// Mode 1 sends INVOKERE. The accepted handle refuses CMD with error 39 but sends DATA to the
// address from the ACCEPT.
TEST(InvokeOutsideFamily, mode_picks_the_request_and_only_data_goes_out) {
    PeerHarness peer;
    start(peer, "nonvelmor");
    expect_request(peer, "dro", "INVOKERE", "/w ls -l");
    ASSERT_TRUE(peer.send(peer.address(), "dro", "ACCEPT", "80@h"));
    expect_results(peer, {"mode1 1 error 0", "cmd_refused 0 error 39"});
    expect_request(peer, "80@h", "DATA", "line");
    // Mode 2 has no request: nothing is sent and the start fails at once.
    expect_results(peer, {"data_sent 1 error 0", "mode2 0 error 11", "mode2_state 0 error 11"});
    EXPECT_EQ(peer.wait_exit(), 0);
    // A short wait for any further packet: mode 2 must have sent nothing.
    EXPECT_FALSE(peer.next_packet(100));
}

// Code 4 is refused with error 8. Code 3 returns 1 but leaves error 8 recorded. The daemon's
// STATUS still says IDLE, and the parent's STATUS? gets the same word with the new text.
TEST(Status, code_three_keeps_the_code_and_changes_the_text) {
    PeerHarness peer;
    start(peer, "status_text");
    expect_results(peer, {"bad_code 0 error 8", "keep_code 1 error 8"});
    expect_request(peer, "dro", "STATUS", "IDLE");
    ASSERT_TRUE(peer.send_from_parent("STATUS?"));
    expect_request(peer, kParent, "STATUS", "IDLE working hard");
}

// The 6000-character text is set with code 1 before the main loop. The daemon's STATUS carries
// only IDLE; the parent's answer carries BUSY and the text cut to 5799 characters.
TEST(Status, long_text_is_kept_as_its_first_5799_characters) {
    PeerHarness peer;
    start(peer, "status_long");
    expect_request(peer, "dro", "STATUS", "IDLE");
    ASSERT_TRUE(peer.send_from_parent("STATUS?"));
    expect_request(peer, kParent, "STATUS", "BUSY " + std::string(5799, 'y'));
}

// Handle -2 names the process's own address, -7 with 0 sends "NULL" to disable, and the parent's
// handle names kParent. The state of -7 reads 0 after disabling, the parent's 1.
TEST(DaemonLink, serial_protocol_names_the_peer_the_process_or_nobody) {
    PeerHarness peer;
    start(peer, "serial");
    expect_request(peer, "dro", "ASYNC_ENABLE", peer.address());
    expect_request(peer, "dro", "ASYNC_DISABLE", "NULL");
    expect_request(peer, "dro", "ASYNC_ENABLE", kParent);
    expect_results(peer, {"serial 1 error 0", "serial_null 1 error 0", "state 0 error 0",
                          "parent 1 error 0", "parent_state 1 error 0"});
}

TEST(DaemonLink, daemon_commands_wait_for_the_verdict) {
    PeerHarness peer;
    start(peer, "dro_cmd");
    expect_request(peer, "dro", "CMD", "do something");
    // An EACK is only recorded; the verdict follows.
    ASSERT_TRUE(peer.send(peer.address(), "dro", "EACK"));
    ASSERT_TRUE(peer.send(peer.address(), "dro", "EDONE"));
    // "first" returns only after EDONE, not after the EACK.
    expect_results(peer, {"first 1 error 0"});
    expect_request(peer, "dro", "CMD", "do more");
    // The ENAK body is its reason; the call returns 0 with error 69.
    ASSERT_TRUE(peer.send(peer.address(), "dro", "ENAK", "unknown command"));
    expect_results(peer, {"second 0 error 69"});
    // zelm_set_chan_mode is sent as a CMD and needs EDONE before zelm_get_chan_mode reports 5.
    expect_request(peer, "dro", "CMD", "set_chan_mode 5");
    ASSERT_TRUE(peer.send(peer.address(), "dro", "EDONE"));
    expect_results(peer, {"mode 1 error 0", "chan_mode 5 error 0"});
}

TEST(DaemonLink, connect_server_asks_the_owner_through_the_daemon) {
    PeerHarness peer;
    start(peer, "connect");
    // The body is the owner's address and the server name, joined by ':'.
    expect_request(peer, "dro", "QUERY?", std::string(kParent) + ":srv");
    ASSERT_TRUE(peer.send(peer.address(), "dro", "QUERY"));
    // No server: error 27 and no entry left in use but the parent's.
    expect_results(peer, {"connect_empty 0 error 27", "in_use 1 error 27"});
    expect_request(peer, "dro", "QUERY?", std::string(kParent) + ":srv");
    // A QUERY carrying an address completes the same call with that address.
    ASSERT_TRUE(peer.send(peer.address(), "dro", "QUERY", "42@h"));
    expect_results(peer, {"connect 1 error 0", "address [42@h]"});
}

// The harness answers the one query while the process waits, so its exit is awaited before results
// are read. The walk stops at "c 3@h", which lacks its last two words, and leaves the cursor null.
TEST(ProcessQuery, records_are_walked_until_an_incomplete_one) {
    PeerHarness peer;
    peer.answer_process_queries("a 1@h x 5 b 2@h y 6 c 3@h");
    start(peer, "query");
    ASSERT_EQ(peer.wait_exit(), 0); // answers the question while it waits
    expect_results(peer, {"query 1 error 0", "prep_null 0 error 0", "record a 1@h x 5",
                          "record b 2@h y 6", "cursor_null 1 error 0"});
    ASSERT_EQ(peer.process_queries().size(), 1u);
    // Fixed body of the query that zelm_query_pg_process sends.
    EXPECT_EQ(peer.process_queries()[0].body, "NULL@NULL NULL NULL AllProcess ByName");
}

// A daemon's words longer than the caller's buffers are cut, never written
// past them (the sanitizer build would see the overflow).
TEST(ProcessQuery, long_words_are_cut_to_the_buffer) {
    // Each 5000-character name and word must come back cut: to 79 characters with
    // ZELM_QUERY_WORD_SIZE buffers, to 7 with the 8-byte buffers of "query_n".
    const std::string huge(5000, 'w');
    struct Case {
        const char* scenario;
        std::vector<std::string> results;
    } const cases[] = {
        {"query",
         {"query 1 error 0", "prep_null 0 error 0",
          "record " + std::string(79, 'w') + " 1@h " + std::string(79, 'w') + " 5"}},
        {"query_n", {"query 1 error 0", "record wwwwwww 1@h wwwwwww 5"}},
    };
    for (const Case& c : cases) {
        PeerHarness peer;
        peer.answer_process_queries(huge + " 1@h " + huge + " 5");
        start(peer, c.scenario);
        ASSERT_EQ(peer.wait_exit(), 0) << c.scenario;
        expect_results(peer, c.results);
    }
}

// Only the one zelm_send_msg_as packet carries the given source. The next send, checked by
// expect_request, carries the process's own address again. Handle 300 fails with no error
// recorded.
TEST(Exchange, send_as_replaces_the_source_for_one_send) {
    PeerHarness peer;
    start(peer, "send_as");
    auto p = peer.next_packet();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->src, "9@other");
    EXPECT_EQ(p->body, "as other");
    expect_request(peer, kParent, "DATA", "as me");
    expect_results(peer, {"send_as 1 error 0", "send 1 error 0", "bad_handle 0 error 0"});
}

// recv returns 0 and keeps error 34 while ZELM_E_TOO_LONG is recorded. Once cleared, it succeeds
// and reports category 0.
TEST(Exchange, recv_msg_refuses_while_an_error_is_recorded) {
    PeerHarness peer;
    start(peer, "recv_after_error");
    expect_results(peer, {"recv 0 error 34", "recv_again 1 error 0", "category 0 error 0"});
}

TEST(Exchange, a_large_first_record_goes_out_alone_and_whole) {
    PeerHarness peer;
    start(peer, "big_record");
    // Each ACK answers the BEGIN or END just checked.
    expect_request(peer, kParent, "BEGIN", "small");
    ASSERT_TRUE(peer.send_from_parent("ACK"));
    // A DATA body is a six-digit length followed by the record; "x" becomes "000001x".
    expect_request(peer, kParent, "DATA", "000001x");
    expect_request(peer, kParent, "END", "");
    ASSERT_TRUE(peer.send_from_parent("ACK"));
    expect_request(peer, kParent, "BEGIN", "big");
    ASSERT_TRUE(peer.send_from_parent("ACK"));
    // Exactly the records that were sent: no empty record before the large
    // one, which goes out in a packet of its own, and the small one packed
    // after it until END.
    expect_request(peer, kParent, "DATA", "040000" + std::string(40000, 'r'));
    expect_request(peer, kParent, "DATA", "000004tail");
    expect_request(peer, kParent, "END", "done");
    ASSERT_TRUE(peer.send_from_parent("ACK"));
    expect_results(peer, {"begin 1 error 0", "data 1 error 0", "small 1 error 0", "end 1 error 0"});
    EXPECT_EQ(peer.wait_exit(), 0);
}

// "reinvoke 5@old 6@new" rewrites the "!g" address and the "!d" address inside the arguments, and
// gives the lost entry the new address with state 1. A "restart" command leaves addresses as they
// are.
TEST(Serving, notify_reinvoke_moves_addresses_and_enable_options) {
    PeerHarness peer;
    start(peer, "notify");
    expect_results(peer, {"notify 1 error 0", "a [!g6@new]",
                          "a_args [-size 3 -dro_enable view  !d6@new -quiet]", "b [6@new]",
                          "b_state 1 error 0", "other_command 1 error 0", "b_after [6@new]"});
}

// Started with "-dro_disable tool": invoke succeeds in state 3, send returns 1 though nothing goes
// out, and recv fails with error 40.
TEST(Serving, disabled_program_starts_when_the_daemon_enables_it) {
    PeerHarness peer;
    start(peer, "disabled", {"-dro_disable", "tool"});
    expect_results(peer, {"invoke 1 error 0", "state 3 error 0", "send 1 error 0",
                          "status 1 error 0", "status_code 0 error 0", "recv 0 error 40"});
    // Nothing was sent for the disabled program: the first packet is the
    // main loop's STATUS.
    expect_request(peer, "dro", "STATUS", "IDLE");
    // ENABLE names the program; the INVOKE it triggers ends with ":tool".
    ASSERT_TRUE(peer.send(peer.address(), "dro", "ENABLE", "tool default"));
    auto p = peer.next_packet();
    ASSERT_TRUE(p) << peer.stderr_text();
    EXPECT_EQ(p->category, "INVOKE");
    EXPECT_TRUE(p->body.size() > 5 && p->body.substr(p->body.size() - 5) == ":tool") << p->body;
}

// zelm_deinit sends the status text as SRVR_ERR and ends the process with 0 once the ACK comes.
TEST(Shutdown, exit_notice_carries_the_status_text) {
    PeerHarness peer;
    start(peer, "deinit_status");
    expect_request(peer, "dro", "SRVR_ERR", "all work done");
    ASSERT_TRUE(peer.send(peer.address(), "dro", "ACK"));
    EXPECT_EQ(peer.wait_exit(), 0);
}

// With ZELM_E_DAEMON_GONE recorded, zelm_deinit sends nothing and the exit code is still 0.
TEST(Shutdown, with_the_daemon_gone_nothing_is_sent_and_the_process_ends_well) {
    PeerHarness peer;
    start(peer, "deinit_gone");
    EXPECT_EQ(peer.wait_exit(), 0);
    EXPECT_FALSE(peer.next_packet(100));
}

} // namespace
