// Remote files against a harness that plays the daemon on a socket channel:
// the exact requests, the answers taken (file bytes without padding, never
// more than asked), every error number with its message, the buffered
// streams' round trips, line and scanf reading, and answers that reach the
// request they belong to while another request waits.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/peer_harness.h"

using zelm::test::Packet;
using zelm::test::PeerHarness;

namespace {

// The program reports its results as trace lines (STDERR packets): they
// are collected here, the other packets are the requests. The program ends every scenario waiting
// for an FSTAT "end" that is never answered, so no line is lost to its exit.
std::string g_reported;

std::optional<Packet> next_request(PeerHarness& peer, int timeout_ms = 10000) {
    for (;;) {
        auto p = peer.next_packet(timeout_ms);
        if (!p || p->category != "STDERR") return p;
        g_reported += p->body + "\n"; // each line is one packet, without its newline
    }
}

void start(PeerHarness& peer, const std::string& scenario) {
    g_reported.clear();
    ASSERT_TRUE(peer.start(FILES_PROGRAM, {scenario}, PeerHarness::Mode::socket));
}

// The next request: category and body (padding removed).
void expect(PeerHarness& peer, const std::string& category, const std::string& body) {
    auto p = next_request(peer);
    ASSERT_TRUE(p) << "no " << category << "; reported: " << g_reported;
    EXPECT_EQ(p->dest, "dro");
    EXPECT_EQ(p->category, category);
    EXPECT_EQ(p->body, body);
}

void answer(PeerHarness& peer, const std::string& category, const std::string& body = {}) {
    ASSERT_TRUE(peer.send(peer.address(), "dro", category, body));
}

// A FACK carrying file bytes as the daemon sends it: exact length, no padding.
void answer_bytes(PeerHarness& peer, const std::string& data) {
    std::string rest = peer.address() + " dro FACK " + data;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06zu", rest.size());
    ASSERT_TRUE(peer.send_raw(digits + rest));
}

// Each line was reported, in this order.
void results(PeerHarness& peer, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        std::string needle = "result: " + line + "\n";
        size_t found;
        while ((found = g_reported.find(needle, at)) == std::string::npos) {
            if (!next_request(peer, 2000)) {
                found = g_reported.find(needle, at);
                break;
            }
        }
        EXPECT_NE(found, std::string::npos) << line << "\n" << g_reported;
        if (found != std::string::npos) at = found + needle.size();
    }
}

TEST(RemoteFiles, every_error_number_with_its_message) {
    PeerHarness peer;
    start(peer, "errors");
    expect(peer, "FOPEN", "in.txt READ BINARY");
    answer(peer, "FACK", "3");
    expect(peer, "FREAD", "3 8");
    answer(peer, "FNAK", "0");
    expect(peer, "FREAD", "3 8");
    answer(peer, "FNAK", "disk on fire");
    for (const char* request : {"FEOF", "FSEEK", "FTELL", "FREWIND", "FCLOSE"}) {
        auto p = next_request(peer);
        ASSERT_TRUE(p) << g_reported;
        EXPECT_EQ(p->category, request);
        answer(peer, "FNAK", "no");
    }
    expect(peer, "FCLOSE", "3");
    answer(peer, "FACK");
    expect(peer, "FUNLINK", "gone");
    answer(peer, "FNAK", "No such file or directory");
    expect(peer, "FSTAT", "gone");
    answer(peer, "FNAK", "No such file or directory");
    expect(peer, "FOPEN", "missing READ TEXT");
    answer(peer, "FNAK", "No such file or directory");
    results(peer, {
                      "bad_type 0 error 46",
                      "bad_mode 0 error 47",
                      "bad_handle 0 error 48",
                      "closed_handle 0 error 48",
                      "tell_bad -1 error 48",
                      "seek_bad 1 error 48",
                      "open 1 error 0",
                      "read_zero_size 0 error 49",
                      "write_to_read 0 error 50",
                      "read_fnak_eof 0 error 57",
                      "read_fnak_other 0 error 53",
                      "feof_fnak 0 error 72",
                      "seek_fnak 1 error 73",
                      "tell_fnak -1 error 74",
                      "rewind_fnak 0 error 55",
                      "close_fnak 0 error 45",
                      "close 1 error 0",
                      "close_again 0 error 48",
                      "unlink_fnak 0 error 56",
                      "stat_fnak 0 error 71",
                      "open_fnak 0 error 44",
                      "gone_open 0 error 43",
                      "gone_stat 0 error 43",
                      "44 [Can't perform a remote fopen]",
                      "45 [Can't perform a remote fclose]",
                      "46 [Legal file types are TEXT and BINARY]",
                      "47 [Legal file modes are READ, WRITE and APPEND]",
                      "48 [Invalid remote file handle: may need to be opened first]",
                      "49 [Buffer size may not be negative ]",
                      "50 [Conflicting file operations: reading from a file opened for write or "
                      "vice versa]",
                      "52 [ZELM internal remote file table is full.]",
                      "53 [Can't perform a remote fread]",
                      "54 [Can't perform a remote fwrite]",
                      "55 [Can't perform a remote frewind]",
                      "56 [Can't perform a remote funlink]",
                      "57 [End of file]",
                      "71 [Can't perform a remote stat]",
                      "72 [Can't perform a remote feof]",
                      "73 [Can't perform a remote fseek]",
                      "74 [Can't perform a remote ftell]",
                  });
}

TEST(RemoteFiles, requests_carry_the_daemon_file_id_and_a_large_write_is_split) {
    PeerHarness peer;
    start(peer, "requests");
    expect(peer, "FOPEN", "out.txt WRITE TEXT");
    answer(peer, "FACK", "7");
    // "7 " leaves 30199 bytes of data in the first body.
    for (int n : {30199, 9801}) {
        auto p = next_request(peer);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->category, "FWRITE");
        std::string head = "7 " + std::to_string(n) + " ";
        EXPECT_EQ(p->body, head + std::string(static_cast<size_t>(n), 'x'));
        answer(peer, "FACK");
    }
    expect(peer, "FSEEK", "7 10 0"); // origin 5 goes as 0
    answer(peer, "FACK", "10");
    expect(peer, "FTELL", "7");
    answer(peer, "FACK", "10");
    expect(peer, "FEOF", "7");
    answer(peer, "FACK", "1");
    expect(peer, "FREWIND", "7");
    answer(peer, "FACK");
    expect(peer, "FSTAT", "dir");
    answer(peer, "FACK", "1");
    expect(peer, "FUNLINK", "old.txt");
    answer(peer, "FACK");
    expect(peer, "FCLOSE", "7");
    answer(peer, "FACK");
    results(peer, {"write 40000 error 0", "seek 0 error 0", "seek_at 10 error 0", "tell 10 error 0",
                   "feof 1 error 0", "rewind 1 error 0", "stat 1 error 0", "stat_kind 1 error 0",
                   "unlink 1 error 0", "close 1 error 0"});
}

TEST(RemoteFiles, the_31st_open_fails_without_a_request) {
    PeerHarness peer;
    start(peer, "table_full");
    for (int i = 0; i < 30; ++i) {
        expect(peer, "FOPEN", "f" + std::to_string(i) + " READ TEXT");
        answer(peer, "FACK", std::to_string(i + 1));
    }
    expect(peer, "FSTAT", "marker"); // nothing for the 31st
    answer(peer, "FACK", "0");
    results(peer, {"last_handle 29 error 0", "open31 0 error 52"});
}

TEST(RemoteFiles, a_read_takes_the_exact_bytes_and_never_more_than_asked) {
    PeerHarness peer;
    start(peer, "read");
    expect(peer, "FOPEN", "in.bin READ BINARY");
    answer(peer, "FACK", "4");
    expect(peer, "FREAD", "4 30208");
    answer_bytes(peer, std::string(30208, 'r'));
    expect(peer, "FREAD", "4 10");
    answer_bytes(peer, std::string("123456789\0"
                                   "EXTRA-BYTES",
                                   21));
    results(peer, {"read 30 error 0", "read_small 10 error 0", "canary 114 error 0",
                   "nul_at_end 0 error 0"});
}

// Without a FACK the daemon may not have written anything: the write and
// the close fail and say why, instead of reporting success.
TEST(RemoteFiles, write_and_close_without_an_answer_fail) {
    PeerHarness peer;
    start(peer, "no_answer");
    expect(peer, "FOPEN", "out.txt WRITE BINARY");
    answer(peer, "FACK", "1");
    expect(peer, "FWRITE", "1 3 abc");
    peer.close_channel();
    EXPECT_EQ(peer.wait_exit(), 0); // the write and the close failed with 43
}

// A message from an unknown peer arrives while a read waits: naming the
// peer asks the daemon for its process list inside that wait. Each answer
// must reach its own request, whichever comes first.
class AnswerOrder : public ::testing::TestWithParam<bool> {};

TEST_P(AnswerOrder, a_process_query_inside_a_file_wait_gets_its_own_answer) {
    bool query_answer_first = GetParam();
    PeerHarness peer;
    start(peer, "query_during_read");
    expect(peer, "FOPEN", "in.txt READ TEXT");
    answer(peer, "FACK", "2");
    expect(peer, "FREAD", "2 5");
    ASSERT_TRUE(peer.send(peer.address(), "55@elsewhere", "DATA", "hello"));
    expect(peer, "QUERYP?", "NULL@NULL NULL NULL AllProcess ByName");
    std::string list = "writer 55@elsewhere IDLE 55";
    if (query_answer_first) {
        answer(peer, "QUERYP", list);
        answer_bytes(peer, "bytes");
    } else {
        answer_bytes(peer, "bytes");
        answer(peer, "QUERYP", list);
    }
    results(peer, {"read 5 error 0", "bytes [bytes]", "peer_named 1 error 0"});
}

INSTANTIATE_TEST_SUITE_P(Order, AnswerOrder, ::testing::Values(true, false), [](const auto& info) {
    return info.param ? "query_answer_first" : "file_answer_first";
});

TEST(RemoteStreams, reads_are_served_from_the_buffer) {
    PeerHarness peer;
    start(peer, "buffered");
    expect(peer, "FOPEN", "in.bin READ BINARY");
    answer(peer, "FACK", "1");
    expect(peer, "FREAD", "1 16384");
    std::string data(16384, 'a');
    answer_bytes(peer, data);
    // 1001 reads of 10 bytes come from that one refill; then the marker.
    expect(peer, "FSTAT", "marker");
    answer(peer, "FACK", "2");
    expect(peer, "FCLOSE", "1");
    answer(peer, "FACK");
    results(peer, {"tell 10010 error 0", "seek_inside 0 error 0", "tell_after 5 error 0",
                   "close 1 error 0"});
}

// A large read keeps several FREADs in flight and never asks for more than
// it wants: a short answer is asked again for the rest, and the end of the
// file met by one request ends the read with what came before it.
TEST(RemoteStreams, large_reads_keep_several_requests_in_flight) {
    PeerHarness peer;
    start(peer, "read_ahead");
    expect(peer, "FOPEN", "big.bin READ BINARY");
    answer(peer, "FACK", "4");
    for (const char* body : {"4 30208", "4 30208", "4 30208", "4 9376"})
        expect(peer, "FREAD", body);
    answer_bytes(peer, std::string(10000, 'a'));
    // 10000 came of 30208: the rest of the 100000 is asked for.
    expect(peer, "FREAD", "4 20208");
    answer_bytes(peer, std::string(30208, 'b'));
    answer_bytes(peer, std::string(30208, 'c'));
    answer(peer, "FNAK", "0");
    answer(peer, "FNAK", "0");
    expect(peer, "FSTAT", "marker");
    answer(peer, "FACK", "2");
    results(peer, {"read 70416 error 0", "edges [aabbcc-]", "tell 70416 error 0"});
}

// FREADs a reader keeps in flight after a large read.
constexpr int kInFlight = 16;

// After a large read, FREADs stay in flight for the next one. Their bytes
// come in order even when another request is answered behind them; a short
// answer in the window is no end, the end met there ends the read where
// the caller reaches it, and feof and ftell are as if nothing had been read
// ahead. A seek drops the window.
TEST(RemoteStreams, reads_left_in_flight_serve_the_next_read_in_order) {
    PeerHarness peer;
    start(peer, "read_window");
    expect(peer, "FOPEN", "w.bin READ BINARY");
    answer(peer, "FACK", "6");
    expect(peer, "FREAD", "6 30208");
    expect(peer, "FREAD", "6 9792");
    answer_bytes(peer, std::string(30208, 'a'));
    answer_bytes(peer, std::string(9792, 'b'));
    for (int i = 0; i < kInFlight; ++i)
        expect(peer, "FREAD", "6 30208");
    expect(peer, "FSTAT", "marker");
    answer_bytes(peer, std::string(30208, 'c'));
    answer_bytes(peer, std::string(1000, 'd'));
    for (int i = 2; i < kInFlight; ++i)
        answer(peer, "FNAK", "0");
    answer(peer, "FACK", "2");
    // The third read finds the next end in the window; the seek waits for
    // the rest of it.
    expect(peer, "FSEEK", "6 3 0");
    answer(peer, "FACK", "3");
    expect(peer, "FREAD", "6 16384");
    answer_bytes(peer, "xyz");
    expect(peer, "FCLOSE", "6");
    answer(peer, "FACK");
    results(peer, {"read1 40000 error 0", "edges1 [aabb]", "stat 1 error 0", "kind 2 error 0",
                   "read2 31208 error 0", "edges2 [ccdd-]", "feof 1 error 0", "tell 71208 error 0",
                   "read3 0 error 57", "seek 0 error 0", "feof_after_seek 0 error 0",
                   "tell_after_seek 3 error 0", "close 1 error 0"});
}

// The slots that reads in flight borrow come back when an open needs them.
TEST(RemoteStreams, an_open_takes_back_the_slots_of_reads_in_flight) {
    PeerHarness peer;
    start(peer, "read_window_slots");
    expect(peer, "FOPEN", "big.bin READ BINARY");
    answer(peer, "FACK", "1");
    expect(peer, "FREAD", "1 16384");
    answer_bytes(peer, std::string(16384, 'a'));
    for (int i = 0; i < kInFlight; ++i) {
        expect(peer, "FREAD", "1 30208");
        answer_bytes(peer, std::string(30208, static_cast<char>('b' + i)));
    }
    for (int i = 0; i < 29; ++i) {
        expect(peer, "FOPEN", "f" + std::to_string(i) + " READ TEXT");
        answer(peer, "FACK", std::to_string(i + 2));
    }
    // Nothing for the 31st open, nor for the read served from the window.
    expect(peer, "FSTAT", "end");
    results(peer, {"read 16384 error 0", "last_handle " + std::to_string(kInFlight) + " error 0",
                   "open30 0 error 52", "read_after 16384 error 0", "edges [bb]"});
}

TEST(RemoteStreams, writes_go_out_a_buffer_at_a_time) {
    PeerHarness peer;
    start(peer, "buffered_write");
    expect(peer, "FOPEN", "out.bin WRITE BINARY");
    answer(peer, "FACK", "1");
    expect(peer, "FWRITE", "1 16384 " + std::string(16384, 'w'));
    answer(peer, "FACK");
    // The tell sends the byte still waiting first.
    expect(peer, "FWRITE", "1 1 w");
    answer(peer, "FACK");
    expect(peer, "FTELL", "1");
    answer(peer, "FACK", "16385");
    expect(peer, "FCLOSE", "1");
    answer(peer, "FACK");
    results(peer, {"write 16385 error 0", "tell 16385 error 0", "close 1 error 0"});
}

TEST(RemoteStreams, lines_and_scanning_over_cr_lf_text) {
    PeerHarness peer;
    start(peer, "lines");
    expect(peer, "FOPEN", "in.txt READ TEXT");
    answer(peer, "FACK", "1");
    expect(peer, "FREAD", "1 16384");
    answer_bytes(peer, "a\r\n\r\nb\r\nnext line\r\n12, -3.5e1 word\r\n  -12x +-+5\r\nlast");
    expect(peer, "FREAD", "1 16384");
    answer(peer, "FNAK", "0");
    expect(peer, "FREAD", "1 16384");
    answer(peer, "FNAK", "0");
    expect(peer, "FCLOSE", "1");
    answer(peer, "FACK");
    results(peer,
            {"readlineP 1 error 0", "line [a]", "readlineP 1 error 0", "line []",
             "readlineP 1 error 0", "line [b]", "fgets [next line\n]",
             // The comma of the format is not matched; the one in the text ends the %d
             // token and then stops %lf, which fails.
             "fscanf -1 error 0", "scan_c 1 error 0", "char 44 error 0", "fscanf2 2 error 0",
             "scanned -35.00 word", "scan_d 1 error 0", "int -12 error 0", "scan_c2 1 error 0",
             "char 120 error 0",
             // "+-" stops at the third sign and does not convert.
             "scan_signs -1 error 0", "readlineP 1 error 0", "line [+5]", "readlineP 1 error 57",
             "line [last]", "readlineP 0 error 57", "close 1 error 0"});
}

} // namespace
