// A library process for the application-layer tests: each scenario calls the
// operations under test against the harness, which plays the daemon and the
// peers, and reports what came back on standard error as "result: ..." lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelm.h"

namespace {

// Prints the result and the current ZelmErrorNo in the form app_layer_test matches. It flushes so
// each line reaches the harness before the next call, which may block on an answer.
void report(const char* what, int result) {
    std::fprintf(stderr, "result: %s %d error %d\n", what, result, ZelmErrorNo);
    std::fflush(stderr);
}

// A null text prints as "(null)" rather than being handed to %s.
void report_text(const char* what, const char* text) {
    std::fprintf(stderr, "result: %s [%s]\n", what, text ? text : "(null)");
    std::fflush(stderr);
}

// One branch per scenario. `text` is the error-text and answer buffer the calls fill. Returns 0
// when the scenario runs to its end and 2 for an unknown one.
int run(const std::string& scenario, int parent) {
    char text[8192] = "";
    if (scenario == "invoke") {
        int h = -1;
        // "untouched" lets the test see whether zelm_invoke rewrote the error text.
        std::strcpy(text, "untouched");
        int ok = zelm_invoke(&h, "tool", "hostB", "-x 1", 0, text, "/work/dir");
        report("invoke", ok);
        // The entry's address is read only on success; otherwise an empty string is printed.
        report_text("address", ok ? ZelmMessage[h].address : "");
        report_text("errText", text);
        // State and child flag are printed even after a failure whenever a handle was handed out,
        // e.g. "state 0 child 0" on REJECT.
        if (h >= 0) {
            std::fprintf(stderr, "result: state %d child %d\n", ZelmMessage[h].entryState,
                         ZelmMessage[h].fMyChild);
        }
    } else if (scenario == "invoke_ex") {
        int h = -1;
        int ok = zelm_invoke_ex(&h, "tool", nullptr, nullptr, 0, text, "/w");
        report("invoke_ex", ok);
        // Shows the entry as it is right after the request, before any answer.
        std::fprintf(stderr, "result: state %d address %s\n", ZelmMessage[h].entryState,
                     ZelmMessage[h].address);
        // Blocks until the ACCEPT comes from "tool".
        ok = zelm_wait_until_invoked(h, text);
        report("until_invoked", ok);
        report_text("address", ZelmMessage[h].address);
    } else if (scenario == "nonvelmor") {
        int h = -1;
        report("mode1", zelm_invoke_nonvelmor_program(&h, "ls", nullptr, "-l", 0, text, 1, "/w"));
        report("cmd_refused", zelm_send_msg(h, ZELM_CMD, "x", 0));
        report("data_sent", zelm_send_msg(h, ZELM_DATA, "line", 0));
        int h2 = -1;
        report("mode2",
               zelm_invoke_nonvelmor_program(&h2, "ls", nullptr, nullptr, 0, text, 2, "/w"));
        // Prints -1 when mode 2 handed out no handle.
        report("mode2_state", h2 >= 0 ? ZelmMessage[h2].entryState : -1);
    } else if (scenario == "status_text") {
        std::string longer(6000, 'y');
        report("bad_code", zelm_set_status(4, "x"));
        report("keep_code", zelm_set_status(3, "working hard"));
        // The main loop sends STATUS to "dro" and answers the parent's STATUS?, as the test
        // expects.
        VLnvtMainLoop();
    } else if (scenario == "status_long") {
        std::string longer(6000, 'y');
        zelm_set_status(1, longer.c_str());
        VLnvtMainLoop();
    } else if (scenario == "serial") {
        // Handle values -2 and -7 pick the process itself and nobody.
        report("serial", zelm_serial_protocol(-2, 1));
        report("serial_null", zelm_serial_protocol(-7, 0));
        report("state", zelm_get_serial_protocol_state(-7));
        report("parent", zelm_serial_protocol(parent, 1));
        report("parent_state", zelm_get_serial_protocol_state(parent));
    } else if (scenario == "dro_cmd") {
        report("first", zelm_send_dro_cmd("do something"));
        report("second", zelm_send_dro_cmd("do more"));
        report("mode", zelm_set_chan_mode(5));
        report("chan_mode", zelm_get_chan_mode());
    } else if (scenario == "connect") {
        int h = -1;
        report("connect_empty", zelm_connect_server(&h, parent, "srv"));
        int in_use = 0;
        // Counts entries not ENTRY_FREE after the failed connect; the test expects only the
        // parent's.
        for (int i = 0; i < zelm_num_chan(-1); ++i)
            in_use += ZelmMessage[i].entryState != ENTRY_FREE;
        report("in_use", in_use);
        report("connect", zelm_connect_server(&h, parent, "srv"));
        report_text("address", h >= 0 ? ZelmMessage[h].address : "");
    } else if (scenario == "query") {
        char* result = nullptr;
        report("query", zelm_query_pg_process(&result));
        char* cursor = nullptr;
        report("prep_null", zelm_prep_query_result(nullptr, &cursor));
        zelm_prep_query_result(result, &cursor);
        // Buffers of ZELM_QUERY_WORD_SIZE; the test checks long words are cut to fit them.
        char name[ZELM_QUERY_WORD_SIZE], address[ZELM_QUERY_WORD_SIZE], word[ZELM_QUERY_WORD_SIZE];
        int number = -1;
        // Returns false at the first incomplete record and leaves cursor null.
        while (zelm_get_query_result(&cursor, name, address, word, &number))
            std::fprintf(stderr, "result: record %s %s %s %d\n", name, address, word, number);
        report("cursor_null", cursor == nullptr);
    } else if (scenario == "query_n") {
        char* result = nullptr;
        char* cursor = nullptr;
        report("query", zelm_query_pg_process(&result));
        zelm_prep_query_result(result, &cursor);
        // The same limit, sizeof name, is passed for all three 8-byte buffers.
        char name[8], address[8], word[8];
        int number = -1;
        while (zelm_get_query_result_n(&cursor, name, address, word, sizeof name, &number))
            std::fprintf(stderr, "result: record %s %s %s %d\n", name, address, word, number);
    } else if (scenario == "send_as") {
        report("send_as", zelm_send_msg_as("9@other", parent, ZELM_DATA, "as other", 0));
        report("send", zelm_send_msg(parent, ZELM_DATA, "as me", 0));
        report("bad_handle", zelm_send_msg_as("x", 300, ZELM_DATA, "x", 0));
    } else if (scenario == "notify") {
        int a = -1, b = -1;
        // Builds two entries by hand, a "!g" one in ENTRY_ACTIVE and a plain one in ENTRY_LOST,
        // for zelmP_notify to rewrite.
        zelmP_get_new_zelmHandle(&a);
        ZelmMessage[a].entryState = ENTRY_ACTIVE;
        zelm_util_strcpy(&ZelmMessage[a].address, "!g5@old");
        zelm_util_strcpy(&ZelmMessage[a].args, "-size 3 -dro_enable view  !d5@old -quiet");
        zelmP_get_new_zelmHandle(&b);
        ZelmMessage[b].entryState = ENTRY_LOST;
        zelm_util_strcpy(&ZelmMessage[b].address, "5@old");
        report("notify", zelmP_notify("reinvoke 5@old 6@new"));
        report_text("a", ZelmMessage[a].address);
        report_text("a_args", ZelmMessage[a].args);
        report_text("b", ZelmMessage[b].address);
        report("b_state", ZelmMessage[b].entryState);
        report("other_command", zelmP_notify("restart 6@new 7@x"));
        report_text("b_after", ZelmMessage[b].address);
    } else if (scenario == "disabled") {
        // Started with "-dro_disable tool".
        int h = -1;
        report("invoke", zelm_invoke(&h, "tool", nullptr, nullptr, 1, text, nullptr));
        report("state", ZelmMessage[h].entryState);
        report("send", zelm_send_msg(h, ZELM_CMD, "dropped", 0));
        int status = -1;
        report("status", zelm_query_status(h, &status, text));
        report("status_code", status);
        int category = -1;
        report("recv", zelm_recv_msg(h, &category, text));
        // Clears error 40 left by the refused recv before the main loop runs.
        ZelmErrorNo = 0;
        VLnvtMainLoop(); // an ENABLE from the daemon starts the program
    } else if (scenario == "recv_after_error") {
        int category = -1;
        // Records an error by hand so the first zelm_recv_msg meets it.
        ZelmErrorNo = ZELM_E_TOO_LONG;
        report("recv", zelm_recv_msg(parent, &category, text));
        ZelmErrorNo = 0;
        report("recv_again", zelm_recv_msg(parent, &category, text));
        report("category", category);
    } else if (scenario == "big_record") {
        // After a first stream, the next one begins with a record larger
        // than the packing buffer that END left behind.
        std::string record(40000, 'r');
        // This first stream, ended by END, sets up the packing buffer the large record then meets.
        report("begin0", zelm_send_msg(parent, ZELM_BEGIN, "small", 0));
        report("data0", zelm_send_msg(parent, ZELM_DATA, "x", 0));
        report("end0", zelm_send_msg(parent, ZELM_END, "", 0));
        report("begin", zelm_send_msg(parent, ZELM_BEGIN, "big", 0));
        report("data", zelm_send_msg(parent, ZELM_DATA, record.data(), 40000));
        report("small", zelm_send_msg(parent, ZELM_DATA, "tail", 0));
        report("end", zelm_send_msg(parent, ZELM_END, "done", 0));
    } else if (scenario == "deinit_gone") {
        // Records the daemon as gone before zelm_deinit.
        ZelmErrorNo = ZELM_E_DAEMON_GONE;
        zelm_deinit();
        return 9; // not reached
    } else if (scenario == "deinit_status") {
        zelm_set_status(0, "all work done");
        zelm_deinit();
        return 9; // not reached
    } else {
        std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Called before zelm_init, so every run starts with the same line that start() in the test
    // waits for.
    report("deinit_before_init", zelm_deinit());
    int parent = -1;
    // zelm_init takes argc by pointer and may change it. Failure exits with 3 before any scenario
    // runs.
    if (!zelm_init(&argc, argv, &parent)) return 3;
    // The scenario is read from argv[1] only after zelm_init; with none given the exit code is 2.
    return argc >= 2 ? run(argv[1], parent) : 2;
}
