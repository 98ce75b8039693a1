// A program started by hand (no daemon channel) for the directory tests:
// it asks daemons which processes they run, attaches to a daemon and
// detaches again, or serves typed lines in debug console mode. What it
// does is printed on standard output, one line per step.
//
//   query DRO NAME SELECTOR     by name ("-" for a null name)
//   query_addr DRO ADDR SELECTOR
//   own_query                   the own daemon (there is none)
//   attach PORT                 attach, answer one CMD, detach, answer one
//                               typed CMD, attach again, detach, end
//   attach_once PORT            attach and report
//   refusals PORT CLOSED        detach alone, attach to a closed port, a
//                               detach the daemon refuses
//   connect                     handles for processes not started here
//   debug_serve                 (with -dro_debug) the main loop on typed lines
//   split LINE...               (with -dro_debug) each line as the exported
//                               splitter gives it (typed_split.c)
//   serve                       (started by a daemon) the main loop
//   join PORT                   under a real daemon: ask its port, attach,
//                               start and command a server, detach, answer a
//                               typed CMD, attach again and detach
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelm.h"

extern "C" void print_split(char* line);

namespace {

int g_cmds = 0;

void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void show_records(char* result) {
    char* cursor = nullptr;
    if (!zelm_prep_query_result(result, &cursor)) {
        print("records none");
        return;
    }
    char name[80], address[80], word[80];
    int number, n = 0;
    while (zelm_get_query_result(&cursor, name, address, word, &number)) {
        print("record %s %s %s %d", name, address, word, number);
        ++n;
    }
    print("records %d", n);
}

// Answers every CMD with DONE "got <text>"; in debug console mode a CMD
// "invoke" starts a peer (played by the console) and commands it, and a
// BEGIN is read record by record up to its END.
void on_message(int handle) {
    if (handle < 0) return;
    ZelmEntry& e = ZelmMessage[handle];
    if (e.lastCategory == ZELM_BEGIN) {
        char buf[1000000];
        int category = 0, length = 0, records = 0;
        while (zelm_read_data(handle, &category, buf, &length) && category == ZELM_DATA)
            ++records;
        std::string text = "records " + std::to_string(records) + " end " + buf;
        zelm_send_msg(handle, ZELM_DONE, text.c_str(), 0);
        return;
    }
    if (e.lastCategory != ZELM_CMD) return;
    std::string cmd = e.lastText ? e.lastText : "";
    ++g_cmds;
    if (cmd == "invoke") {
        int worker = -1;
        char err[256] = "";
        int ok = zelm_invoke(&worker, "worker", nullptr, nullptr, 0, err, nullptr);
        zelm_send_msg(worker, ZELM_CMD, "go", 0);
        // The console plays the peer: its CMD is done at once.
        print("worker invoke=%d category=%d", ok, ZelmMessage[worker].lastCategory);
    }
    std::string answer = "got " + cmd;
    zelm_send_msg(handle, ZELM_DONE, answer.c_str(), 0);
}

// Reads messages until `count` CMDs have been answered.
void serve_cmds(int count) {
    while (g_cmds < count)
        if (!zelm_recv_read_and_parse_message(0)) {
            print("read failed err=%d", ZelmErrorNo);
            return;
        }
}

int attach_to(int port) {
    int ok = zelm_attach_process_to_dro("directory_peer", "-", "1@127.0.0.1", port);
    // ZelmChanType and the mode are read after the call.
    print("attach %d err=%d chan=%d debug=%d", ok, ZelmErrorNo, ZelmChanType, zelm_debug_true());
    return ok;
}

// The daemon's own list: whether it names `address` (as "program address").
void show_own_list(const char* what) {
    char* result = nullptr;
    int ok = zelm_query_pg_process(&result);
    char* cursor = nullptr;
    char name[80], address[80], word[80], own[256];
    int number, mine = 0;
    zelm_query_own_address(own);
    if (ok && zelm_prep_query_result(result, &cursor))
        while (zelm_get_query_result(&cursor, name, address, word, &number))
            if (std::strcmp(address, own) == 0) mine = std::strcmp(name, "directory_peer") == 0;
    print("%s %d listed=%d", what, ok, mine);
}

void join(int port) {
    char* result = nullptr;
    std::string port_address = "1@127.0.0.1#" + std::to_string(port);
    int ok = zelm_query_process_by_name(port_address.c_str(), "directory_peer", 1, &result);
    print("before %d", ok);
    show_records(result);
    if (!attach_to(port)) return;
    show_own_list("own");
    char own[256];
    zelm_query_own_address(own);
    ok = zelm_query_process_by_addr(port_address.c_str(), own, 0, &result);
    print("by_addr %d", ok);
    show_records(result);

    int server = -1;
    char err[256] = "";
    ok = zelm_invoke(&server, "zelm_directory_peer", nullptr, "serve", 0, err, nullptr);
    print("invoke %d err=%d %s", ok, ZelmErrorNo, err);
    zelm_send_msg(server, ZELM_CMD, "hello", 0);
    int category = 0, length = 0;
    char text[256] = "";
    zelm_wait_n(server, &category, text, sizeof text, &length, 0, 1);
    print("answer %d %s", category, text);
    print("kill %d", zelm_kill(server));

    int detached = zelm_detach_process_from_dro();
    print("detach %d err=%d chan=%d debug=%d", detached, ZelmErrorNo, ZelmChanType,
          zelm_debug_true());
    serve_cmds(1); // typed on standard input
    if (!attach_to(port)) return;
    show_own_list("again");
    detached = zelm_detach_process_from_dro();
    print("detach %d err=%d", detached, ZelmErrorNo);
}

} // namespace

int main(int argc, char** argv) {
    int handle = -1;
    if (!zelm_init(&argc, argv, &handle)) {
        print("init failed err=%d", ZelmErrorNo);
        return 2;
    }
    zelm_set_callback(on_message);
    std::string scenario = argc > 1 ? argv[1] : "";
    char* result = nullptr;
    if (scenario == "query" || scenario == "query_addr") {
        const char* what = std::strcmp(argv[3], "-") == 0 ? nullptr : argv[3];
        int ok = scenario == "query"
                     ? zelm_query_process_by_name(argv[2], what, std::atoi(argv[4]), &result)
                     : zelm_query_process_by_addr(argv[2], what, std::atoi(argv[4]), &result);
        print("query %d err=%d", ok, ZelmErrorNo);
        if (ok) show_records(result);
    } else if (scenario == "own_query") {
        int ok = zelm_query_pg_process(&result);
        print("query %d err=%d", ok, ZelmErrorNo);
    } else if (scenario == "refusals") {
        int detached = zelm_detach_process_from_dro();
        print("alone %d err=%d", detached, ZelmErrorNo);
        attach_to(std::atoi(argv[3]));
        if (attach_to(std::atoi(argv[2]))) {
            detached = zelm_detach_process_from_dro();
            print("refused %d err=%d chan=%d", detached, ZelmErrorNo, ZelmChanType);
        }
    } else if (scenario == "attach_once") {
        attach_to(std::atoi(argv[2]));
    } else if (scenario == "attach") {
        int port = std::atoi(argv[2]);
        if (!attach_to(port)) return 1;
        serve_cmds(1);
        int detached = zelm_detach_process_from_dro();
        print("detach %d err=%d chan=%d debug=%d", detached, ZelmErrorNo, ZelmChanType,
              zelm_debug_true());
        serve_cmds(2); // typed on standard input now
        if (!attach_to(port)) return 1;
        detached = zelm_detach_process_from_dro();
        print("detach %d err=%d", detached, ZelmErrorNo);
    } else if (scenario == "connect") {
        int a = -1, b = -1, c = -1;
        int first = zelm_connect_process(&a, "prog", "5@elsewhere", "1@elsewhere");
        int again = zelm_connect_process(&b, "prog", "5@elsewhere", nullptr);
        ZelmErrorNo = 0;
        int no_at = zelm_connect_process(&c, "prog", "6@here", "nohost");
        print("connect %d %d same=%d host=%s no_at=%d err=%d", first, again, a == b,
              ZelmMessage[a].host ? ZelmMessage[a].host : "(null)", no_at, ZelmErrorNo);
    } else if (scenario == "join") {
        join(std::atoi(argv[2]));
    } else if (scenario == "split") {
        for (int i = 2; i < argc; ++i)
            print_split(argv[i]);
    } else if (scenario == "serve" || scenario == "debug_serve") {
        VLnvtMainLoop();
    } else {
        print("unknown scenario [%s]", scenario.c_str());
    }
    return 0;
}
