// The runtime as a peer sees it: a library process on pipes (or a socket)
// driven byte for byte by the harness playing the daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/blocked_in_write.h"
#include "support/peer_harness.h"
#include "wire/packet.h"

using zelm::test::Packet;
using zelm::test::PeerHarness;
using zelm::test::wait_until_sleeping_in_write;

namespace {

constexpr const char* kParent = PeerHarness::kParent;
// The daemon's process list as QUERYP gives it: the peers "2@b" and "3@c".
constexpr const char* kProcessList = "progb 2@b run 1 progc 3@c run 2";

// Starts a serving program and takes its STATUS IDLE.
void start_serving(PeerHarness& peer, std::vector<std::string> args = {},
                   PeerHarness::Mode mode = PeerHarness::Mode::pipe) {
    args.insert(args.begin(), "serve");
    ASSERT_TRUE(peer.start(PEER_PROGRAM, args, mode));
    auto p = peer.next_packet();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->dest, "dro");
    EXPECT_EQ(p->src, peer.address());
    EXPECT_EQ(p->category, "STATUS");
    EXPECT_EQ(p->body, "IDLE");
}

void expect_packet(PeerHarness& peer, const std::string& dest, const std::string& category,
                   const std::string& body) {
    auto p = peer.next_packet();
    ASSERT_TRUE(p) << "no " << category << "; stderr: " << peer.stderr_text();
    EXPECT_EQ(p->dest, dest);
    EXPECT_EQ(p->src, peer.address());
    EXPECT_EQ(p->category, category);
    EXPECT_EQ(p->body, body);
}

// A CMD from the parent that the serving program answers at once.
void command(PeerHarness& peer, const std::string& cmd, const std::string& done) {
    ASSERT_TRUE(peer.send_from_parent("CMD", cmd));
    expect_packet(peer, kParent, "ACK", "");
    expect_packet(peer, kParent, "DONE", done);
}

// Asks the serving program for a stream of `count` records of `size` bytes
// and acknowledges its BEGIN.
void begin_stream(PeerHarness& peer, int count, int size) {
    ASSERT_TRUE(peer.send_from_parent("CMD", "stream " + std::to_string(count) + " " +
                                                 std::to_string(size)));
    expect_packet(peer, kParent, "ACK", "");
    expect_packet(peer, kParent, "BEGIN", "b");
    ASSERT_TRUE(peer.send_from_parent("ACK"));
}

std::string packet_bytes(const std::string& d, const std::string& s, const std::string& c,
                         const std::string& b) {
    std::string out;
    zelm::wire::append_packet(out, d, s, c, b);
    return out;
}

} // namespace

class ChannelModes : public ::testing::TestWithParam<PeerHarness::Mode> {};

TEST_P(ChannelModes, main_loop_reports_idle_and_answers_status_query) {
    PeerHarness peer;
    start_serving(peer, {}, GetParam());
    ASSERT_TRUE(peer.send_from_parent("STATUS?"));
    auto p = peer.next_packet();
    ASSERT_TRUE(p);
    // Exact bytes: body IDLE, padded to a multiple of four.
    EXPECT_EQ(p->raw, packet_bytes(kParent, peer.address(), "STATUS", "IDLE"));
    EXPECT_EQ(p->raw.size() % 4, 0u);
}

INSTANTIATE_TEST_SUITE_P(Runtime, ChannelModes,
                         ::testing::Values(PeerHarness::Mode::pipe, PeerHarness::Mode::socket));

TEST(Runtime, cmd_is_acknowledged_before_callback_busy_until_done) {
    PeerHarness peer;
    start_serving(peer);
    // The ACK goes out before the callback answers DONE.
    ASSERT_TRUE(peer.send_from_parent("CMD", "done ok"));
    auto ack = peer.next_packet();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->raw, packet_bytes(kParent, peer.address(), "ACK", ""));
    expect_packet(peer, kParent, "DONE", "ok");
    ASSERT_TRUE(peer.send_from_parent("STATUS?"));
    expect_packet(peer, kParent, "STATUS", "IDLE");
}

TEST(Runtime, cmd_without_answer_leaves_process_busy) {
    PeerHarness peer;
    start_serving(peer);
    ASSERT_TRUE(peer.send_from_parent("CMD", "nothing"));
    expect_packet(peer, kParent, "ACK", "");
    ASSERT_TRUE(peer.send_from_parent("STATUS?"));
    expect_packet(peer, kParent, "STATUS", "BUSY");
}

TEST(Runtime, query_answers_address_of_active_entry_running_program) {
    PeerHarness peer;
    start_serving(peer, {"-dro_parentname", "hprog"});
    struct Case {
        const char* body;
        const char* answer;
    } cases[] = {
        {"9@x:hprog", kParent},
        {"9@x:hprog:more", kParent},
        {"hprog", kParent},
        {"9@x:other", ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(peer.send("dro-side", "dro", "QUERY?", c.body));
        auto p = peer.next_packet();
        ASSERT_TRUE(p) << c.body;
        EXPECT_EQ(p->dest, "dro") << c.body;
        EXPECT_EQ(p->src, "dro-side") << c.body;
        EXPECT_EQ(p->category, "QUERY") << c.body;
        EXPECT_EQ(p->body, c.answer) << c.body;
    }
}

TEST(Runtime, ping_is_dropped_and_next_packet_is_read) {
    PeerHarness peer;
    start_serving(peer);
    ASSERT_TRUE(peer.send_from_parent("PING"));
    ASSERT_TRUE(peer.send_from_parent("STATUS?"));
    expect_packet(peer, kParent, "STATUS", "IDLE");
}

TEST(Runtime, broken_packets_are_reported_dropped_and_reading_goes_on) {
    struct Case {
        std::string bytes;
        std::string report;
    };
    std::string over_limit = "999999" + std::string(999999, 'z');
    const Case cases[] = {
        {"00x012abcdefghijkl", "bad packet length received : [00x012]"},
        {"000008two word", "bad packet received : length=000008 buffer=two word"},
        {"999999", ""},                // replaced below: over the limit, skipped by its count
        {"", "FAILED: ZelmErrorNo=4"}, // unknown category, reported by the reader
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        PeerHarness peer;
        start_serving(peer);
        std::string bytes = cases[i].bytes, report = cases[i].report;
        if (i == 2) {
            bytes = over_limit;
            report = "packet too long : length=999999";
        }
        if (i == 3) bytes = packet_bytes(peer.address(), kParent, "NOSUCH", "x");
        ASSERT_TRUE(peer.send_raw(bytes));
        ASSERT_TRUE(peer.wait_stderr(report)) << i << ": " << peer.stderr_text();
        ASSERT_TRUE(peer.send_from_parent("STATUS?"));
        expect_packet(peer, kParent, "STATUS", "IDLE");
    }
}

TEST(Runtime, packet_of_70000_bytes_reaches_callback_whole) {
    PeerHarness peer;
    start_serving(peer);
    std::string body(70000, 'y');
    body.back() = 'E';
    ASSERT_TRUE(peer.send_from_parent("DATA", body));
    ASSERT_TRUE(peer.wait_stderr("cb 11 " + body + "\n"));
    ASSERT_TRUE(peer.send_from_parent("STATUS?"));
    expect_packet(peer, kParent, "STATUS", "IDLE");
}

TEST(Runtime, application_stdout_goes_to_stderr_not_the_channel) {
    PeerHarness peer;
    start_serving(peer);
    command(peer, "print", "printed");
    EXPECT_TRUE(peer.wait_stderr("printed on stdout\n"));
}

// Records are packed into one packet until END or until the next record
// does not fit the packing buffer (32768 bytes at first).
TEST(Runtime, data_records_are_packed_until_end_or_full) {
    struct Case {
        int count, size;
        std::vector<int> records_per_packet;
    } cases[] = {
        {3, 100, {3}},
        {2, 20000, {1, 1}},
        {1, 0, {1}},
        {4, 8000, {4}},
    };
    for (const Case& c : cases) {
        PeerHarness peer;
        start_serving(peer);
        begin_stream(peer, c.count, c.size);
        int index = 0;
        for (int in_packet : c.records_per_packet) {
            std::string want;
            for (int k = 0; k < in_packet; ++k, ++index) {
                std::string record(static_cast<size_t>(c.size), 'r');
                if (c.size > 0) record[0] = static_cast<char>('a' + index);
                zelm::wire::append_record(want, record);
            }
            auto p = peer.next_packet();
            ASSERT_TRUE(p);
            EXPECT_EQ(p->category, "DATA");
            EXPECT_EQ(p->src, peer.address());
            EXPECT_EQ(p->body, want) << c.count << "x" << c.size;
            EXPECT_EQ(p->raw.size() % 4, 0u);
        }
        expect_packet(peer, kParent, "END", "fin");
        ASSERT_TRUE(peer.send_from_parent("ACK"));
        EXPECT_TRUE(peer.wait_stderr("stream ok=1 err=0"));
    }
}

// Large records leave the caller's buffer in one gathered write. A signal
// that interrupts it while the channel is full leaves part of a packet
// written; the rest must follow from exactly where it stopped.
TEST(Runtime, records_written_in_pieces_under_signals_arrive_whole) {
    PeerHarness peer;
    start_serving(peer);
    command(peer, "alarm", "alarm");
    constexpr int kRecords = 60, kSize = 70001;
    begin_stream(peer, kRecords, kSize);
    for (int i = 0; i < kRecords; ++i) {
        std::string record(kSize, 'r'), want;
        record[0] = static_cast<char>('a' + i % 26);
        zelm::wire::append_record(want, record);
        auto p = peer.next_packet();
        ASSERT_TRUE(p) << "record " << i << "; stderr: " << peer.stderr_text();
        ASSERT_EQ(p->category, "DATA");
        ASSERT_TRUE(p->body == want) << "record " << i << " differs";
        ASSERT_EQ(p->raw.size() % 4, 0u);
    }
    expect_packet(peer, kParent, "END", "fin");
    ASSERT_TRUE(peer.send_from_parent("ACK"));
    EXPECT_TRUE(peer.wait_stderr("stream ok=1 err=0")) << peer.stderr_text();
}

TEST(Runtime, nak_busy_fails_the_send_with_error_42) {
    PeerHarness peer;
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"wait_ack"}));
    expect_packet(peer, kParent, "CMD", "go");
    ASSERT_TRUE(peer.send_from_parent("NAK", "BUSY"));
    EXPECT_EQ(peer.wait_exit(), 0);
    EXPECT_NE(peer.stderr_text().find("result=0 err=42"), std::string::npos) << peer.stderr_text();
}

TEST(Runtime, queued_messages_are_acked_at_once_and_dispatched_in_order) {
    PeerHarness peer;
    // B and C are unknown until their messages are dispatched; each is then
    // looked up once in the daemon's process list.
    peer.answer_process_queries(kProcessList);
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"wait_ack"}));
    const std::string address = peer.address();
    expect_packet(peer, kParent, "CMD", "go");
    ASSERT_TRUE(peer.send(peer.address(), "2@b", "CMD", "b1"));
    expect_packet(peer, "2@b", "ACK", "");
    ASSERT_TRUE(peer.send(peer.address(), "3@c", "DATA", "c1"));
    ASSERT_TRUE(peer.send(peer.address(), "2@b", "CMD", "b2"));
    expect_packet(peer, "2@b", "ACK", "");
    ASSERT_TRUE(peer.send_from_parent("ACK"));
    EXPECT_EQ(peer.wait_exit(), 0);
    const std::string& err = peer.stderr_text();
    size_t r = err.find("result=1 err=0"), b1 = err.find("cb 7 b1"), c1 = err.find("cb 11 c1"),
           b2 = err.find("cb 7 b2");
    ASSERT_NE(b2, std::string::npos) << err;
    EXPECT_LT(r, b1) << err;
    EXPECT_LT(b1, c1);
    EXPECT_LT(c1, b2);
    // No second ACK: the channel ends with nothing more.
    auto extra = peer.next_packet(2000);
    EXPECT_FALSE(extra) << extra->raw << "\n" << err;
    ASSERT_EQ(peer.process_queries().size(), 2u);
    for (const Packet& q : peer.process_queries())
        EXPECT_EQ(q.raw,
                  packet_bytes("dro", address, "QUERYP?", "NULL@NULL NULL NULL AllProcess ByName"));
}

TEST(Runtime, kill_runs_callback_sends_exit_notice_and_exits_0) {
    PeerHarness peer;
    start_serving(peer);
    ASSERT_TRUE(peer.send_from_parent("KILL", "bye"));
    auto notice = peer.next_packet();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->raw, packet_bytes("dro", peer.address(), "SRVR_ERR", ""));
    ASSERT_TRUE(peer.send(peer.address(), "dro", "ACK"));
    EXPECT_EQ(peer.wait_exit(), 0);
    EXPECT_NE(peer.stderr_text().find("cb 3 "), std::string::npos);
}

TEST(Runtime, channel_closing_under_waiting_call_ends_it_with_error_43) {
    PeerHarness peer;
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"wait_ack"}));
    expect_packet(peer, kParent, "CMD", "go");
    peer.close_channel();
    EXPECT_EQ(peer.wait_exit(), 0);
    const std::string& err = peer.stderr_text();
    EXPECT_NE(err.find("cb global -1 err=0"), std::string::npos) << err;
    EXPECT_NE(err.find("result=0 err=43"), std::string::npos) << err;
}

// A write that finds the daemon's end of the channel gone is the daemon's
// end too: error 43, and every later call fails at once instead of writing.
// The program is blocked on the full pipe when the daemon's end goes (a
// daemon closes both directions), and must not stay there.
TEST(Runtime, write_to_a_closed_channel_reports_the_daemon_gone) {
    PeerHarness peer;
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"send_until_closed"}));
    ASSERT_TRUE(peer.next_packet());
    // Nothing reads on: the program's own thread ends up in a write.
    ASSERT_TRUE(wait_until_sleeping_in_write(peer.pid(), peer.pid(), std::chrono::seconds(20)));
    peer.close_channel();
    EXPECT_EQ(peer.wait_exit(), 0);
    const std::string& err = peer.stderr_text();
    EXPECT_NE(err.find("stopped err=43"), std::string::npos) << err;
    EXPECT_NE(err.find("again=0 err=43"), std::string::npos) << err;
}

TEST(Runtime, serving_process_ends_when_channel_closes) {
    PeerHarness peer;
    start_serving(peer);
    peer.close_channel();
    EXPECT_EQ(peer.wait_exit(), 0);
}

// INTR is handled on the input thread while the main thread is held, at
// any point of its work.
TEST(Intr, while_main_thread_computes) {
    PeerHarness peer;
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"compute"}));
    expect_packet(peer, kParent, "DATA", "ready");
    ASSERT_TRUE(peer.send_from_parent("INTR"));
    expect_packet(peer, kParent, "DATA", "from-intr");
    expect_packet(peer, kParent, "DATA", "resumed");
    EXPECT_EQ(peer.wait_exit(), 0);
}

// A callback that computes runs after the application's thread read its
// CMD itself. An INTR or KILL behind the CMD must still be handled, whether
// it came in the same read (left in the read buffer) or later (the channel
// watched again once the callback runs). In the same write, the input
// thread may be the one that reads both: the INTR then overtakes the queued
// CMD (its DATA may come before the ACK), and a KILL may end the process
// before the CMD is acknowledged at all. The CMD's callback must still see
// its CMD: the entry's record shows the INTR only while the INTR's own
// callback runs, so a callback that starts just then may see it too (one
// more "from-intr"), and then its CMD. A packet between the two in the
// same write is taken along by the application's thread, which must still
// leave the urgent one to the input thread.
TEST(Urgent, reaches_a_callback_that_computes_after_the_application_read_its_cmd) {
    struct Case {
        const char* category;
        bool same_write;
        const char* between = nullptr;
    };
    for (Case c : {Case{"INTR", true}, Case{"INTR", false}, Case{"KILL", true}, Case{"KILL", false},
                   Case{"INTR", true, "PING"}, Case{"KILL", true, "PING"}}) {
        SCOPED_TRACE(std::string(c.category) + (c.same_write ? " in the CMD's write" : " later") +
                     (c.between ? std::string(" behind ") + c.between : ""));
        bool intr = std::string(c.category) == "INTR";
        PeerHarness peer;
        start_serving(peer);
        std::string cmd = packet_bytes(peer.address(), kParent, "CMD", "spin");
        std::string urgent = packet_bytes(peer.address(), kParent, c.category, "");
        // What the process sends, in order, up to its last packet.
        std::vector<std::string> got;
        auto next = [&] {
            auto p = peer.next_packet();
            got.push_back(p ? p->category + " " + p->body : "(none)");
            return p;
        };
        if (c.same_write) {
            std::string between =
                c.between ? packet_bytes(peer.address(), kParent, c.between, "") : "";
            ASSERT_TRUE(peer.send_raw(cmd + between + urgent));
        } else {
            ASSERT_TRUE(peer.send_raw(cmd));
            expect_packet(peer, kParent, "ACK", "");
            ASSERT_TRUE(peer.send_raw(urgent));
        }
        if (intr) {
            while (next() && got.back() != "DONE spun") {
            }
            if (c.same_write) {
                // The ACK, before or after the INTR's DATA.
                auto ack = std::find(got.begin(), got.end(), "ACK ");
                ASSERT_NE(ack, got.end()) << testing::PrintToString(got);
                got.erase(ack);
            }
            auto from_intr = std::count(got.begin(), got.end(), "DATA from-intr");
            EXPECT_TRUE(got.size() >= 2 && got.back() == "DONE spun" &&
                        from_intr == static_cast<long>(got.size()) - 1 && from_intr <= 2)
                << testing::PrintToString(got);
            peer.close_channel();
        } else {
            auto notice = next();
            if (c.same_write && notice && notice->category == "ACK") notice = next();
            ASSERT_TRUE(notice) << testing::PrintToString(got);
            EXPECT_EQ(notice->raw, packet_bytes("dro", peer.address(), "SRVR_ERR", ""));
            ASSERT_TRUE(peer.send(peer.address(), "dro", "ACK"));
        }
        EXPECT_EQ(peer.wait_exit(), 0) << peer.stderr_text();
    }
}

// A KILL while a callback reads its entry's strings: the exit notice and
// the end of the process leave the table alone (under the sanitizers a
// freed or rewritten string is a report, and the exit status shows it).
TEST(Urgent, kill_leaves_the_table_to_a_callback_that_reads_it) {
    PeerHarness peer;
    start_serving(peer);
    ASSERT_TRUE(peer.send_from_parent("CMD", "read_entry"));
    expect_packet(peer, kParent, "ACK", "");
    ASSERT_TRUE(peer.send_from_parent("KILL"));
    auto notice = peer.next_packet();
    ASSERT_TRUE(notice) << peer.stderr_text();
    EXPECT_EQ(notice->raw, packet_bytes("dro", peer.address(), "SRVR_ERR", ""));
    ASSERT_TRUE(peer.send(peer.address(), "dro", "ACK"));
    EXPECT_EQ(peer.wait_exit(), 0) << peer.stderr_text();
}

TEST(Intr, while_main_thread_waits_for_ack) {
    PeerHarness peer;
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"wait_ack"}));
    expect_packet(peer, kParent, "CMD", "go");
    ASSERT_TRUE(peer.send_from_parent("INTR"));
    expect_packet(peer, kParent, "DATA", "from-intr");
    ASSERT_TRUE(peer.send_from_parent("ACK"));
    EXPECT_EQ(peer.wait_exit(), 0);
    EXPECT_NE(peer.stderr_text().find("result=1 err=0"), std::string::npos) << peer.stderr_text();
}

TEST(Intr, while_main_thread_sends_never_splits_a_packet) {
    PeerHarness peer;
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"send_big"}));
    auto first = peer.next_packet();
    ASSERT_TRUE(first);
    ASSERT_TRUE(peer.send_from_parent("INTR"));
    int big = 1, from_intr = 0;
    while (big < 40 || from_intr == 0) {
        auto p = peer.next_packet();
        ASSERT_TRUE(p) << big << " " << peer.stderr_text();
        ASSERT_EQ(p->category, "DATA");
        if (p->body == "from-intr") {
            ++from_intr;
            continue;
        }
        std::string want(70000, 'x');
        want[0] = static_cast<char>('A' + big % 26);
        ASSERT_EQ(p->body, want) << big;
        ++big;
    }
    EXPECT_EQ(from_intr, 1);
    ASSERT_TRUE(peer.send_from_parent("STATUS?"));
    expect_packet(peer, kParent, "STATUS", "IDLE");
    ASSERT_TRUE(peer.send_from_parent("DATA", "bye"));
    EXPECT_EQ(peer.wait_exit(), 0);
}

TEST(Intr, multiple_intr_keeps_main_thread_held_until_a_later_intr) {
    PeerHarness peer;
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"multi"}));
    expect_packet(peer, kParent, "DATA", "tick 0");
    ASSERT_TRUE(peer.send_from_parent("INTR"));
    expect_packet(peer, kParent, "DATA", "from-intr");
    // Held: the STATUS? waits in the input pipe unanswered.
    ASSERT_TRUE(peer.send_from_parent("STATUS?"));
    EXPECT_FALSE(peer.next_packet(500));
    // This INTR's callback ends MultipleIntr, so the main thread goes on.
    ASSERT_TRUE(peer.send_from_parent("INTR", "release"));
    expect_packet(peer, kParent, "DATA", "from-intr");
    expect_packet(peer, kParent, "STATUS", "IDLE");
    expect_packet(peer, kParent, "DATA", "tick 1");
}

// A received stream is read one record at a time; a record larger than the
// caller's buffer fails with error 34 and stays for a larger read.
TEST(Stream, received_records_are_read_one_at_a_time_too_long_keeps_the_record) {
    PeerHarness peer;
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"read_stream"}));
    ASSERT_TRUE(peer.send_from_parent("BEGIN", "b"));
    expect_packet(peer, kParent, "ACK", "");
    std::string first, second;
    zelm::wire::append_record(first, "aa");
    zelm::wire::append_record(first, "bbbbbbbbbbbb");
    zelm::wire::append_record(second, "c");
    ASSERT_TRUE(peer.send_from_parent("DATA", first));
    ASSERT_TRUE(peer.send_from_parent("DATA", second));
    ASSERT_TRUE(peer.send_from_parent("END", "fin"));
    expect_packet(peer, kParent, "ACK", "");
    EXPECT_EQ(peer.wait_exit(), 0);
    const std::string& err = peer.stderr_text();
    EXPECT_NE(err.find("rec 11 2 aa\n"
                       "too long err=34 Message is too long.\n"
                       "rec 11 12 bbbbbbbbbbbb\n"
                       "rec 11 1 c\n"
                       "rec 10 3 fin\n"),
              std::string::npos)
        << err;
}

// While the program waits for its parent's ACK, the parent's DATA is not in
// the awaited set: it is queued and reaches the callback after the wait.
TEST(Queue, outband_set_queues_the_awaited_peers_other_categories) {
    PeerHarness peer;
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"wait_ack"}));
    expect_packet(peer, kParent, "CMD", "go");
    ASSERT_TRUE(peer.send_from_parent("DATA", "p1"));
    ASSERT_TRUE(peer.send_from_parent("ACK"));
    EXPECT_EQ(peer.wait_exit(), 0);
    const std::string& err = peer.stderr_text();
    size_t result = err.find("result=1 err=0"), data = err.find("cb 11 p1");
    ASSERT_NE(data, std::string::npos) << err;
    EXPECT_LT(result, data) << err;
}

// The daemon's end is never queued behind a wait on a peer.
TEST(Queue, srvr_err_from_daemon_ends_a_wait_on_a_peer_with_error_43) {
    PeerHarness peer;
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"wait_ack"}));
    expect_packet(peer, kParent, "CMD", "go");
    ASSERT_TRUE(peer.send(peer.address(), "dro", "SRVR_ERR"));
    EXPECT_EQ(peer.wait_exit(), 0);
    EXPECT_NE(peer.stderr_text().find("result=0 err=43"), std::string::npos) << peer.stderr_text();
}

// A message from B queued during the wait on the parent reaches a later
// wait on B; the process-list answer that naming B needs is not queued.
TEST(Queue, message_queued_in_one_wait_reaches_a_later_wait_on_its_peer) {
    PeerHarness peer;
    peer.answer_process_queries(kProcessList);
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"later_wait"}));
    expect_packet(peer, kParent, "CMD", "go");
    ASSERT_TRUE(peer.send(peer.address(), "2@b", "DATA", "early"));
    ASSERT_TRUE(peer.send_from_parent("ACK"));
    EXPECT_EQ(peer.wait_exit(), 0);
    EXPECT_NE(peer.stderr_text().find("waited ok=1 11 early"), std::string::npos)
        << peer.stderr_text();
    EXPECT_EQ(peer.process_queries().size(), 1u);
}

// Two outgoing streams in turns: a record for the other destination (and
// END) first sends the records packed for the previous one.
TEST(Stream, two_outgoing_streams_alternate_each_change_flushes_the_other) {
    PeerHarness peer;
    peer.answer_process_queries(kProcessList);
    ASSERT_TRUE(peer.start(PEER_PROGRAM, {"two_streams"}));
    const std::string self = peer.address();
    auto records = [](std::initializer_list<const char*> texts) {
        std::string body;
        for (const char* t : texts)
            zelm::wire::append_record(body, t);
        return body;
    };
    struct Expected {
        const char* dest;
        const char* category;
        std::string body;
        bool ack;
    } const expected[] = {
        {kParent, "BEGIN", "to-a", true},          {"2@b", "BEGIN", "to-b", true},
        {kParent, "DATA", records({"a1"}), false}, {"2@b", "DATA", records({"b1", "b2"}), false},
        {kParent, "DATA", records({"a2"}), false}, {"2@b", "DATA", records({"b3"}), false},
        {kParent, "END", "a-end", true},           {"2@b", "END", "b-end", true},
    };
    for (const Expected& e : expected) {
        auto p = peer.next_packet();
        ASSERT_TRUE(p) << e.category << " to " << e.dest << "; " << peer.stderr_text();
        EXPECT_EQ(p->raw, packet_bytes(e.dest, self, e.category, e.body)) << e.category;
        if (e.ack) {
            ASSERT_TRUE(peer.send(self, e.dest, "ACK"));
        }
    }
    EXPECT_EQ(peer.wait_exit(), 0);
    EXPECT_NE(peer.stderr_text().find("streams sent"), std::string::npos);
}

// In socket mode what the program writes to standard error reaches the
// daemon line by line as STDERR packets: the
// line feed ends a line and is not sent, a carriage return is dropped, an
// empty line is sent, a line is cut at 511 characters.
TEST(Runtime, socket_mode_sends_stderr_lines_as_stderr_packets) {
    struct Case {
        const char* cmd;
        std::vector<std::string> lines; // the callback's log line comes first
    } const cases[] = {
        {"done ok", {"cb 7 done ok"}},
        {"stderr", {"cb 7 stderr", "a", "", std::string(511, 'L'), std::string(89, 'L')}},
    };
    for (const Case& c : cases) {
        PeerHarness peer;
        start_serving(peer, {}, PeerHarness::Mode::socket);
        ASSERT_TRUE(peer.send_from_parent("CMD", c.cmd));
        std::vector<std::string> got;
        bool done = false;
        while (!done || got.size() < c.lines.size()) {
            auto p = peer.next_packet();
            ASSERT_TRUE(p) << c.cmd << ": " << peer.stderr_text();
            if (p->category == "STDERR") got.push_back(p->raw);
            if (p->category == "DONE") done = true;
        }
        ASSERT_EQ(got.size(), c.lines.size()) << c.cmd;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], packet_bytes("dro", peer.address(), "STDERR", c.lines[i]))
                << c.cmd << " line " << i;
    }
}
