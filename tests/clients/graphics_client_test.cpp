// The graphics client against a harness that plays the daemon and the
// graphics server: the exact bytes of every packet the client sends (the
// start, the window commands, the whole data stream in text and binary
// mode), what it does with the answers, and its error numbers and their
// messages. Each case runs graphics_program in its own process.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/peer_harness.h"
#include "wire/packet.h"

using zelm::test::PeerHarness;

namespace {

// The server address the harness hands out in ACCEPT. Every packet expected "to the server" must
// carry it as its destination.
constexpr const char* kServer = "9@gfx";

std::string working_dir() {
    char cwd[4096];
    // INVOKE carries the program's working directory. If getcwd fails this yields "", and the
    // first expect then fails on the body.
    return getcwd(cwd, sizeof cwd) ? cwd : "";
}

// Wraps one PeerHarness running graphics_program with a scenario name. A test plays both peers
// strictly in order: it expects the program's next packet, answers it, and finally checks the
// result lines the program wrote to stderr.
class Client {
  public:
    explicit Client(const std::string& scenario, bool ascii = false) {
        std::vector<std::string> args{scenario};
        // The text stream test passes ascii = true. Without this flag the client sends binary
        // rows.
        if (ascii) args.push_back("-dro_asciionly");
        ok_ = peer_.start(GRAPHICS_PROGRAM, args);
    }
    bool started() const { return ok_; }
    PeerHarness& peer() { return peer_; }

    // The next packet must be exactly this one from the program.
    void expect(const std::string& dest, const std::string& category, const std::string& body) {
        // A failed ASSERT inside this void helper returns only from the helper, not from the test,
        // so the stderr text is attached to help find where the exchange went off course.
        auto p = peer_.next_packet();
        ASSERT_TRUE(p) << "no " << category << " " << body << "\n" << peer_.stderr_text();
        std::string want;
        // The expected bytes come from the same wire encoder. The source is the address the
        // harness gave the program, so a packet sent from anywhere else fails the comparison.
        zelm::wire::append_packet(want, dest, peer_.address(), category, body);
        EXPECT_EQ(p->raw, want) << peer_.stderr_text();
    }
    void expect_server(const std::string& category, const std::string& body = {}) {
        expect(kServer, category, body);
    }
    void answer(const std::string& category, const std::string& body = {},
                const std::string& from = kServer) {
        // Delivers a packet to the program's address. The sender defaults to the server, and
        // invoke overrides it with "dro".
        ASSERT_TRUE(peer_.send(peer_.address(), from, category, body));
    }
    void invoke(const std::string& address = kServer) {
        // The program first asks the daemon "dro" to start the server, sending its directory and
        // "dadodav". The ACCEPT body tells it which address the server now has.
        expect("dro", "INVOKE", working_dir() + " dadodav");
        answer("ACCEPT", address, "dro");
    }
    // Records packed into one DATA packet.
    void expect_records(const std::vector<std::string>& records) {
        std::string body;
        for (const std::string& r : records)
            zelm::wire::append_record(body, r);
        auto p = peer_.next_packet();
        ASSERT_TRUE(p) << "no records\n" << peer_.stderr_text();
        // Fields are checked one by one rather than as raw bytes, so a mismatch shows which part
        // differs; the body must hold all records packed in this order.
        EXPECT_EQ(p->dest, kServer);
        EXPECT_EQ(p->src, peer_.address());
        EXPECT_EQ(p->category, "DATA");
        EXPECT_EQ(p->body, body);
    }
    // The results, in this order, after the program has ended.
    void results(const std::vector<std::string>& lines) {
        // The exit is awaited only once, so results can be called again (control does so) without
        // waiting twice.
        if (!exited_) {
            EXPECT_EQ(peer_.wait_exit(), 0);
        }
        exited_ = true;
        const std::string& err = peer_.stderr_text();
        size_t at = 0;
        for (const std::string& line : lines) {
            // Each search starts at the previous match, so the lines must appear in this order. A
            // missing line leaves at unchanged, and the lines after it are still checked.
            size_t found = err.find("result: " + line + "\n", at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << err;
            if (found != std::string::npos) at = found;
        }
    }

  private:
    PeerHarness peer_;
    bool ok_ = false;
    bool exited_ = false;
};

std::string bytes_of(const void* data, size_t size) {
    // Raw in-memory bytes of size sizeof T in host byte order, which is how the binary rows are
    // expected to carry numbers.
    return std::string(static_cast<const char*>(data), size);
}
template <typename T> std::string bytes(T value) {
    return bytes_of(&value, sizeof value);
}

TEST(GraphicsClient, control_and_window_commands) {
    Client c("control");
    ASSERT_TRUE(c.started());
    c.invoke();
    // CHDIR goes out as DATA and the harness sends no answer; the next packet is already the first
    // window command.
    c.expect_server("DATA", "CHDIR /tmp/plots");
    // These seven are save, save with null (bare name), load, close with "", clear, minimize with
    // null and restore. The load with null sends nothing and fails with err 33.
    const char* commands[] = {"GRAPHICS_SAVE w1", "GRAPHICS_SAVE ",    "GRAPHICS_LOAD w1",
                              "GRAPHICS_CLOSE",   "GRAPHICS_CLEAR w1", "UNMAP_WIN",
                              "MAP_WIN w2"};
    for (const char* command : commands) {
        c.expect_server("CMD", command);
        c.answer("ACK");
    }
    // 79 characters fit the window command, 80 do not and are not sent.
    c.expect_server("CMD", "GRAPHICS_CLOSE " + std::string(64, 'n'));
    c.answer("ACK");
    c.expect_server("CMD", "GRAPHICS_OPEN");
    c.answer("ACK");
    c.answer("DONE", "w1 w2");
    c.expect_server("CMD", "GRAPHICS_OPEN");
    c.answer("ACK");
    c.answer("DONE", "w1 w2");
    c.expect_server("CMD", "GRAPHICS_OPEN");
    c.answer("ACK");
    c.expect_server("CMD", "GRAPHICS_SAVE w3");
    // A NAK with BUSY fails the save with err 42. The busy message is then the core text that
    // message_1 also shows.
    c.answer("NAK", "BUSY");
    c.expect_server("KILL", "");
    // SRVR_ERR answering the KILL still gives kill 1, and a second kill reports gerr 8. The server
    // address then changes to 10@gfx for the re-invoke.
    c.answer("SRVR_ERR");
    c.invoke("10@gfx");
    // Read through the message list below: gerr 8 is "No Graphics Server to kill" and gerr 7 is
    // "Already invoked the Graphics Server". A success leaves gerr as it was, while a failed core
    // call returns 0 with gerr 1.
    c.results({
        "kill_first 0 gerr 8 err 0",
        "handle_first -1 gerr 8 err 0",
        "invoke 1 gerr 8 err 0",
        "handle_valid 1 gerr 8 err 0",
        "invoke_again 0 gerr 7 err 0",
        "chdir 1 gerr 7 err 0",
        "save 1 gerr 7 err 0",
        "save_null 1 gerr 7 err 0",
        "load 1 gerr 7 err 0",
        "load_null 0 gerr 1 err 33",
        "close_empty 1 gerr 1 err 0",
        "clear 1 gerr 1 err 0",
        "minimize_null 1 gerr 1 err 0",
        "restore 1 gerr 1 err 0",
        "close_79 1 gerr 1 err 0",
        "close_80 0 gerr 1 err 34",
        "open 1 gerr 1 err 0",
        "reply [w1 w2]",
        "open_n 1 gerr 1 err 34",
        "small []",
        "open_test_only 1 gerr 1 err 0",
        "save_busy 0 gerr 1 err 42",
        "busy_message [The receiving process is busy.]",
        "kill 1 gerr 1 err 0",
        "kill_again 0 gerr 8 err 0",
        "reinvoke 1 gerr 8 err 0",
    });
    // Every message, odd spellings included; 1 is the core message.
    const char* messages[] = {
        "No Error",
        "The receiving process is busy.",
        "No begin has been sent",
        "No begin mg has been sent",
        "Insufficient number of scalars",
        "Data type does not match",
        "Not sending data, end not apply",
        "Already invoked the Graphics Server",
        "No Graphics Server to kill",
        "Can not send BEGIN to Graphics Server",
        "Need more calls to zelm_graphs_mname",
        "Too many calls to  zelm_graphics_mname",
        "Need more calls to zelm_graphics_fname",
        "Too many calls to zelm_graphics_fname",
        "BenchId should not be NULL",
        "Uname can should not be NULL",
        "Uname does not match current benchId",
        "SwpName should not be NULL",
        "Uname format should be benchId\\mName",
        "Cannot send a change directory command",
        "The graphics data size(int) is longer then 6 digits",
        "Malloc failed",
        "",
        "",
    };
    std::vector<std::string> lines;
    // Codes 0 to 23, the same range graphics_program loops over. The program sets each code
    // directly before asking for its message.
    for (int code = 0; code <= 23; ++code)
        lines.push_back("message_" + std::to_string(code) + " [" + messages[code] + "]");
    c.results(lines);
}

// The records declare_columns must produce, in order. swptol with an empty name sends nothing,
// null texts become "", and the caption's quotes are not escaped.
std::vector<std::string> declarations() {
    return {
        "GRAPHICS_IDENTIFY \"bench1\"",
        "GRAPHICS_MODE \"SWEEP\"",
        "GRAPHICS_MGBEGIN",
        "GRAPHICS_CAPTION \"S \"params\"\"",
        "GRAPHICS_SWPVAR \"freq\" \"Hz\" \"1\" \"TYPE_DOUBLE\" \"FORM_EXPONENTIAL\" 0",
        "GRAPHICS_SWPTOL \"freq\" 0.5 0.001",
        "GRAPHICS_AUXVAR \"\" \"b\" 1.5 -2",
        "GRAPHICS_UNAME \"Bench1\\M1\" \"t2\" \"\" 1",
        "GRAPHICS_MNAME \"M1\" \"MEAS_COMPLEX\" 4",
        "GRAPHICS_FNAME \"re\" \"V\" \"TYPE_DOUBLE\" \"FORM_EXPONENTIAL\" 0",
        "GRAPHICS_FNAME \"n\" \"\" \"TYPE_INT\" \"FORM_INT\" 0",
        "GRAPHICS_FNAME \"label\" \"\" \"TYPE_CHAR\" \"FORM_CHAR\" 0",
        "GRAPHICS_FNAME \"f\" \"A\" \"TYPE_FLOAT\" \"FORM_FLOAT\" 0",
        "GRAPHICS_GRID_TOPOLOGY_LENGTH 3",
    };
}

void check_stream(Client& c, const std::vector<std::string>& rows) {
    c.invoke();
    c.expect_server("BEGIN", "GRAPHICS_DATA");
    c.answer("ACK");
    std::vector<std::string> records = declarations();
    // The last row is the bare keyword from the group without columns. So all rows but that one go
    // in the first group, and it follows a fresh MGBEGIN, all packed in a single DATA packet.
    records.insert(records.end(), rows.begin(), rows.end() - 1);
    records.push_back("GRAPHICS_MGEND");
    records.push_back("GRAPHICS_MGBEGIN");
    records.push_back(rows.back());
    records.push_back("GRAPHICS_MGEND");
    c.expect_records(records);
    // The END with an empty body marks a clean stream. The BEGIN after it comes from begin_again.
    c.expect_server("END", "");
    c.answer("ACK");
    c.expect_server("BEGIN", "GRAPHICS_DATA");
    c.answer("ACK");
    c.results({"invoke 1 gerr 0 err 0", "begin 1 gerr 0 err 0", "declared 0 gerr 0 err 0",
               "row4 0 gerr 0 err 0", "mgend 0 gerr 0 err 0", "end 1 gerr 0 err 0",
               "begin_again 1 gerr 0 err 0"});
}

TEST(GraphicsClient, text_stream_byte_exact) {
    Client c("stream", true);
    ASSERT_TRUE(c.started());
    // Each "%11d" integer is 11 characters: "-2147483648", " 2147483647", and ten spaces then "0".
    // The second row comes from a null row pointer, so every column is GRAPHICS_NULL.
    check_stream(
        c, {
               // Shortest texts that read back exactly; "%11d" integers;
               // quotes inside a text are not escaped.
               "GRAPHICS_DATA 0.1 1e-300 -2147483648 \"a\"b\" 1.5",
               "GRAPHICS_DATA GRAPHICS_NULL GRAPHICS_NULL GRAPHICS_NULL GRAPHICS_NULL "
               "GRAPHICS_NULL",
               "GRAPHICS_DATA 0.3333333333333333 1.7976931348623157e+308           0 \"\" "
               "GRAPHICS_NULL",
               "GRAPHICS_DATA -2.5e-308 GRAPHICS_NULL  2147483647 GRAPHICS_NULL 1.1754944e-38",
               "GRAPHICS_DATA",
           });
}

TEST(GraphicsClient, binary_stream_byte_exact) {
    Client c("stream");
    ASSERT_TRUE(c.started());
    const std::string key = "GRAPHICS_BINARY ";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    // Absent values in binary are a NaN double, INT_MIN, a single '\0' for text and a NaN float.
    // Text is its bytes plus the terminator, so "a\"b" takes 4 bytes.
    std::string null_row =
        key + bytes(nan) + bytes(nan) + bytes(INT_MIN) + std::string(1, '\0') + bytes(fnan);
    check_stream(c, {
                        key + bytes(0.1) + bytes(1e-300) + bytes(INT_MIN) +
                            std::string("a\"b\0", 4) + bytes(1.5f),
                        null_row,
                        key + bytes(1.0 / 3) + bytes(DBL_MAX) + bytes(0) + std::string(1, '\0') +
                            bytes(fnan),
                        key + bytes(-2.5e-308) + bytes(nan) + bytes(INT_MAX) +
                            std::string(1, '\0') + bytes(FLT_MIN),
                        key,
                    });
}

TEST(GraphicsClient, binary_row_example_is_31_bytes) {
    // Columns text, int, double with ab, 1 and 2.0.
    std::string row = "GRAPHICS_BINARY " + std::string("ab\0", 3) + bytes(1) + bytes(2.0);
    // 16 bytes of keyword, 3 of "ab" with its terminator, 4 of int and 8 of double give 31. The
    // byte check assumes a 4-byte little-endian int and an IEEE double, where 2.0 ends in 0x40.
    EXPECT_EQ(row.size(), 31u);
    EXPECT_EQ(row.substr(16), std::string("\x61\x62\x00\x01\x00\x00\x00"
                                          "\x00\x00\x00\x00\x00\x00\x00\x40",
                                          15));
}

TEST(GraphicsClient, sticky_errors_and_the_end_they_send) {
    Client c("errors", true);
    ASSERT_TRUE(c.started());
    c.invoke();
    // A busy server is asked again a second later.
    c.expect_server("BEGIN", "GRAPHICS_DATA");
    c.answer("NAK", "BUSY");
    c.expect_server("BEGIN", "GRAPHICS_DATA");
    c.answer("ACK");
    // Nothing of a failed stream goes out after the error; its END says so.
    c.expect_server("END", "DATA_ERROR");
    c.answer("ACK");
    c.expect_server("BEGIN", "GRAPHICS_DATA");
    c.answer("ACK");
    c.expect_server("END", "DATA_ERROR");
    c.answer("ACK");
    auto stream = [&c](const std::vector<std::string>& records, const std::string& end) {
        c.expect_server("BEGIN", "GRAPHICS_DATA");
        c.answer("ACK");
        if (!records.empty()) c.expect_records(records);
        c.expect_server("END", end);
        c.answer("ACK");
    };
    std::vector<std::string> opened = {"GRAPHICS_IDENTIFY \"bench1\"", "GRAPHICS_MODE \"SWEEP\"",
                                       "GRAPHICS_MGBEGIN"};
    for (int i = 0; i < 3; ++i)
        stream(opened, "DATA_ERROR"); // the unames refused
    std::vector<std::string> mnames = opened;
    // Against identify "bench1", both "BENCH1" here and "Bench1" in the declarations go out, so
    // the bench part is accepted in either letter case.
    mnames.push_back("GRAPHICS_UNAME \"BENCH1\\M\" \"\" \"\" 2");
    for (int i = 0; i < 3; ++i)
        mnames.push_back("GRAPHICS_MNAME \"m\" \"MEAS_SCALAR\" 0");
    // With a count of 2, three mnames still go out (three_mnames gerr 0). The null row that
    // follows fails with gerr 4 and is not sent.
    stream(mnames, "DATA_ERROR");
    mnames[3] = "GRAPHICS_UNAME \"bench1\\M\" \"\" \"\" 2";
    // Only mnames[3], the uname record, changes. The fourth mname is refused with gerr 11 and
    // never appears, so the records match the previous stream.
    stream(mnames, "DATA_ERROR");
    // An end right after identify fails, but closes the stream as broken
    // so that its records do not run into the next one.
    stream({"GRAPHICS_IDENTIFY \"bench1\""}, "DATA_ERROR");
    std::vector<std::string> tune = {"GRAPHICS_IDENTIFY \"bench1\"", "GRAPHICS_MODE \"TUNE\""};
    // Mode 1 shows as "TUNE" with no group begun. A row there fails with gerr 3 and an mgend with
    // gerr 6, and neither is sent.
    stream(tune, "DATA_ERROR");
    stream(tune, "DATA_ERROR");
    stream(opened, "DATA_ERROR");
    std::vector<std::string> odd = opened;
    odd.push_back("GRAPHICS_SWPVAR \"odd\" \"\" \"0\" \"TYPE_UNKNOWN\" \"FORM_EXPONENTIAL\" 0");
    odd.push_back("GRAPHICS_DATA GRAPHICS_NULL");
    // In text mode a column of unknown type still accepts a null row. The row with a value fails
    // with gerr 5 and is dropped.
    stream(odd, "DATA_ERROR");
    std::vector<std::string> text = opened;
    text.push_back("GRAPHICS_SWPVAR \"text\" \"\" \"0\" \"TYPE_CHAR\" \"FORM_CHAR\" 0");
    // The row whose text is ZELM_MAX_TEXT_SIZE characters fails with gerr 20. Only the column
    // declaration is sent.
    stream(text, "DATA_ERROR");
    c.results({
        "identify_before_begin 0 gerr 2 err 0",
        "begin_busy 1 gerr 0 err 0",
        "begin_twice 0 gerr 9 err 0",
        "end_error 0 gerr 9 err 0",
        "identify_null 0 gerr 14 err 0",
        "mode_sticky 0 gerr 14 err 0",
        "end 0 gerr 14 err 0",
        "uname_other_bench 0 gerr 16 err 0",
        "end 0 gerr 16 err 0",
        "uname_no_slash 0 gerr 18 err 0",
        "uname_null 0 gerr 15 err 0",
        "three_mnames 0 gerr 0 err 0",
        "row_after_surplus 0 gerr 4 err 0",
        "four_mnames 0 gerr 11 err 0",
        "end_after_identify 0 gerr 2 err 0",
        "row_outside_group 0 gerr 3 err 0",
        "mgend_outside_group 0 gerr 6 err 0",
        "swpvar_null 0 gerr 17 err 0",
        "unknown_type_absent 0 gerr 0 err 0",
        "unknown_type_value 0 gerr 5 err 0",
        "row_too_big 0 gerr 20 err 0",
    });
}

// CHDIR gets no answer; the server reports a directory it cannot use with
// a DATA of its own, ahead of whatever it answers next. The next call that
// hears from the server fails with error 19 naming the directory, once:
// a window command (whose answer is still the one awaited), the begin of a
// stream (which stays open, sticky, and ends with DATA_ERROR), the end of
// a stream within which the CHDIR went, and a command after a plain read
// dispatched the report.
TEST(GraphicsClient, refused_directory_fails_the_next_call_that_hears_the_server) {
    Client c("refused", true);
    ASSERT_TRUE(c.started());
    const std::string missing = ": No such file or directory";
    c.invoke();
    c.expect_server("DATA", "CHDIR /missing/plots");
    c.expect_server("CMD", "GRAPHICS_OPEN");
    // The refusal arrives ahead of the ACK and DONE. The open returns 0 with gerr 19, yet it still
    // copies the reply "w1".
    c.answer("DATA", "CHDIR_FAILED /missing/plots" + missing);
    c.answer("ACK");
    c.answer("DONE", "w1");
    c.expect_server("CMD", "GRAPHICS_CLOSE");
    // The close succeeds and leaves gerr at 19, since a success does not reset it.
    c.answer("ACK");
    c.expect_server("DATA", "CHDIR /missing/again");
    c.expect_server("BEGIN", "GRAPHICS_DATA");
    c.answer("DATA", "CHDIR_FAILED /missing/again" + missing);
    c.answer("ACK");
    c.expect_server("END", "DATA_ERROR");
    c.answer("ACK");
    c.expect_server("BEGIN", "GRAPHICS_DATA");
    c.answer("ACK");
    // A CHDIR made inside an open stream travels as one of its records, not as a separate DATA
    // packet.
    c.expect_records(
        {"CHDIR /missing/inside", "GRAPHICS_IDENTIFY \"bench1\"", "GRAPHICS_MODE \"SWEEP\""});
    c.expect_server("END", "");
    c.answer("DATA", "CHDIR_FAILED /missing/inside" + missing);
    c.answer("ACK");
    // This report arrives with no call waiting. zelm_rad_stdin_handler reads it (read 1), and the
    // following save fails with its text.
    c.answer("DATA", "CHDIR_FAILED /missing/late: Permission denied");
    c.expect_server("CMD", "GRAPHICS_SAVE w1");
    c.answer("ACK");
    c.expect_server("KILL", "");
    c.answer("SRVR_ERR");
    const std::string cannot = "The Graphics Server cannot change directory to ";
    c.results({
        "invoke 1 gerr 0 err 0",
        "chdir 1 gerr 0 err 0",
        "open 0 gerr 19 err 0",
        "reply [w1]",
        "open_message [" + cannot + "/missing/plots" + missing + "]",
        "close 1 gerr 19 err 0",
        "chdir_again 1 gerr 19 err 0",
        "begin 0 gerr 19 err 0",
        "begin_message [" + cannot + "/missing/again" + missing + "]",
        "identify_sticky 0 gerr 19 err 0",
        "end_sticky 0 gerr 19 err 0",
        "begin_clean 1 gerr 0 err 0",
        "chdir_inside 1 gerr 0 err 0",
        "end 0 gerr 19 err 0",
        "end_message [" + cannot + "/missing/inside" + missing + "]",
        "read 1 gerr 19 err 0",
        "save 0 gerr 19 err 0",
        "save_message [" + cannot + "/missing/late: Permission denied]",
        "kill 1 gerr 19 err 0",
        "chdir_unsent 0 gerr 19 err 13",
        "unsent_message [Cannot send a change directory command]",
    });
}

// A stream has no answer: the server reports a stream it refused for its
// memory limit and a file of it that it could not write with DATA of its
// own, ahead of the END's acknowledgement. The end fails with error 21 or
// 19 and the server's reason; two reports fail two calls, the older first.
TEST(GraphicsClient, stream_reports_fail_the_end_and_the_calls_after_it) {
    Client c("stream_reports", true);
    ASSERT_TRUE(c.started());
    const std::string limit = "the data would pass the server's limit of 1048576 bytes (0 held "
                              "in open windows); the rest of the stream is not read";
    const std::string write = "/plots: .w1.csv.part: not a regular file with a single link";
    c.invoke();
    for (int stream = 0; stream < 2; ++stream) {
        c.expect_server("BEGIN", "GRAPHICS_DATA");
        c.answer("ACK");
        c.expect_records({"GRAPHICS_IDENTIFY \"bench1\"", "GRAPHICS_MODE \"SWEEP\""});
        c.expect_server("END", "");
        // Only the second stream adds a write failure, ahead of the refusal, so two reports are
        // queued before its ACK.
        if (stream == 1) c.answer("DATA", "WRITE_FAILED " + write);
        c.answer("DATA", "STREAM_REFUSED " + limit);
        c.answer("ACK");
    }
    for (int command = 0; command < 2; ++command) {
        c.expect_server("CMD", "GRAPHICS_SAVE w1");
        c.answer("ACK");
    }
    c.expect_server("KILL", "");
    c.answer("SRVR_ERR");
    const std::string refused = "The Graphics Server refused the rest of the stream: ";
    // The second end reports the older WRITE_FAILED (gerr 19). The STREAM_REFUSED queued behind it
    // fails the first save, and the second save succeeds.
    c.results({
        "invoke 1 gerr 0 err 0",
        "begin 1 gerr 0 err 0",
        "end 0 gerr 21 err 0",
        "end_message [" + refused + limit + "]",
        "begin_two 1 gerr 0 err 0",
        "end_two 0 gerr 19 err 0",
        "end_two_message [The Graphics Server cannot write into " + write + "]",
        "save 0 gerr 21 err 0",
        "save_message [" + refused + limit + "]",
        "save_again 1 gerr 21 err 0",
        "kill 1 gerr 21 err 0",
    });
}

TEST(GraphicsClient, binary_row_refuses_an_unknown_type_even_when_absent) {
    Client c("binary_unknown_type");
    ASSERT_TRUE(c.started());
    c.invoke();
    c.expect_server("BEGIN", "GRAPHICS_DATA");
    c.answer("ACK");
    c.expect_records(
        {"GRAPHICS_IDENTIFY \"bench1\"", "GRAPHICS_MODE \"SWEEP\"", "GRAPHICS_MGBEGIN",
         "GRAPHICS_SWPVAR \"odd\" \"\" \"0\" \"TYPE_UNKNOWN\" \"FORM_EXPONENTIAL\" 0"});
    c.expect_server("END", "DATA_ERROR");
    c.answer("ACK");
    // In binary mode the null row is refused too (gerr 5), unlike text mode, so the records stop
    // at the swpvar.
    c.results({"unknown_type_absent_binary 0 gerr 5 err 0", "end 0 gerr 5 err 0"});
}

} // namespace
