// The session program of the reference servers' end-to-end test: in the
// directory given as its argument it drives the status, display, dataset
// and help servers and the two launched programs through the library's
// clients, under the real daemon, and reports each outcome on standard
// error as "check: NAME VALUE" (texts in brackets, line ends as "/").
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zelm.h"

namespace {

void check(const char* name, long value) {
    std::fprintf(stderr, "check: %s %ld\n", name, value);
    std::fflush(stderr);
}

// Line ends shown as "/", so that a text stays on one log line.
void check_text(const char* name, std::string text) {
    for (char& c : text)
        if (c == '\n') c = '/';
    std::fprintf(stderr, "check: %s [%s]\n", name, text.c_str());
    std::fflush(stderr);
}

// A CMD and the text of its DONE (or "ERROR: text").
std::string ask(int handle, const std::string& command, int length = 0) {
    if (!zelm_send_msg(handle, ZELM_CMD, command.c_str(), length)) return "not sent";
    std::vector<char> reply(ZELM_MAX_TEXT_SIZE);
    int category = 0, size = 0;
    if (!zelm_wait_n(handle, &category, reply.data(), static_cast<int>(reply.size()), &size,
                     ZELM_DONE, 0))
        return "no answer";
    return (category == ZELM_DONE ? "" : "ERROR: ") + std::string(reply.data());
}

// The answer to a command the client sent without waiting.
std::string answer(int handle) {
    std::vector<char> reply(ZELM_MAX_TEXT_SIZE);
    int category = 0, size = 0;
    if (!zelm_wait_n(handle, &category, reply.data(), static_cast<int>(reply.size()), &size,
                     ZELM_DONE, 0))
        return "no answer";
    return (category == ZELM_DONE ? "" : "ERROR: ") + std::string(reply.data());
}

// The pids of the processes of `program` that the daemon runs; one entry
// -1 when the question failed.
std::vector<int> pids_of(const char* program) {
    char* result = nullptr;
    if (!zelm_query_pg_process(&result) || !result) return {-1};
    char* cursor = nullptr;
    zelm_prep_query_result(result, &cursor);
    char name[256], address[256], word[256];
    int number = 0;
    std::vector<int> pids;
    while (zelm_get_query_result_n(&cursor, name, address, word, sizeof name, &number))
        if (std::strcmp(name, program) == 0) pids.push_back(std::atoi(address));
    return pids;
}

// How many processes of `program` the daemon runs.
int running(const char* program) {
    std::vector<int> pids = pids_of(program);
    return pids == std::vector<int>{-1} ? -1 : static_cast<int>(pids.size());
}

// The pid of the first running process of `program`, or -1.
int pid_of(const char* program) {
    std::vector<int> pids = pids_of(program);
    return pids.empty() ? -1 : pids.front();
}

void status() {
    int s = zelm_status_open_session();
    int s2 = zelm_status_open_session();
    check("session_valid", s != 0);
    check("sessions_consecutive", s2 - s);
    zelm_status_display_de(s, ZELM_STATUS_WARNING, "disk almost full", "/data", nullptr);
    zelm_status_display_de(s, ZELM_STATUS_PROGRESS, "step 1 of 2", nullptr, nullptr);
    zelm_status_display_de(s2, ZELM_STATUS_INFO, "other session", nullptr, nullptr);
    check("sync", zelm_status_sync());
    int h = zelm_status_get_zelmhandle();
    check_text("history", ask(h, "SS_HISTORY " + std::to_string(s)));
    zelm_status_show_session(s);
    zelm_status_close_session(s);
    zelm_status_close_session(s2);
    check("sync_after_close", zelm_status_sync());
    check("status_servers", running("corvanesess"));
}

void display() {
    int d = zelm_dds_invoke();
    check("dds_valid", d >= 0);
    check("dds_again_same", zelm_dds_invoke() == d);
    check("new_win", zelm_dds_new_win(d));
    check_text("new_win_answer", answer(d));
    check("open", zelm_dds_open(d, "a.txt"));
    check_text("open_answer", answer(d));
    check("new_win2", zelm_dds_new_win(d));
    check_text("new_win2_answer", answer(d));
    check_text("list_two", ask(d, "list"));
    check("close", zelm_dds_close(d));
    check_text("close_answer", answer(d));
    check_text("list_one", ask(d, "list"));
    check("dataset_merged", zelm_dataset_is_merged());
    check("dataset_same", zelm_dataset_invoke() == d);
    check_text("dataset_open", ask(d, "dataset_open a.txt"));
    check_text("list_dataset", ask(d, "list"));
    check("dds_servers", running("corvanedds"));
}

void help() {
    check("help_invoke", zelm_help_invoke());
    int attention = -1;
    char message[ZELM_HELP_MESSAGE_SIZE] = "x";
    check("help_topic", zelm_help_open("README", "The demo session", &attention, message));
    check("help_topic_attention", attention);
    check_text("help_topic_message", message);
    check("help_missing", zelm_help_open("README", "No such topic", &attention, message));
    check("help_missing_attention", attention);
    check_text("help_missing_message", message);
    check("help_kill", zelm_help_kill());
}

void launchers() {
    int df = zelm_dftool_invoke();
    check("dftool_valid", df > 0);
    check("dftool_again_same", zelm_dftool_invoke() == df);
    int io = zelm_instrument_invoke();
    check("instrument_valid", io > 0);
    check("instrument_old_same", zelm_instrument_invoke_old() == io);
    check("dftool_running", running("velmordftool"));
    check("instrument_running", running("corvaneinstrio"));
    int state = -1;
    char text[4096];
    check("dftool_status", zelm_query_status(df, &state, text) ? state : -1);
    check_text("instrument_idn", ask(io, "*IDN?"));
    check("dftool_kill", zelm_kill(df));
    check("instrument_kill", zelm_kill(io));
    check("dftool_after_kill", running("velmordftool"));
}

// The network analyzer server is killed behind the client's back: the
// client finds it dead and refuses to send to it.
void nwa_lost() {
    check("nwa_invoke", zelm_nwa_invoke());
    int state = -1;
    check("nwa_running", zelm_nwa_query_status(&state) ? state : -1);
    int pid = pid_of("vlnwa");
    check("nwa_pid_found", pid > 0);
    if (pid > 0) ::kill(pid, SIGKILL);
    check("nwa_gone", zelm_nwa_query_status(&state) ? state : -1);
    check("nwa_gone_error", ZelmNwaErrorNo);
    check("nwa_s1p_gone", zelm_nwa_s1p("x.s1p"));
    check("nwa_s1p_gone_error", ZelmNwaErrorNo);
}

// A directory the network analyzer server cannot use: the next data file
// request fails (error 3) and writes nothing into the old directory, until
// a directory that exists is given.
void nwa_refused_directory() {
    check("nwa_restart", zelm_nwa_invoke());
    char cwd[4096];
    std::string here = getcwd(cwd, sizeof cwd) ? cwd : ".";
    check("nwa_chdir_missing", zelm_nwa_chdir((here + "/missing").c_str()));
    check("nwa_s1p_refused", zelm_nwa_s1p("refused.s1p"));
    check("nwa_s1p_refused_error", ZelmNwaErrorNo);
    check("nwa_refused_written", ::access("refused.s1p", F_OK) == 0);
    ::mkdir("nwa", 0755);
    check("nwa_chdir_made", zelm_nwa_chdir((here + "/nwa").c_str()));
    check("nwa_s1p_made", zelm_nwa_s1p("made.s1p"));
    check("nwa_made_written", ::access("nwa/made.s1p", F_OK) == 0);
    check("nwa_kill", zelm_nwa_kill());
}

// Servers killed behind their clients' backs are started afresh by the
// next call that needs them.
void restarted() {
    int d = zelm_dds_invoke();
    int pid = pid_of("corvanedds");
    if (pid > 0) ::kill(pid, SIGKILL);
    int again = zelm_dds_invoke();
    check("dds_restarted", again >= 0 && pid_of("corvanedds") > 0 && pid_of("corvanedds") != pid);
    check_text("dds_restarted_list", ask(again, "list"));
    check("dds_restarted_same_handle", again == d);
    check("help_again", zelm_help_invoke());
    pid = pid_of("corvanehelp");
    if (pid > 0) ::kill(pid, SIGKILL);
    int attention = -1;
    char message[ZELM_HELP_MESSAGE_SIZE] = "x";
    check("help_restarted", zelm_help_open("README", "The demo session", &attention, message));
    // The restart worked and the topic opened: nothing to show.
    check("help_restarted_attention", attention);
    check("help_restarted_pid", pid_of("corvanehelp") > 0 && pid_of("corvanehelp") != pid);
}

} // namespace

int main(int argc, char** argv) {
    int parent = -1;
    if (!zelm_init(&argc, argv, &parent)) return 2;
    if (argc < 2 || chdir(argv[1]) != 0) return 3;
    status();
    display();
    help();
    launchers();
    nwa_lost();
    nwa_refused_directory();
    restarted();
    check("done", 1);
    return 0;
}
