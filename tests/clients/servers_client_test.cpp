// The status, network analyzer, display and dataset, help and launcher
// clients against a harness that plays the daemon and the servers: the
// exact bytes of every packet (session numbers, 0x0F separators, trailing
// NUL bytes), what the clients do with each answer, and their error
// numbers and messages. Each case runs servers_program in its own process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/peer_harness.h"
#include "wire/packet.h"
#include "zelm.h"

using zelm::test::PeerHarness;

namespace {

// The expected INVOKE bodies begin with this directory, so they match only when the program runs
// in the test's working directory; if getcwd fails the prefix is empty and those comparisons fail.
std::string working_dir() {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) ? cwd : "";
}

// Each Client runs servers_program with one scenario name under its own PeerHarness; every helper
// reads the next packet or sends one answer, so the calls in a test must follow the program's
// packets in their exact order.
class Client {
  public:
    // The start result is kept rather than asserted here, so each test checks started() before any
    // exchange.
    explicit Client(const std::string& scenario) { ok_ = peer_.start(SERVERS_PROGRAM, {scenario}); }
    bool started() const { return ok_; }
    PeerHarness& peer() { return peer_; }

    // The next packet must be exactly this one from the program.
    void expect(const std::string& dest, const std::string& category, const std::string& body) {
        auto p = peer_.next_packet();
        // An ASSERT inside a void helper ends only this helper; the test goes on, and later
        // expectations report their own failures.
        ASSERT_TRUE(p) << "no " << category << " " << body << "\n" << peer_.stderr_text();
        std::string want;
        // The wanted bytes are built by the same packet writer with the harness address alongside
        // dest, so separators, NUL bytes and framing are compared byte for byte in raw.
        zelm::wire::append_packet(want, dest, peer_.address(), category, body);
        EXPECT_EQ(p->raw, want) << peer_.stderr_text();
    }
    void answer(const std::string& from, const std::string& category,
                const std::string& body = {}) {
        // The answer is framed as if it came from `from` (a server address or the daemon "dro")
        // and is sent to the program's harness address.
        ASSERT_TRUE(peer_.send(peer_.address(), from, category, body));
    }
    void invoke(const std::string& program, const std::string& address) {
        // Starting a server: the program asks the daemon with the directory and the program name,
        // and ACCEPT carries the address of the new server.
        expect("dro", "INVOKE", working_dir() + " " + program);
        answer("dro", "ACCEPT", address);
    }
    void reject(const std::string& program) {
        expect("dro", "INVOKE", working_dir() + " " + program);
        // REJECT makes the program's start fail; its callers then report error number 11 in the
        // results.
        answer("dro", "REJECT", "no such program");
    }
    // A CMD acknowledged, then answered.
    void command(const std::string& server, const std::string& body,
                 const std::string& category = {}, const std::string& text = {}) {
        expect(server, "CMD", body);
        // ACK always follows a CMD; a second answer is sent only when a category is given, so
        // calls such as TITLE or OPEN_URL get nothing but the ACK.
        answer(server, "ACK");
        if (!category.empty()) answer(server, category, text);
    }
    // KILL, answered by the daemon's notice of the end.
    void killed(const std::string& server) {
        // KILL has an empty body, and the SRVR_ERR reply stands for the daemon reporting that the
        // server ended.
        expect(server, "KILL", "");
        answer(server, "SRVR_ERR");
    }
    void status_asked(const std::string& server, const std::string& word) {
        // The status question has an empty body; the word sent back (IDLE, BUSY, DEAD) decides
        // what the client does next.
        expect(server, "STATUS?", "");
        answer(server, "STATUS", word);
    }
    // The results, in this order, after the program has ended.
    void results(const std::vector<std::string>& lines) {
        // Exit status 0 means the scenario was found and ran to its end; the program returns 2
        // when zelm_init fails and 3 for an unknown scenario.
        EXPECT_EQ(peer_.wait_exit(), 0);
        const std::string& err = peer_.stderr_text();
        size_t at = 0;
        for (const std::string& line : lines) {
            // Each search starts at the previous match, so the lines must appear in the given
            // order, while other output on standard error may sit between them.
            size_t found = err.find("result: " + line + "\n", at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << err;
            // On a miss the position is kept, so one missing line does not also make all later
            // lines fail.
            if (found != std::string::npos) at = found;
        }
    }

  private:
    PeerHarness peer_;
    bool ok_ = false;
};

// The first session number of process `pid`: rand() after srand(13), in
// 32-bit two's complement.
int first_session(int pid) {
    // Reseeding here reproduces the program's sequence only because both processes use the same C
    // library and the program draws these three values first after the same seed.
    std::srand(13);
    // The values are held in 64 bits so the product and the difference are computed exactly before
    // being cut to 32 bits.
    int64_t r1 = std::rand(), r2 = std::rand(), r3 = std::rand();
    // Casting through uint32_t keeps the low 32 bits and reads them as signed, which is how the
    // 32-bit arithmetic being modelled wraps.
    auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
    int32_t product = wrap(r1 * r2);
    int32_t divisor = wrap(r3 - pid);
    // A zero divisor (r3 equal to pid) skips the division and gives pid itself. The quotient is
    // wrapped again because INT32_MIN / -1 is 2^31, which does not fit in 32 bits; computed in 64
    // bits and wrapped, it comes back as INT32_MIN.
    int32_t candidate = wrap(pid + (divisor == 0 ? 0 : wrap(int64_t{product} / divisor)));
    // Zero is never returned; a computed 0 becomes session 1.
    return candidate == 0 ? 1 : candidate;
}

// The default herr of 16 is the help error number whose message is "No error" (message_16 in the
// help test), which every scenario that never uses the help client reports.
std::string result(const std::string& name, long value, int err = 0, int nerr = 0, int herr = 16) {
    return name + " " + std::to_string(value) + " err " + std::to_string(err) + " nerr " +
           std::to_string(nerr) + " herr " + std::to_string(herr);
}

TEST(StatusClient, sessions_commands_and_sync) {
    Client c("status");
    ASSERT_TRUE(c.started());
    // The harness answers the program's process list queries with this reply; the corvanesess
    // listed there runs at another host.
    c.peer().answer_process_queries("other 5@h IDLE 5 corvanesess 77@elsewhere IDLE 77");
    constexpr const char* kServer = "9@st";
    // The daemon's corvanesess has no entry here: a server is started.
    c.invoke("corvanesess", kServer);
    // The opens use consecutive numbers first, first+1 and first+2, which gives the results second
    // 1 and third 2.
    int first = first_session(c.peer().pid());
    for (int i = 0; i < 3; ++i)
        c.expect(kServer, "DATA", "SS_NEW_STATUS_HANDLE " + std::to_string(first + i));
    std::string s = std::to_string(first);
    // Kind 0 with three null texts still sends all three separators, each field left empty.
    c.expect(kServer, "DATA", "DISPLAY_WARNING__DE " + s + "\x0f\x0f\x0f");
    c.expect(kServer, "DATA",
             "DISPLAY_PROGRESS_DE " + s +
                 "\x0f"
                 "a\x0f"
                 "b\x0f"
                 "c");
    // The null middle text becomes an empty field between two separators; the kind 3 call and the
    // 5800-character text send no packet at all.
    c.expect(kServer, "DATA",
             "DISPLAY_INFO_DE " + s +
                 "\x0f"
                 "100% done\x0f\x0fx");
    // The six calls made before any session sent nothing (err 31 in the results); these bodies
    // come from the later calls, and both 7 and 0 passed to map_to_front become ON and OFF.
    std::vector<std::string> commands{
        "CLEAR 5",   "SS_SHOW_SESSION " + s, "SS_CLOSE_SESSION " + s, "MAP_WIN",
        "UNMAP_WIN", "MAP_TO_FRONT_ON",      "MAP_TO_FRONT_OFF"};
    for (const std::string& body : commands)
        c.expect(kServer, "DATA", body);
    // A DONE answer makes sync return 1; an ERROR answer makes it return 0 without setting an
    // error number.
    c.command(kServer, "SYNC", "DONE");
    c.command(kServer, "SYNC", "ERROR", "no");
    // The 250 further sessions run from first+3 to first+252, 253 sessions in all, which gives the
    // result many 252.
    for (int i = 3; i < 253; ++i)
        c.expect(kServer, "DATA", "SS_NEW_STATUS_HANDLE " + std::to_string(first + i));
    // Only the first start asks for the process list; every later call reuses the server it found.
    EXPECT_EQ(c.peer().process_queries().size(), 1u);
    // Each line holds the three error numbers right after its call, so a success after the failing
    // "first" calls shows err 0 again.
    c.results({
        result("clear_first", 0, 31), result("show_first", 0, 31),
        result("close_first", 0, 31), result("map_first", 0, 31),
        result("unmap_first", 0, 31), result("front_first", 0, 31),
        result("open", first),        result("second", 1),
        result("third", 2),           result("warning", 1),
        result("progress", 1),        result("info", 1),
        result("kind3", 0),           result("too_long", 0, 34),
        result("clear", 1),           result("show", 1),
        result("close", 1),           result("map", 1),
        result("unmap", 1),           result("front_on", 1),
        result("front_off", 1),       result("sync_done", 1),
        result("sync_error", 0),      result("handle_valid", 1),
        result("many", 252),          "done",
    });
}

TEST(StatusClient, a_server_already_known_is_used_without_asking) {
    Client c("status_known");
    ASSERT_TRUE(c.started());
    c.peer().answer_process_queries("");
    // The program starts corvanesess itself through zelm_invoke; the status client then opens its
    // session on that same server.
    c.invoke("corvanesess", "12@st");
    c.expect("12@st", "DATA",
             "SS_NEW_STATUS_HANDLE " + std::to_string(first_session(c.peer().pid())));
    c.results({result("invoke", 1), result("open_valid", 1), result("same_handle", 1), "done"});
    // With the server already known, the status client never asks for the process list.
    EXPECT_TRUE(c.peer().process_queries().empty());
}

TEST(StatusClient, without_a_server_display_prints_the_text) {
    Client c("status_unavailable");
    ASSERT_TRUE(c.started());
    c.peer().answer_process_queries("");
    // Two starts are refused: one for the display call and one for the handle request, which
    // returns -1.
    c.reject("corvanesess");
    c.reject("corvanesess");
    c.results({result("display", 0, 11), result("handle", -1, 11), "done"});
    // Without a server, the display text is printed on standard error right after the failure
    // notice.
    EXPECT_NE(c.peer().stderr_text().find("zelm_invoke() failed. 11\nshown here\n"),
              std::string::npos)
        << c.peer().stderr_text();
}

TEST(NwaClient, requests_answers_and_error_numbers) {
    Client c("nwa");
    ASSERT_TRUE(c.started());
    constexpr const char* kServer = "8@nwa";
    // A network analyzer call made before invoke fails with nerr 2, and sends nothing.
    c.invoke("vlnwa", kServer);
    // The directory given before the start goes to the new server.
    c.status_asked(kServer, "IDLE");
    c.expect(kServer, "DATA", "NWA_CHDIR /tmp/nwa");
    // invoke_again and every later request ask STATUS? first, and only an IDLE answer lets the
    // request be sent.
    c.status_asked(kServer, "IDLE"); // invoke while running: no second start
    c.status_asked(kServer, "IDLE");
    c.command(kServer, "NWA_S2P b.s2p", "DONE");
    c.status_asked(kServer, "IDLE");
    c.command(kServer, "NWA_S1P c.s1p", "ERROR", "cannot write");
    // After DEAD the s1p request is refused with nerr 2 and nothing is sent; the version request
    // then goes out as a bare TITLE command.
    c.status_asked(kServer, "DEAD"); // refused without sending
    c.status_asked(kServer, "IDLE");
    c.command(kServer, "TITLE");
    // The BUSY and DEAD answers come back as state 0 and 1; before invoke and after kill the state
    // is 2, with no packet.
    c.status_asked(kServer, "BUSY");
    c.status_asked(kServer, "DEAD");
    c.status_asked(kServer, "IDLE");
    c.expect(kServer, "DATA", "NWA_CHDIR /tmp/other");
    c.status_asked(kServer, "IDLE");
    // kill asks the status first and then sends KILL.
    c.killed(kServer);
    constexpr const char* kSecond = "10@nwa";
    c.invoke("vlnwa", kSecond);
    c.status_asked(kSecond, "IDLE");
    // The directory given last is kept across the kill and sent to the server started in its
    // place.
    c.expect(kSecond, "DATA", "NWA_CHDIR /tmp/other");
    c.status_asked(kSecond, "IDLE");
    // SRVR_ERR after the ACK becomes nerr 4.
    c.command(kSecond, "NWA_S2P e.s2p", "SRVR_ERR", "gone");
    c.results({
        "message_start [No error (nwa)]",
        result("s1p_first", 0, 0, 2),
        result("query_first", 1, 0, 0),
        result("state_first", 2),
        result("kill_first", 0, 0, 2),
        result("version_first", 0, 0, 2),
        result("chdir_first", 1),
        result("invoke", 1),
        result("invoke_again", 1),
        result("s2p", 1),
        result("s1p_error", 0, 0, 3),
        "message_error [Network Analyzer server read/write error on data file]",
        result("s1p_dead", 0, 0, 2),
        result("version", 1),
        result("query_busy", 1),
        result("state_busy", 0),
        result("query_dead", 1),
        result("state_dead", 1),
        result("chdir", 1),
        result("kill", 1),
        result("query_killed", 1),
        result("state_killed", 2),
        result("reinvoke", 1),
        result("s2p_server_gone", 0, 0, 4),
        "message_0 [No error (nwa)]",
        "message_1 [The receiving process is busy.]",
        "message_2 [The Network Analyzer server is unavailable]",
        "message_3 [Network Analyzer server read/write error on data file]",
        "message_4 [Network Analyzer server error]",
        "message_5 [The Network Analyzer server connection has been closed]",
        "message_6 [The Network Analyzer server has been disabled]",
        "message_7 [Invalid message handle for the Network Analyzer server]",
        "message_8 [Cannot allocate sufficient memory (nwa)]",
        "message_9 []",
        "done",
    });
}

// A failed status question is error 5 for an entry already released, 7
// once the daemon is gone; neither stops the request that asked it.
TEST(NwaClient, status_questions_that_fail) {
    Client c("nwa_lost");
    ASSERT_TRUE(c.started());
    constexpr const char* kServer = "8@nwa";
    c.invoke("vlnwa", kServer);
    // The status question gets the daemon's notice that the server ended instead of a STATUS
    // answer; the query still succeeds, with state 1.
    c.expect(kServer, "STATUS?", "");
    c.answer(kServer, "SRVR_ERR"); // it ended
    // After zelm_kill releases the entry without any packet, the query fails with nerr 5 and s1p
    // with nerr 1; the next invoke asks the daemon again.
    c.expect("dro", "INVOKE", working_dir() + " vlnwa");
    // The channel is closed while the program waits for ACCEPT, so the start fails with
    // ZELM_E_DAEMON_GONE and later queries give nerr 7.
    c.peer().close_channel();
    c.results({
        result("invoke", 1),
        result("query_ended", 1),
        result("state_ended", 1),
        result("released", 1),
        result("query_released", 0, ZELM_E_CLOSED, 5),
        result("state_released", 3, ZELM_E_CLOSED, 5),
        result("s1p_released", 0, ZELM_E_CLOSED, 1),
        result("reinvoke_daemon_gone", 0, ZELM_E_DAEMON_GONE, 1),
        result("query_daemon_gone", 0, ZELM_E_DAEMON_GONE, 7),
        result("state_daemon_gone", 3, ZELM_E_DAEMON_GONE, 7),
        "done",
    });
}

TEST(DisplayClient, windows_files_and_merged_datasets) {
    ::unsetenv("USE_DATASET_SERVER");
    Client c("display");
    ASSERT_TRUE(c.started());
    constexpr const char* kServer = "7@dds";
    c.invoke("corvanedds", kServer);
    // The second dds invoke asks only the status and, on IDLE, keeps the same handle.
    c.status_asked(kServer, "IDLE");
    // The window commands end in one or two NUL bytes that are part of the body; the file name
    // with its space is sent unquoted.
    c.command(kServer, std::string("new_win\0", 8));
    c.command(kServer, std::string("close_win\0\0", 11));
    c.command(kServer, "open_file data/a b.txt");
    // In the merged setup each dataset invoke asks the display server's status and returns its
    // handle.
    c.status_asked(kServer, "IDLE"); // the dataset handle is the display server's
    c.status_asked(kServer, "IDLE");
    // A dead display server is killed and replaced.
    c.status_asked(kServer, "DEAD");
    c.killed(kServer);
    c.invoke("corvanedds", "17@dds");
    c.results({
        result("merged", 1),
        result("new_win_none", 0, 31),
        result("invoke_valid", 1),
        result("invoke_again_same", 1),
        result("new_win", 1),
        result("close", 1),
        result("open", 1),
        result("dataset_same", 1),
        result("dataset_again_same", 1),
        result("replaced_valid", 1),
        "done",
    });
}

TEST(DisplayClient, separate_dataset_server) {
    ::setenv("USE_DATASET_SERVER", "Yes", 1);
    Client c("dataset_separate");
    ::unsetenv("USE_DATASET_SERVER");
    ASSERT_TRUE(c.started());
    c.invoke("corvanedss", "4@dss");
    // A BUSY dataset server counts as running: the second dataset invoke keeps it, and only the
    // dds invoke starts a second server.
    c.status_asked("4@dss", "BUSY");
    c.invoke("corvanedds", "7@dds");
    c.results({result("merged", 0), result("dataset_valid", 1), result("dataset_again_same", 1),
               result("dds_differs", 1), "done"});
}

TEST(DisplayClient, dataset_setting_values) {
    struct Case {
        const char* value; // null: unset
        int merged;
    } const cases[] = {{"yes", 0}, {"Yes", 0}, {"1", 0}, {"9", 0},    {"no", 1},
                       {"0", 1},   {"N", 1},   {"", 1},  {nullptr, 1}};
    for (const Case& k : cases) {
        if (k.value) {
            ::setenv("USE_DATASET_SERVER", k.value, 1);
        } else {
            ::unsetenv("USE_DATASET_SERVER");
        }
        // Each value gets its own process, since the setting is read by the child; an ASSERT
        // failure here ends the whole loop.
        Client c("merged_only");
        ::unsetenv("USE_DATASET_SERVER");
        ASSERT_TRUE(c.started());
        SCOPED_TRACE(k.value ? k.value : "(unset)");
        c.results({result("merged", k.merged), "done"});
    }
}

TEST(HelpClient, books_topics_requests_and_messages) {
    ::setenv("VIEWER_BUSY", "The viewer is busy", 1);
    Client c("help");
    ::unsetenv("VIEWER_BUSY");
    ASSERT_TRUE(c.started());
    constexpr const char* kServer = "6@hlp";
    c.invoke("corvanehelp", kServer);
    // After ACCEPT the help client sends "Invoke" to the new server before any request.
    c.expect(kServer, "DATA", "Invoke");
    c.status_asked(kServer, "IDLE");
    // A book without a topic is sent with NULL for the topic and 1 as the last field; with a topic
    // the last field is 2.
    c.expect(kServer, "DATA", "Guide!NULL!1");
    c.answer(kServer, "DONE");
    c.status_asked(kServer, "IDLE");
    c.expect(kServer, "DATA", "Guide!Intro!2");
    // A DATA answer fills the message and sets attention; DONE leaves the message empty and
    // attention 0.
    c.answer(kServer, "DATA", "See also: Setup");
    c.status_asked(kServer, "IDLE");
    // Percent signs in the book and topic are sent as they are; the ERROR text becomes the
    // message.
    c.expect(kServer, "DATA", "100%!%s%n!2");
    c.answer(kServer, "ERROR", "Requested topic is not available");
    c.status_asked(kServer, "IDLE");
    c.expect(kServer, "DATA", "Guide!Long!2");
    // The ten characters are cut to fit the program's 8-byte buffer, leaving "0123456".
    c.answer(kServer, "DATA", "0123456789");
    // On BUSY no request is sent; the message comes from VIEWER_BUSY and attention is 1.
    c.status_asked(kServer, "BUSY");
    c.command(kServer, "OPEN_URL https://example.org/a b");
    c.command(kServer, "WEBLINKED_ERROR OKT\x0fV910B\x0f"
                       "E17");
    c.command(kServer, "TITLE");
    c.status_asked(kServer, "IDLE");
    c.expect(kServer, "DATA", "Guide!Manuals!2");
    c.answer(kServer, "DONE");
    // Dead: restarted once, and dead again after the restart.
    c.status_asked(kServer, "DEAD");
    c.status_asked(kServer, "DEAD");
    constexpr const char* kSecond = "16@hlp";
    c.invoke("corvanehelp", kSecond);
    c.expect(kSecond, "DATA", "Invoke");
    // The restarted server is DEAD too, so open_dead fails with attention 1.
    c.status_asked(kSecond, "DEAD");
    // kill sends this notice and then KILL, and the help handle is -1 afterwards.
    c.expect(kSecond, "DATA", std::string("end_corvanehelp"));
    c.killed(kSecond);
    // The calls before invoke send nothing: open with an empty book fails with herr 7 and leaves
    // the message untouched. A 600-character argument gives a solved message of 511 characters,
    // and code 17 has an empty message.
    c.results({
        "message_start [No error]",
        result("kill_none", 1),
        result("handle_none", -1),
        result("open_empty", 0, 0, 0, 7),
        result("attention_empty", 7, 0, 0, 7),
        "message_empty [untouched]",
        "error_empty [Requested book is not available]",
        result("version_none", 0, 31, 0, 7),
        result("invoke", 1, 0, 0, 7),
        result("handle_valid", 1, 0, 0, 7),
        result("open_book", 1, 0, 0, 7),
        result("attention_book", 0, 0, 0, 7),
        "message_book []",
        result("open_topic", 1, 0, 0, 7),
        result("attention_topic", 1, 0, 0, 7),
        "message_topic [See also: Setup]",
        result("open_percent", 0, 0, 0, 7),
        result("attention_percent", 1, 0, 0, 7),
        "message_percent [Requested topic is not available]",
        result("open_small", 1, 0, 0, 7),
        "message_small [0123456]",
        result("open_busy", 0, 0, 0, 7),
        result("attention_busy", 1, 0, 0, 7),
        "message_busy [The viewer is busy]",
        result("url", 1, 0, 0, 7),
        result("weblinked", 1, 0, 0, 7),
        result("version", 1, 0, 0, 7),
        result("manual", 1, 0, 0, 7),
        result("open_dead", 0, 0, 0, 7),
        result("attention_dead", 1, 0, 0, 7),
        result("kill", 1, 0, 0, 7),
        result("handle_after_kill", -1, 0, 0, 7),
        "solved [Cannot read the file x.txt]",
        result("solved_long", 511, 0, 0, 7),
        "message_0 [Cannot invoke Corvane Help Server]",
        "message_1 [Cannot invoke third party process]",
        "message_2 [Cannot find the .corvanehelp file]",
        "message_3 [Environment not defined properly]",
        "message_4 [Cannot write to the /tmp directory]",
        "message_5 [Cannot find the hsbook_index file]",
        "message_6 [Cannot open the document]",
        "message_7 [Requested book is not available]",
        "message_8 [Syntax error in the hsbook_index file]",
        "message_9 [Requested topic is not available]",
        "message_10 [Cannot deinit the zelm library]",
        "message_11 [Cannot send data back to the application]",
        "message_12 [Cannot send done back to the application]",
        "message_13 [Cannot kill the Corvane Help Server process]",
        "message_14 [Cannot read the file %s]",
        "message_15 [Cannot find Viewer process.  This could be because the process is not "
        "running or the program fails to attach to the running viewer process.]",
        "message_16 [No error]",
        "message_17 []",
        "done",
    });
}

// The flag tells of a message to show: after a restart that worked and a
// book the viewer opened without a word, there is none.
TEST(HelpClient, a_restart_that_works_leaves_no_attention) {
    Client c("help_restarted");
    ASSERT_TRUE(c.started());
    constexpr const char* kServer = "6@hlp";
    constexpr const char* kSecond = "16@hlp";
    c.invoke("corvanehelp", kServer);
    c.expect(kServer, "DATA", "Invoke");
    c.status_asked(kServer, "DEAD");
    c.status_asked(kServer, "DEAD");
    c.invoke("corvanehelp", kSecond);
    c.expect(kSecond, "DATA", "Invoke");
    // After the restart the book opens on the new server, and DONE leaves no attention and an
    // empty message.
    c.status_asked(kSecond, "IDLE");
    c.expect(kSecond, "DATA", "Guide!Intro!2");
    c.answer(kSecond, "DONE");
    c.results({result("invoke", 1), result("open_restarted", 1), result("attention_restarted", 0),
               "message_restarted []", "done"});
}

TEST(HelpClient, a_refused_start_is_error_0) {
    Client c("help_unavailable");
    ASSERT_TRUE(c.started());
    c.reject("corvanehelp");
    // A refused start sets help error 0, whose text is the failure to start the help server.
    c.results({result("invoke", 0, 11, 0, 0), "error [Cannot invoke Corvane Help Server]", "done"});
}

TEST(Launchers, started_once_and_found_again) {
    Client c("launchers");
    ASSERT_TRUE(c.started());
    c.invoke("velmordftool", "5@df");
    c.status_asked("5@df", "IDLE");
    c.invoke("corvaneinstrio", "3@io");
    // The old instrument call keeps the server even with DEAD; the next new-style call asks again,
    // kills it and starts another.
    c.status_asked("3@io", "DEAD"); // the old rules take any status
    c.status_asked("3@io", "DEAD");
    c.killed("3@io");
    c.invoke("corvaneinstrio", "11@io");
    c.results({result("dftool_valid", 1), result("dftool_again_same", 1),
               result("instrument_valid", 1), result("old_same", 1), result("restarted_valid", 1),
               "done"});
}

TEST(Launchers, a_refused_start) {
    Client c("launchers_unavailable");
    ASSERT_TRUE(c.started());
    c.reject("velmordftool");
    c.reject("corvaneinstrio");
    c.reject("corvaneinstrio");
    // A refused start makes the old instrument call return -1, while the other two return 0.
    c.results({result("dftool", 0, 11), result("instrument", 0, 11),
               result("instrument_old", -1, 11), "done"});
}

} // namespace
