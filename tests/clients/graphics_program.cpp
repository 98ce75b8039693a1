// A library process for the graphics client tests: each scenario drives the
// client against the harness, which plays the daemon and the graphics
// server, and reports each result on standard error as
// "result: NAME VALUE gerr GRAPHICS_ERROR err ZELM_ERROR".
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "zelm.h"

namespace {

// One line per call: the value, then both error numbers as they stand right after the call. It is
// flushed at once so the stderr text the harness reads holds every line written so far.
void report(const char* what, long value) {
    std::fprintf(stderr, "result: %s %ld gerr %d err %d\n", what, value, ZelmGraphicsErrorNo,
                 ZelmErrorNo);
    std::fflush(stderr);
}

// A call that returns nothing: its error numbers.
void after(const char* what) {
    report(what, 0);
}

void report_text(const char* what, const char* text) {
    // A null text is printed as "(null)", so a missing reply shows up in the expected lines
    // instead of crashing the program.
    std::fprintf(stderr, "result: %s [%s]\n", what, text ? text : "(null)");
    std::fflush(stderr);
}

void open_stream() {
    // Begin, identify "bench1", mode 0 and mgbegin: the three records the tests call opened, after
    // the reported begin.
    report("begin", zelm_graphics_begin_data());
    zelm_graphics_identify("bench1");
    zelm_graphics_mode(0);
    zelm_graphics_mgbegin();
}

void control() {
    report("kill_first", zelm_graphics_kill());
    report("handle_first", zelm_graphics_get_handle());
    report("invoke", zelm_graphics_invoke());
    // Reports the comparison as 1 or 0, so the expected line does not depend on the actual handle
    // value.
    report("handle_valid", zelm_graphics_get_handle() >= 0);
    report("invoke_again", zelm_graphics_invoke());
    int h = zelm_graphics_get_handle();
    report("chdir", zelm_graphics_chdir("/tmp/plots"));
    report("save", zelm_graphics_save(h, "w1"));
    report("save_null", zelm_graphics_save(h, nullptr));
    report("load", zelm_graphics_load(h, "w1"));
    report("load_null", zelm_graphics_load(h, nullptr));
    report("close_empty", zelm_graphics_close(h, ""));
    report("clear", zelm_graphics_clear(h, "w1"));
    report("minimize_null", zelm_graphics_minimize(h, nullptr));
    report("restore", zelm_graphics_restore(h, "w2"));
    std::string name64(64, 'n'), name65(65, 'n');
    // With the 15 characters of "GRAPHICS_CLOSE ", name64 gives the 79-character command and
    // name65 the 80-character one.
    report("close_79", zelm_graphics_close(h, name64.c_str()));
    report("close_80", zelm_graphics_close(h, name65.c_str()));
    static char reply[ZELM_MAX_TEXT_SIZE];
    report("open", zelm_graphics_open(h, reply));
    report_text("reply", reply);
    // Preset to "xyz" so the test can see the 4-byte buffer overwritten; it expects "small []".
    char small[4] = "xyz";
    report("open_n", zelm_graphics_open_n(h, small, sizeof small));
    report_text("small", small);
    report("open_test_only", zelm_graphics_open_test_only());
    report("save_busy", zelm_graphics_save(h, "w3"));
    report_text("busy_message", zelm_graphics_get_error_message());
    report("kill", zelm_graphics_kill());
    report("kill_again", zelm_graphics_kill());
    report("reinvoke", zelm_graphics_invoke());
    for (int code = 0; code <= 23; ++code) {
        ZelmGraphicsErrorNo = code;
        // Set for every code so that message 1, the core message, reads as the busy text.
        ZelmErrorNo = ZELM_E_BUSY;
        report_text(("message_" + std::to_string(code)).c_str(), zelm_graphics_get_error_message());
    }
}

// Columns: freq double (sweep), re double, n int, label text, f float.
void declare_columns() {
    zelm_graphics_caption("S \"params\"");
    // In the expected records, type and form 3 read TYPE_DOUBLE/FORM_EXPONENTIAL, 1 TYPE_INT, 0
    // TYPE_CHAR and 2 TYPE_FLOAT, and the mname kind 4 reads MEAS_COMPLEX.
    zelm_graphics_swpvar("freq", "Hz", 1, 3, 3, 0);
    zelm_graphics_swptol("freq", 0.5, 1e-3);
    // An empty name sends nothing, so only one SWPTOL record appears.
    zelm_graphics_swptol("", 1, 2);
    zelm_graphics_auxvar(nullptr, "b", 1.5, -2);
    zelm_graphics_uname("Bench1\\M1", "t2", nullptr, 1);
    zelm_graphics_mname("M1", 4, 4);
    zelm_graphics_fname("re", "V", 3, 3, 0);
    zelm_graphics_fname("n", nullptr, 1, 1, 0);
    zelm_graphics_fname("label", "", 0, 0, 0);
    zelm_graphics_fname("f", "A", 2, 2, 0);
    zelm_graphics_grid_topology_length(3);
    after("declared");
}

void rows() {
    double freq = 0.1, re = 1e-300;
    int n = INT_MIN;
    const char* label = "a\"b";
    float f = 1.5f;
    // One pointer per column in declared order. The text column passes the characters themselves,
    // not a pointer to them.
    void* row1[] = {&freq, &re, &n, const_cast<char*>(label), &f};
    zelm_graphics_data(row1);
    after("row1");
    zelm_graphics_data(nullptr);
    after("row_null");
    double third = 1.0 / 3, max = DBL_MAX;
    int zero = 0;
    const char* empty = "";
    void* row3[] = {&third, &max, &zero, const_cast<char*>(empty), nullptr};
    zelm_graphics_data(row3);
    after("row3");
    int big = INT_MAX;
    float tiny = FLT_MIN;
    double neg = -2.5e-308;
    void* row4[] = {&neg, nullptr, &big, nullptr, &tiny};
    zelm_graphics_data(row4);
    after("row4");
}

void stream() {
    report("invoke", zelm_graphics_invoke());
    open_stream();
    declare_columns();
    rows();
    zelm_graphics_mgend();
    after("mgend");
    // A group without columns sends the bare keyword.
    zelm_graphics_mgbegin();
    zelm_graphics_data(nullptr);
    zelm_graphics_mgend();
    report("end", zelm_graphics_end_data());
    // Begins a fresh stream after the clean end, which the test expects as a second BEGIN.
    report("begin_again", zelm_graphics_begin_data());
}

void errors() {
    report("invoke", zelm_graphics_invoke());
    zelm_graphics_identify("bench1");
    after("identify_before_begin");
    report("begin_busy", zelm_graphics_begin_data());
    report("begin_twice", zelm_graphics_begin_data());
    // The end after the failed second begin still sends END, but with DATA_ERROR.
    report("end_error", zelm_graphics_end_data());
    report("begin", zelm_graphics_begin_data());
    zelm_graphics_identify(nullptr);
    after("identify_null");
    zelm_graphics_mode(0);
    after("mode_sticky");
    report("end", zelm_graphics_end_data());

    // Three unames, each expected to be refused with its own error: another bench, no backslash,
    // and null.
    struct Uname {
        const char* name;
        const char* uname;
    } unames[] = {{"uname_other_bench", "Bench2\\M1"},
                  {"uname_no_slash", "Bench1M1"},
                  {"uname_null", nullptr}};
    for (const Uname& u : unames) {
        open_stream();
        zelm_graphics_uname(u.uname, nullptr, nullptr, 1);
        after(u.name);
        report("end", zelm_graphics_end_data());
    }

    open_stream();
    zelm_graphics_uname("BENCH1\\M", "", "", 2);
    for (int i = 0; i < 3; ++i)
        zelm_graphics_mname("m", 2, 0);
    after("three_mnames");
    zelm_graphics_data(nullptr);
    after("row_after_surplus");
    report("end", zelm_graphics_end_data());

    open_stream();
    zelm_graphics_uname("bench1\\M", "", "", 2);
    for (int i = 0; i < 4; ++i)
        zelm_graphics_mname("m", 2, 0);
    after("four_mnames");
    report("end", zelm_graphics_end_data());

    report("begin", zelm_graphics_begin_data());
    zelm_graphics_identify("bench1");
    report("end_after_identify", zelm_graphics_end_data());

    report("begin", zelm_graphics_begin_data());
    zelm_graphics_identify("bench1");
    zelm_graphics_mode(1);
    zelm_graphics_data(nullptr);
    after("row_outside_group");
    report("end", zelm_graphics_end_data());

    report("begin", zelm_graphics_begin_data());
    zelm_graphics_identify("bench1");
    zelm_graphics_mode(1);
    zelm_graphics_mgend();
    after("mgend_outside_group");
    report("end", zelm_graphics_end_data());

    open_stream();
    zelm_graphics_swpvar(nullptr, "", 0, 3, 3, 0);
    after("swpvar_null");
    report("end", zelm_graphics_end_data());

    // A column of an unknown type takes absent values only.
    open_stream();
    // Type 7 is declared as TYPE_UNKNOWN. Text mode then takes only absent values for it.
    zelm_graphics_swpvar("odd", "", 0, 7, 3, 0);
    zelm_graphics_data(nullptr);
    after("unknown_type_absent");
    double value = 1;
    void* row[] = {&value};
    zelm_graphics_data(row);
    after("unknown_type_value");
    report("end", zelm_graphics_end_data());

    open_stream();
    zelm_graphics_swpvar("text", "", 0, 0, 0, 0);
    // A text of ZELM_MAX_TEXT_SIZE characters, plus the keyword, does not fit one row; the test
    // expects gerr 20.
    std::string huge(ZELM_MAX_TEXT_SIZE, 'h');
    void* too_big[] = {huge.data()};
    zelm_graphics_data(too_big);
    after("row_too_big");
    report("end", zelm_graphics_end_data());
}

// Directories the server reports it cannot use, heard by each kind of
// call: a window command with its answer, the begin and the end of a
// stream, and a command after a report that a plain read dispatched.
void refused() {
    report("invoke", zelm_graphics_invoke());
    int h = zelm_graphics_get_handle();
    report("chdir", zelm_graphics_chdir("/missing/plots"));
    static char reply[ZELM_MAX_TEXT_SIZE];
    report("open", zelm_graphics_open(h, reply));
    report_text("reply", reply);
    report_text("open_message", zelm_graphics_get_error_message());
    report("close", zelm_graphics_close(h, ""));
    report("chdir_again", zelm_graphics_chdir("/missing/again"));
    report("begin", zelm_graphics_begin_data());
    report_text("begin_message", zelm_graphics_get_error_message());
    zelm_graphics_identify("bench1");
    after("identify_sticky");
    report("end_sticky", zelm_graphics_end_data());
    report("begin_clean", zelm_graphics_begin_data());
    report("chdir_inside", zelm_graphics_chdir("/missing/inside"));
    zelm_graphics_identify("bench1");
    zelm_graphics_mode(0);
    report("end", zelm_graphics_end_data());
    report_text("end_message", zelm_graphics_get_error_message());
    // The late report arrives with no call waiting, so a plain read has to pick it up before the
    // save can fail with it.
    report("read", zelm_rad_stdin_handler());
    report("save", zelm_graphics_save(h, "w1"));
    report_text("save_message", zelm_graphics_get_error_message());
    report("kill", zelm_graphics_kill());
    // Once the server is killed, the CHDIR cannot be sent, so it fails with err 13.
    report("chdir_unsent", zelm_graphics_chdir("/tmp"));
    report_text("unsent_message", zelm_graphics_get_error_message());
}

// What the server reports of a stream, heard by the end of the stream and
// the calls after it: a stream refused for the server's memory limit
// (error 21) and a file it could not write (error 19), the older first.
void stream_reports() {
    report("invoke", zelm_graphics_invoke());
    int h = zelm_graphics_get_handle();
    report("begin", zelm_graphics_begin_data());
    zelm_graphics_identify("bench1");
    zelm_graphics_mode(0);
    report("end", zelm_graphics_end_data());
    report_text("end_message", zelm_graphics_get_error_message());
    report("begin_two", zelm_graphics_begin_data());
    zelm_graphics_identify("bench1");
    zelm_graphics_mode(0);
    report("end_two", zelm_graphics_end_data());
    report_text("end_two_message", zelm_graphics_get_error_message());
    report("save", zelm_graphics_save(h, "w1"));
    report_text("save_message", zelm_graphics_get_error_message());
    // The first save uses up the last queued report; this one succeeds and leaves gerr 21 in
    // place.
    report("save_again", zelm_graphics_save(h, "w1"));
    report("kill", zelm_graphics_kill());
}

void binary_unknown_type() {
    report("invoke", zelm_graphics_invoke());
    open_stream();
    zelm_graphics_swpvar("odd", "", 0, 7, 3, 0);
    zelm_graphics_data(nullptr);
    after("unknown_type_absent_binary");
    report("end", zelm_graphics_end_data());
}

} // namespace

int main(int argc, char** argv) {
    int parent = -1;
    // The program start-up runs first and takes out the "-dro_" options, so argv[1] is the
    // scenario name.
    if (!zelm_init(&argc, argv, &parent)) return 2;
    std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "control") {
        control();
    } else if (scenario == "stream") {
        stream();
    } else if (scenario == "errors") {
        errors();
    } else if (scenario == "refused") {
        refused();
    } else if (scenario == "stream_reports") {
        stream_reports();
    } else if (scenario == "binary_unknown_type") {
        binary_unknown_type();
    } else {
        // Exit 2 means the start-up failed and 3 an unknown scenario, so the test's wait_exit
        // check catches both.
        return 3;
    }
    // The final line marks a run that got to the end. The tests look only for the result lines
    // above it.
    std::fprintf(stderr, "result: done\n");
    std::fflush(stderr);
    return 0;
}
