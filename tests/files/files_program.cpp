// A library process for the remote-file tests: each scenario makes file
// calls against the harness, which plays the daemon over a socket channel,
// and reports what came back on standard error as "result: ..." lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zelm.h"

namespace {

// Results go to the harness as trace lines (STDERR packets sent by this
// thread, in order with the requests); the error number is kept as it was.
void say(const std::string& line) {
    // Save the error number around the trace send, so that a later report, or the check in
    // no_answer, still sees the error the file call left and not one from sending the line.
    int error = ZelmErrorNo;
    zelm_send_trace_msg(line.c_str());
    ZelmErrorNo = error;
}

// The call under test is an argument, so it runs before ZelmErrorNo is read here; a failed
// zelm_dro_fopen with type 3 shows as "result: bad_type 0 error 46".
void report(const char* what, long result) {
    say("result: " + std::string(what) + " " + std::to_string(result) + " error " +
        std::to_string(ZelmErrorNo));
}

// Brackets keep empty text visible: an empty line read shows as "line []".
void report_text(const char* what, const std::string& text) {
    say("result: " + std::string(what) + " [" + text + "]");
}

// Each branch makes a fixed sequence of calls, and the harness expects their requests in exactly
// this order, so reordering calls breaks the matching test.
int run(const std::string& scenario) {
    int h = -1;
    if (scenario == "errors") {
        // Out-of-range type and mode fail locally with 46 and 47 and send nothing; the harness's
        // first expected request is the in.txt open.
        report("bad_type", zelm_dro_fopen(&h, "x", 1, 3));
        report("bad_mode", zelm_dro_fopen(&h, "x", 4, 1));
        // Handles 30, 3 (never opened), -1 and 31 are each refused with error 48 without any
        // request.
        report("bad_handle", zelm_dro_fclose(30));
        report("closed_handle", zelm_dro_feof(3));
        report("tell_bad", zelm_dro_ftell(-1));
        int at = 0;
        report("seek_bad", zelm_dro_fseek(31, 0, 0, &at));
        // Mode 1 with type 2 goes out as "in.txt READ BINARY".
        report("open", zelm_dro_fopen(&h, "in.txt", 1, 2));
        char buf[8];
        // A zero size and a write to a read-only handle fail locally with 49 and 50, so the next
        // request is the FREAD below.
        report("read_zero_size", zelm_dro_fread(buf, 0, 8, h));
        report("write_to_read", zelm_dro_fwrite("x", 1, 1, h));
        // The harness answers the first FREAD with FNAK "0", giving 57 (end of file), and the
        // second with other text, giving 53.
        report("read_fnak_eof", zelm_dro_fread(buf, 1, 8, h));
        report("read_fnak_other", zelm_dro_fread(buf, 1, 8, h));
        report("feof_fnak", zelm_dro_feof(h));
        report("seek_fnak", zelm_dro_fseek(h, 5, 0, &at));
        report("tell_fnak", zelm_dro_ftell(h));
        report("rewind_fnak", zelm_dro_frewind(h));
        // A failed close (45) leaves the handle open: the next close sends FCLOSE again and
        // succeeds, and the third finds no handle, error 48.
        report("close_fnak", zelm_dro_fclose(h));
        report("close", zelm_dro_fclose(h));
        report("close_again", zelm_dro_fclose(h));
        report("unlink_fnak", zelm_dro_funlink("gone"));
        int kind = -1;
        report("stat_fnak", zelm_dro_fstat("gone", &kind));
        report("open_fnak", zelm_dro_fopen(&h, "missing", 1, 1));
        // With the error set to daemon-gone, open and stat fail at once with 43 and send no
        // request.
        ZelmErrorNo = ZELM_E_DAEMON_GONE;
        report("gone_open", zelm_dro_fopen(&h, "x", 1, 1));
        report("gone_stat", zelm_dro_fstat("x", &kind));
        for (int code : {44, 45, 46, 47, 48, 49, 50, 52, 53, 54, 55, 56, 57, 71, 72, 73, 74})
            report_text(std::to_string(code).c_str(), zelm_get_error_message(code));
    } else if (scenario == "requests") {
        report("open", zelm_dro_fopen(&h, "out.txt", 2, 1));
        std::string data(40000, 'x');
        // The 40000 bytes go out as two FWRITEs of 30199 and 9801, yet the call returns the whole
        // 40000.
        report("write", zelm_dro_fwrite(data.data(), 1, 40000, h));
        int at = -1;
        // Origin 5 is sent as 0; at receives the position from the FACK, 10, while the call itself
        // returns 0.
        report("seek", zelm_dro_fseek(h, 10, 5, &at));
        report("seek_at", at);
        report("tell", zelm_dro_ftell(h));
        report("feof", zelm_dro_feof(h));
        report("rewind", zelm_dro_frewind(h));
        int kind = -1;
        report("stat", zelm_dro_fstat("dir", &kind));
        report("stat_kind", kind);
        report("unlink", zelm_dro_funlink("old.txt"));
        report("close", zelm_dro_fclose(h));
    } else if (scenario == "table_full") {
        // Thirty opens fill the table (last handle 29); the 31st fails with 52 and sends nothing,
        // which the harness sees because the marker FSTAT comes next.
        for (int i = 0; i < 30; ++i)
            if (!zelm_dro_fopen(&h, ("f" + std::to_string(i)).c_str(), 1, 1)) report("open", 0);
        report("last_handle", h);
        report("open31", zelm_dro_fopen(&h, "f30", 1, 1));
        int kind;
        zelm_dro_fstat("marker", &kind);
    } else if (scenario == "read") {
        report("open", zelm_dro_fopen(&h, "in.bin", 1, 2));
        std::vector<char> buf(100000, '#');
        // One FREAD of 30208 bytes is asked, and the 30208 returned hold 30 whole items of 1000.
        report("read", zelm_dro_fread(buf.data(), 1000, 100, h));
        // The daemon sends more than asked: only what was asked is copied.
        report("read_small", zelm_dro_fread(buf.data(), 1, 10, h));
        // The 21-byte answer is cut to the 10 asked, so buf[10] keeps 'r' (114) from the first
        // read and buf[9] is the NUL sent.
        report("canary", buf[10]);
        report("nul_at_end", buf[9]);
    } else if (scenario == "no_answer") {
        // The channel ends while the write waits, so nothing can be reported
        // on it: the exit status tells.
        if (!zelm_dro_fopen(&h, "out.txt", 2, 2)) return 4;
        int written = zelm_dro_fwrite("abc", 1, 3, h);
        // Taken before the close, which sets ZelmErrorNo again; exit 0 only if both calls failed
        // with 43.
        int write_error = ZelmErrorNo;
        int closed = zelm_dro_fclose(h);
        return written == 0 && write_error == ZELM_E_DAEMON_GONE && closed == 0 &&
                       ZelmErrorNo == ZELM_E_DAEMON_GONE
                   ? 0
                   : 5;
    } else if (scenario == "query_during_read") {
        report("open", zelm_dro_fopen(&h, "in.txt", 1, 1));
        char buf[16] = {};
        report("read", zelm_dro_fread(buf, 1, 5, h));
        report_text("bytes", std::string(buf, 5));
        // A DATA message from an unknown peer arrives during the read; naming it sends QUERYP, and
        // both answer orders must give 1.
        report("peer_named", zelm_recv_find_entry_exact("55@elsewhere", 1) >= 0);
    } else if (scenario == "buffered") {
        FILE* f = nullptr;
        report("open", zelm_fopen(&f, "in.bin", 1, 0, 0));
        char buf[16];
        long sum = 0;
        // 1001 reads of 10 bytes, 10010 in all, come from one 16384-byte refill, and the seek to 5
        // stays inside it, so the harness sees no request before the marker.
        for (int i = 0; i < 1001; ++i) {
            if (zelm_fread(f, 1, 10, buf, 0) != 10) report("short", i);
            sum += buf[0];
        }
        report("tell", zelm_ftell(f, 0));
        report("seek_inside", zelm_fseek(f, 5, 0, 0));
        report("tell_after", zelm_ftell(f, 0));
        int kind;
        zelm_stat("marker", &kind, 0);
        report("close", zelm_fclose(f, 0));
    } else if (scenario == "read_ahead") {
        FILE* f = nullptr;
        report("open", zelm_fopen(&f, "big.bin", 1, 0, 0));
        std::vector<char> buf(100000, '-');
        // Four FREADs go out at once; the answers give 10000 'a', 30208 'b', 30208 'c', then end,
        // so 70416 bytes and buf[70416] stays '-'.
        report("read", zelm_fread(f, 1, 100000, buf.data(), 0));
        // Each answer's bytes land where the one before ended.
        report_text("edges", std::string{buf[0], buf[9999], buf[10000], buf[40207], buf[40208],
                                         buf[70415], buf[70416]});
        report("tell", zelm_ftell(f, 0));
        int kind;
        zelm_stat("marker", &kind, 0);
    } else if (scenario == "read_window") {
        FILE* f = nullptr;
        report("open", zelm_fopen(&f, "w.bin", 1, 0, 0));
        std::vector<char> buf(40000, '-');
        // 30208 'a' plus 9792 'b' make the 40000; then 16 FREADs stay in flight.
        report("read1", zelm_fread(f, 1, 40000, buf.data(), 0));
        report_text("edges1", std::string{buf[0], buf[30207], buf[30208], buf[39999]});
        // Answered after the reads left in flight.
        int kind = -1;
        // The FSTAT goes out behind the reads in flight and its FACK "2" comes after them, yet
        // kind is 2.
        report("stat", zelm_stat("marker", &kind, 0));
        report("kind", kind);
        buf.assign(buf.size(), '-');
        // 30208 'c' plus a short 1000 'd' give 31208, the end found later in the window stops
        // here, and ftell reads 40000 + 31208 = 71208.
        report("read2", zelm_fread(f, 1, 40000, buf.data(), 0));
        report_text("edges2", std::string{buf[0], buf[30207], buf[30208], buf[31207], buf[31208]});
        report("feof", zelm_feof(f, 0));
        report("tell", zelm_ftell(f, 0));
        report("read3", zelm_fread(f, 1, 40000, buf.data(), 0));
        // The seek drops the window, so feof returns to 0 and the next read asks afresh.
        report("seek", zelm_fseek(f, 3, 0, 0));
        report("feof_after_seek", zelm_feof(f, 0));
        report("tell_after_seek", zelm_ftell(f, 0));
        report("close", zelm_fclose(f, 0));
    } else if (scenario == "read_window_slots") {
        FILE* f = nullptr;
        report("open", zelm_fopen(&f, "big.bin", 1, 0, 0));
        std::vector<char> buf(16384, '-');
        // One 16384-byte read leaves 16 FREADs in flight holding table slots; the 29 opens reclaim
        // them, ending at handle 16, and the next open fails with 52.
        report("read", zelm_fread(f, 1, 16384, buf.data(), 0));
        for (int i = 0; i < 29; ++i)
            if (!zelm_dro_fopen(&h, ("f" + std::to_string(i)).c_str(), 1, 1)) report("open", 0);
        report("last_handle", h);
        report("open30", zelm_dro_fopen(&h, "g", 1, 1));
        buf.assign(buf.size(), '-');
        // Served from the window's first answer ('b'), with no request.
        report("read_after", zelm_fread(f, 1, 16384, buf.data(), 0));
        report_text("edges", std::string{buf[0], buf[16383]});
    } else if (scenario == "buffered_write") {
        FILE* f = nullptr;
        report("open", zelm_fopen(&f, "out.bin", 0, 0, 0));
        std::string data(16385, 'w');
        // 16385 bytes send one full 16384-byte buffer; the last byte waits until ftell sends it.
        report("write", zelm_fwrite(f, 1, 16385, data.data(), 0));
        report("tell", zelm_ftell(f, 0));
        report("close", zelm_fclose(f, 0));
    } else if (scenario == "lines") {
        FILE* f = nullptr;
        report("open", zelm_fopen(&f, "in.txt", 1, 1, 0));
        char* line = nullptr;
        for (int i = 0; i < 3; ++i) {
            // CR LF is stripped: the lines come back as "a", "" and "b".
            report("readlineP", zelm_readlineP(f, &line, 0));
            report_text("line", line ? line : "");
        }
        char text[64];
        report_text("fgets", zelm_fgets(f, text, sizeof text, 0) ? text : "(null)");
        int n = 0;
        double x = 0;
        char word[40] = {};
        report("fscanf", zelm_fscanf(f, 0, "%d,%lf %s", &n, &x, word));
        char scanned[128];
        std::snprintf(scanned, sizeof scanned, "result: scanned %d %.2f %s", n, x, word);
        say(scanned);
        char c = 0;
        report("scan_c", zelm_fscanf(f, 0, "%c", &c));
        report("char", c);
        report("fscanf2", zelm_fscanf(f, 0, "%lf %s", &x, word));
        std::snprintf(scanned, sizeof scanned, "result: scanned %.2f %s", x, word);
        say(scanned);
        report("scan_d", zelm_fscanf(f, 0, "%d", &n));
        report("int", n);
        report("scan_c2", zelm_fscanf(f, 0, "%c", &c));
        report("char", c);
        report("scan_signs", zelm_fscanf(f, 0, "%d", &n));
        for (int i = 0; i < 3; ++i) {
            // The unterminated "last" is returned with 1 and error 57; the call after it returns
            // 0.
            report("readlineP", zelm_readlineP(f, &line, 0));
            report_text("line", line ? line : "");
        }
        report("close", zelm_fclose(f, 0));
    } else {
        say("unknown scenario " + scenario);
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    setenv("OKT_TRACE", "1", 1);
    int parent = -1;
    if (!zelm_init(&argc, argv, &parent)) return 3;
    report("ready", 1);
    int status = argc >= 2 ? run(argv[1]) : 2;
    int kind;
    // The harness never answers this FSTAT, so the program waits here and no trace line is lost to
    // its exit.
    zelm_dro_fstat("end", &kind);
    return status;
}
