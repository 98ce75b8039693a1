// A library process for the server client tests (status, network analyzer,
// display and dataset, help, launchers): each scenario drives the clients
// against the harness, which plays the daemon and the servers, and reports
// each result on standard error as
// "result: NAME VALUE err ZELM_ERROR nerr NWA_ERROR herr HELP_ERROR".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelm.h"

namespace {

// The line holds all three global error numbers as they stand right after the call, which is how
// the tests tell the clients' error paths apart.
void report(const char* what, long value) {
    std::fprintf(stderr, "result: %s %ld err %d nerr %d herr %d\n", what, value, ZelmErrorNo,
                 ZelmNwaErrorNo, ZelmHelpErrorNo);
    // Flushed at once, so each line is already in the stream before the next library call.
    std::fflush(stderr);
}

void report_text(const char* what, const char* text) {
    // A null text is printed as "(null)", so it is never mixed up with an empty message "[]".
    std::fprintf(stderr, "result: %s [%s]\n", what, text ? text : "(null)");
    std::fflush(stderr);
}

void status() {
    // The six calls made before any session send nothing and set err 31.
    report("clear_first", zelm_status_clear_de(1));
    report("show_first", zelm_status_show_session(1));
    report("close_first", zelm_status_close_session(1));
    report("map_first", zelm_status_map());
    report("unmap_first", zelm_status_unmap());
    report("front_first", zelm_status_map_to_front(1));
    int first = zelm_status_open_session();
    report("open", first);
    report("second", zelm_status_open_session() - first);
    report("third", zelm_status_open_session() - first);
    // Null texts are sent as empty fields; kind 3 returns 0 with no packet.
    report("warning", zelm_status_display_de(first, 0, nullptr, nullptr, nullptr));
    report("progress", zelm_status_display_de(first, 1, "a", "b", "c"));
    report("info", zelm_status_display_de(first, 2, "100% done", nullptr, "x"));
    report("kind3", zelm_status_display_de(first, 3, "t", "t", "t"));
    // 5800 characters is too long to send: the call returns 0 with err 34.
    std::string long_text(5800, 'l');
    report("too_long", zelm_status_display_de(first, 2, long_text.c_str(), nullptr, nullptr));
    report("clear", zelm_status_clear_de(5));
    report("show", zelm_status_show_session(first));
    report("close", zelm_status_close_session(first));
    report("map", zelm_status_map());
    report("unmap", zelm_status_unmap());
    report("front_on", zelm_status_map_to_front(7));
    report("front_off", zelm_status_map_to_front(0));
    report("sync_done", zelm_status_sync());
    report("sync_error", zelm_status_sync());
    // Reported as a flag, since the handle value itself depends on the table.
    report("handle_valid", zelm_status_get_zelmhandle() >= 0);
    // Past the 200 sessions a fixed table would hold.
    int last = 0;
    // Three sessions are already open, so the last of these 250 is first+252 and the result is
    // 252.
    for (int i = 0; i < 250; ++i)
        last = zelm_status_open_session();
    report("many", last - first);
}

// A status server this process already talks to is used as it is.
void status_known() {
    int h = -1;
    char reason[1024];
    // h receives the handle of the started entry; same_handle checks that the status client picked
    // up that same entry.
    report("invoke", zelm_invoke(&h, "corvanesess", nullptr, nullptr, 1, reason, nullptr));
    report("open_valid", zelm_status_open_session() != 0);
    report("same_handle", zelm_status_get_zelmhandle() == h);
}

void status_unavailable() {
    // The display call tries to start the server; on refusal it prints the text itself and returns
    // 0.
    report("display", zelm_status_display_de(1, 0, "shown here", nullptr, nullptr));
    report("handle", zelm_status_get_zelmhandle());
}

void nwa() {
    report_text("message_start", zelm_nwa_get_error_message());
    // Before invoke, requests fail with nerr 2 while chdir only stores the directory for the
    // server started later.
    report("s1p_first", zelm_nwa_s1p("a.s1p"));
    int state = -1;
    report("query_first", zelm_nwa_query_status(&state));
    report("state_first", state);
    report("kill_first", zelm_nwa_kill());
    report("version_first", zelm_nwa_get_version());
    report("chdir_first", zelm_nwa_chdir("/tmp/nwa"));
    report("invoke", zelm_nwa_invoke());
    report("invoke_again", zelm_nwa_invoke());
    report("s2p", zelm_nwa_s2p("b.s2p"));
    report("s1p_error", zelm_nwa_s1p("c.s1p"));
    report_text("message_error", zelm_nwa_get_error_message());
    report("s1p_dead", zelm_nwa_s1p("d.s1p"));
    report("version", zelm_nwa_get_version());
    report("query_busy", zelm_nwa_query_status(&state));
    report("state_busy", state);
    report("query_dead", zelm_nwa_query_status(&state));
    report("state_dead", state);
    report("chdir", zelm_nwa_chdir("/tmp/other"));
    report("kill", zelm_nwa_kill());
    report("query_killed", zelm_nwa_query_status(&state));
    report("state_killed", state);
    report("reinvoke", zelm_nwa_invoke());
    report("s2p_server_gone", zelm_nwa_s2p("e.s2p"));
    // The globals are set directly to read each message; ZelmErrorNo is set to ZELM_E_BUSY before
    // every read, code 1 gives the busy text and code 9 an empty one.
    for (int code = 0; code <= 9; ++code) {
        ZelmNwaErrorNo = code;
        ZelmErrorNo = ZELM_E_BUSY;
        report_text(("message_" + std::to_string(code)).c_str(), zelm_nwa_get_error_message());
    }
}

// The table entry of the running `program`, as a program that looks
// into ZelmMessage finds it.
int entry_of(const char* program) {
    // Only entries in use (entryState not 0) with a program name are compared; the result is -1
    // when none matches.
    for (int i = 0; i < ZELM_MAX_ENTRIES; ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        if (e.entryState != 0 && e.program && std::strcmp(e.program, program) == 0) return i;
    }
    return -1;
}

// The server ends, its entry is released behind the client's back, and
// then the daemon goes: each failed status question leaves its own number.
void nwa_lost() {
    int state = -1;
    report("invoke", zelm_nwa_invoke());
    report("query_ended", zelm_nwa_query_status(&state));
    report("state_ended", state);
    // The entry is released with no packet, so the client still holds a handle to an entry that is
    // no longer there.
    report("released", zelm_kill(entry_of("vlnwa")));
    report("query_released", zelm_nwa_query_status(&state));
    report("state_released", state);
    report("s1p_released", zelm_nwa_s1p("a.s1p"));
    report("reinvoke_daemon_gone", zelm_nwa_invoke());
    report("query_daemon_gone", zelm_nwa_query_status(&state));
    report("state_daemon_gone", state);
}

void display() {
    report("merged", zelm_dataset_is_merged());
    // Handle -1 fails with err 31 and sends nothing.
    report("new_win_none", zelm_dds_new_win(-1));
    int h = zelm_dds_invoke();
    report("invoke_valid", h >= 0);
    report("invoke_again_same", zelm_dds_invoke() == h);
    report("new_win", zelm_dds_new_win(h));
    report("close", zelm_dds_close(h));
    report("open", zelm_dds_open(h, "data/a b.txt"));
    report("dataset_same", zelm_dataset_invoke() == h);
    report("dataset_again_same", zelm_dataset_invoke() == h);
    // The status answer is DEAD, so this call kills the old server and returns a new handle.
    int replaced = zelm_dds_invoke();
    report("replaced_valid", replaced >= 0);
}

void dataset_separate() {
    report("merged", zelm_dataset_is_merged());
    int d = zelm_dataset_invoke();
    report("dataset_valid", d >= 0);
    report("dataset_again_same", zelm_dataset_invoke() == d);
    report("dds_differs", zelm_dds_invoke() != d);
}

void merged_only() {
    report("merged", zelm_dataset_is_merged());
}

void help() {
    report_text("message_start", zelm_help_get_error_message());
    report("kill_none", zelm_help_kill());
    report("handle_none", zelm_help_get_handle());
    int attention = 7;
    // The buffer is filled first so the test can see when a call leaves it untouched.
    char message[ZELM_HELP_MESSAGE_SIZE] = "untouched";
    report("open_empty", zelm_help_open("", "Intro", &attention, message));
    report("attention_empty", attention);
    report_text("message_empty", message);
    report_text("error_empty", zelm_help_get_error_message());
    report("version_none", zelm_help_get_version());
    report("invoke", zelm_help_invoke());
    report("handle_valid", zelm_help_get_handle() >= 0);
    report("open_book", zelm_help_open("Guide", "", &attention, message));
    report("attention_book", attention);
    report_text("message_book", message);
    report("open_topic", zelm_help_open("Guide", "Intro", &attention, message));
    report("attention_topic", attention);
    report_text("message_topic", message);
    report("open_percent", zelm_help_open("100%", "%s%n", &attention, message));
    report("attention_percent", attention);
    report_text("message_percent", message);
    // open_n writes at most sizeof small bytes: seven characters and the NUL.
    char small[8];
    report("open_small", zelm_help_open_n("Guide", "Long", &attention, small, sizeof small));
    report_text("message_small", small);
    report("open_busy", zelm_help_open("Guide", "Intro", &attention, message));
    report("attention_busy", attention);
    report_text("message_busy", message);
    report("url", zelm_help_open_url("https://example.org/a b"));
    report("weblinked", zelm_help_weblinked_error("E17"));
    report("version", zelm_help_get_version());
    report("manual", zelm_help_manual("Guide", &attention, message));
    report("open_dead", zelm_help_open("Guide", "Intro", &attention, message));
    report("attention_dead", attention);
    report("kill", zelm_help_kill());
    report("handle_after_kill", zelm_help_get_handle());
    // Entry 14 is the template with %s; the returned string is freed here, so the caller owns it.
    char* solved = zelm_help_get_error_solved_message(ZelmHelpErrorMessage[14], "x.txt");
    report_text("solved", solved);
    std::free(solved);
    std::string long_arg(600, 'w');
    // With a 600-character argument the returned text is 511 characters long.
    solved = zelm_help_get_error_solved_message("%s", long_arg.c_str());
    report("solved_long", solved ? static_cast<long>(std::strlen(solved)) : -1);
    std::free(solved);
    // Codes 0 to 16 have texts; 17 gives an empty message.
    for (int code = 0; code <= 17; ++code) {
        ZelmHelpErrorNo = code;
        report_text(("message_" + std::to_string(code)).c_str(), zelm_help_get_error_message());
    }
}

// A server found dead is started again, and the book opens there.
void help_restarted() {
    report("invoke", zelm_help_invoke());
    int attention = 7;
    char message[ZELM_HELP_MESSAGE_SIZE] = "untouched";
    report("open_restarted", zelm_help_open("Guide", "Intro", &attention, message));
    report("attention_restarted", attention);
    report_text("message_restarted", message);
}

void help_unavailable() {
    // Refused: the call returns 0 with err 11 and herr 0.
    report("invoke", zelm_help_invoke());
    report_text("error", zelm_help_get_error_message());
}

void launchers() {
    int df = zelm_dftool_invoke();
    report("dftool_valid", df > 0);
    report("dftool_again_same", zelm_dftool_invoke() == df);
    int io = zelm_instrument_invoke();
    report("instrument_valid", io > 0);
    // The old call keeps the server even when its status is DEAD.
    report("old_same", zelm_instrument_invoke_old() == io);
    int restarted = zelm_instrument_invoke();
    report("restarted_valid", restarted > 0);
}

void launchers_unavailable() {
    report("dftool", zelm_dftool_invoke());
    report("instrument", zelm_instrument_invoke());
    report("instrument_old", zelm_instrument_invoke_old());
}

} // namespace

int main(int argc, char** argv) {
    int parent = -1;
    // Started without the harness as daemon the init fails, and the exit status 2 tells the test
    // so; the scenario is read from argv only after zelm_init.
    if (!zelm_init(&argc, argv, &parent)) return 2;
    std::string scenario = argc > 1 ? argv[1] : "";
    struct {
        const char* name;
        void (*run)();
    } const scenarios[] = {
        {"status", status},
        {"status_known", status_known},
        {"status_unavailable", status_unavailable},
        {"nwa", nwa},
        {"nwa_lost", nwa_lost},
        {"display", display},
        {"dataset_separate", dataset_separate},
        {"merged_only", merged_only},
        {"help", help},
        {"help_restarted", help_restarted},
        {"help_unavailable", help_unavailable},
        {"launchers", launchers},
        {"launchers_unavailable", launchers_unavailable},
    };
    for (const auto& s : scenarios) {
        if (scenario == s.name) {
            s.run();
            // This line is printed only after a scenario ran to its end; each test expects it
            // last, and an unknown name returns 3 without it.
            std::fprintf(stderr, "result: done\n");
            std::fflush(stderr);
            return 0;
        }
    }
    return 3;
}
