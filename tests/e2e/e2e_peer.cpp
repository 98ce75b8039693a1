// A program of the family for end-to-end tests, run under the real daemon.
//
//   e2e_peer client SCENARIO   the session program: runs one scenario against
//                              servers it starts, exits 0 when every check held
//   e2e_peer server            a serving program driven by CMD texts (below)
//
// The same source is also built as e2e_aux, so that a test has a second
// program name to start, enable, disable and connect to.
//
// Records sent in streams carry a pattern that depends on their size and
// number, so the receiver checks every byte.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/peer_check.h"
#include "zelm.h"

namespace {

std::vector<char> g_text(1 << 20);

std::string pattern(int size, int number) {
    std::string s(static_cast<size_t>(size), '\0');
    for (int i = 0; i < size; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((i * 7 + number * 13 + size) & 0xff);
    return s;
}

std::vector<int> parse_sizes(const char* text) {
    std::vector<int> sizes;
    char* end;
    for (const char* p = text; *p;) {
        long v = std::strtol(p, &end, 10);
        if (end == p) break;
        sizes.push_back(static_cast<int>(v));
        p = end;
    }
    return sizes;
}

// ---- server -------------------------------------------------------------

struct Upload {
    long records = 0;
    long bytes = 0;
    long bad = 0;
} g_upload;
long g_quit_after = -1; // records of the next upload read before ending
int g_intrs = 0;
int g_data_seen = 0;
std::string g_log; // categories seen by the callback, in order

int find_program(const std::string& program) {
    for (int i = 0; i < zelm_num_chan(-1); ++i)
        if (ZelmMessage[i].entryState != ENTRY_FREE && ZelmMessage[i].program &&
            program == ZelmMessage[i].program)
            return i;
    return -1;
}

void send_stream(int handle, const std::vector<int>& sizes) {
    zelm_send_msg(handle, ZELM_BEGIN, "stream", 0);
    int n = 0;
    for (int size : sizes) {
        std::string r = pattern(size, n++);
        // An empty text with length 0 is a record of 0 bytes.
        zelm_send_msg(handle, ZELM_DATA, r.data(), size);
    }
    zelm_send_msg(handle, ZELM_END, "end-of-stream", 0);
}

void read_upload(int handle) {
    int category = 0, length = 0;
    g_upload = {};
    while (zelm_read_data_n(handle, &category, g_text.data(), static_cast<int>(g_text.size()),
                            &length) &&
           category == ZELM_DATA) {
        // The client uploads the sizes it announced in the BEGIN text.
        ++g_upload.records;
        g_upload.bytes += length;
        if (g_upload.records == g_quit_after) {
            // Gone in the middle of the stream; the status text is the exit
            // notice's.
            zelm_set_status(0, ("took " + std::to_string(g_quit_after) + " records").c_str());
            zelm_deinit();
        }
    }
}

void server_command(int handle, const std::string& cmd) {
    auto arg = [&cmd](size_t skip) { return cmd.size() > skip ? cmd.substr(skip) : std::string(); };
    if (cmd.rfind("echo ", 0) == 0) {
        zelm_send_msg(handle, ZELM_DONE, arg(5).c_str(), 0);
    } else if (cmd.rfind("fail ", 0) == 0) {
        zelm_send_msg(handle, ZELM_ERROR, arg(5).c_str(), 0);
    } else if (cmd.rfind("data ", 0) == 0) {
        zelm_send_msg(handle, ZELM_DATA, arg(5).c_str(), 0);
        zelm_send_msg(handle, ZELM_DONE, "data sent", 0);
    } else if (cmd.rfind("stream ", 0) == 0) {
        send_stream(handle, parse_sizes(cmd.c_str() + 7));
        zelm_send_msg(handle, ZELM_DONE, "streamed", 0);
    } else if (cmd == "upload?") {
        std::string s = std::to_string(g_upload.records) + " " + std::to_string(g_upload.bytes);
        zelm_send_msg(handle, ZELM_DONE, s.c_str(), 0);
    } else if (cmd == "hold") {
        zelm_set_status(3, "holding on"); // stays BUSY: no answer now
    } else if (cmd == "release") {
        zelm_send_msg(handle, ZELM_DONE, "released", 0);
    } else if (cmd == "intrs?") {
        zelm_send_msg(handle, ZELM_DONE, std::to_string(g_intrs).c_str(), 0);
    } else if (cmd == "log?") {
        zelm_send_msg(handle, ZELM_DONE, g_log.c_str(), 0);
    } else if (cmd.rfind("die", 0) == 0) {
        ::raise(SIGKILL); // killed from outside, as far as the daemon can tell
    } else if (cmd.rfind("quit-after ", 0) == 0) {
        g_quit_after = std::atol(arg(11).c_str());
        zelm_send_msg(handle, ZELM_DONE, "", 0);
    } else if (cmd.rfind("peer ", 0) == 0) {
        // Asks ADDRESS for its status: the daemon then tells us of its end.
        int peer = zelmP_find_entry_exact(arg(5).c_str(), 0);
        int status = 0;
        bool ok = peer >= 0 && zelm_query_status(peer, &status, g_text.data());
        zelm_send_msg(handle, ok ? ZELM_DONE : ZELM_ERROR, "", 0);
    } else if (cmd.rfind("await ", 0) == 0) {
        // Answers once the end of ADDRESS (made a peer by "peer") has been
        // reported; an entry no longer in use was freed by that report.
        int peer = zelmP_find_entry_exact(arg(6).c_str(), 1);
        int category = 0, length = 0;
        while (peer >= 0 &&
               zelm_wait_n(peer, &category, g_text.data(), static_cast<int>(g_text.size()), &length,
                           0, 1) &&
               category != ZELM_SRVR_ERR) {
        }
        bool ended = peer < 0 || category == ZELM_SRVR_ERR || ZelmErrorNo == ZELM_E_CLOSED;
        zelm_send_msg(handle, ended ? ZELM_DONE : ZELM_ERROR, ended ? "ended" : "", 0);
    } else if (cmd.rfind("deinit ", 0) == 0) {
        zelm_set_status(0, arg(7).c_str());
        zelm_deinit();
    } else if (cmd.rfind("broadcast ", 0) == 0) {
        zelm_send_msg(handle, zelm_broadcast(arg(10).c_str()) ? ZELM_DONE : ZELM_ERROR, "", 0);
    } else if (cmd.rfind("start ", 0) == 0) {
        // Starts a program of its own, so that others can ask for it.
        int child = -1;
        char reason[512] = "";
        bool ok = zelm_invoke(&child, arg(6).c_str(), nullptr, "server", 0, reason, nullptr);
        zelm_send_msg(handle, ok ? ZELM_DONE : ZELM_ERROR, ok ? ZelmMessage[child].address : reason,
                      0);
    } else if (cmd.rfind("tell ", 0) == 0) {
        // "tell PROGRAM TEXT": a CMD to the entry that runs PROGRAM, whatever
        // its state (a disabled program answers with category 0 at once).
        std::string rest = arg(5);
        std::string program = rest.substr(0, rest.find(' '));
        int peer = find_program(program);
        int category = 0, length = 0;
        bool ok = peer >= 0 &&
                  zelm_send_msg(peer, ZELM_CMD, rest.substr(program.size() + 1).c_str(), 0) &&
                  zelm_wait_n(peer, &category, g_text.data(), static_cast<int>(g_text.size()),
                              &length, 0, 1);
        zelm_send_msg(handle, ok ? ZELM_DONE : ZELM_ERROR, ok ? g_text.data() : "", 0);
    } else if (cmd.rfind("ask ", 0) == 0) {
        // A command back to the asker; its answer becomes ours.
        int category = 0, length = 0;
        bool ok = zelm_send_msg(handle, ZELM_CMD, arg(4).c_str(), 0) &&
                  zelm_wait_n(handle, &category, g_text.data(), static_cast<int>(g_text.size()),
                              &length, 0, 1) &&
                  category == ZELM_DONE;
        zelm_send_msg(handle, ok ? ZELM_DONE : ZELM_ERROR, ok ? g_text.data() : "", 0);
    } else if (cmd.rfind("intr-me ", 0) == 0) {
        zelm_send_msg(handle, ZELM_INTR, arg(8).c_str(), 0);
        zelm_send_msg(handle, ZELM_DONE, "after the interrupt", 0);
    } else if (cmd.rfind("poke ", 0) == 0) {
        // A first message to a process we have no entry for.
        int peer = zelmP_find_entry_exact(arg(5).c_str(), 0);
        bool ok = peer >= 0 && zelm_send_msg(peer, ZELM_DATA, "poke", 0);
        zelm_send_msg(handle, ok ? ZELM_DONE : ZELM_ERROR, "", 0);
    } else if (cmd.rfind("intr-then-cmd ", 0) == 0) {
        // An INTR the daemon refuses, then a command to the same peer: the
        // refusal must not pass for the command's answer.
        int peer = zelmP_find_entry_exact(arg(14).c_str(), 0);
        int category = 0, length = 0;
        bool ok = peer >= 0 && zelm_send_msg(peer, ZELM_INTR, "not mine to send", 0) &&
                  zelm_send_msg(peer, ZELM_CMD, "echo answered", 0) &&
                  zelm_wait_n(peer, &category, g_text.data(), static_cast<int>(g_text.size()),
                              &length, 0, 1) &&
                  category == ZELM_DONE;
        zelm_send_msg(handle, ok ? ZELM_DONE : ZELM_ERROR, ok ? g_text.data() : "", 0);
    } else if (cmd.rfind("kill ", 0) == 0) {
        // Tries to end a process that this one did not start.
        // The answer: the error number, and whether the entry is still in use.
        int peer = zelmP_find_entry_exact(arg(5).c_str(), 0);
        bool ok = peer >= 0 && zelm_kill(peer);
        std::string text =
            std::to_string(ZelmErrorNo) +
            (peer >= 0 && ZelmMessage[peer].entryState == ENTRY_ACTIVE ? " kept" : " freed");
        zelm_send_msg(handle, ok ? ZELM_DONE : ZELM_ERROR, text.c_str(), 0);
    } else if (cmd.rfind("keep ", 0) == 0) {
        // Keeps the entry of ADDRESS when its process ends (lost, not freed).
        int peer = -1;
        bool ok = zelm_query_zelm_handle(&peer, arg(5).c_str());
        if (ok) ZelmMessage[peer].fReinvoke = 1;
        zelm_send_msg(handle, ok ? ZELM_DONE : ZELM_ERROR, "", 0);
    } else if (cmd.rfind("has ", 0) == 0) {
        // Whether an entry in use holds ADDRESS.
        bool found = false;
        for (int i = 0; i < zelm_num_chan(-1); ++i)
            found = found || (ZelmMessage[i].entryState == ENTRY_ACTIVE && ZelmMessage[i].address &&
                              arg(4) == ZelmMessage[i].address);
        zelm_send_msg(handle, ZELM_DONE, found ? "yes" : "no", 0);
    } else if (cmd.rfind("address ", 0) == 0) {
        // The address this process now has for PROGRAM.
        int peer = -1;
        bool ok = zelm_query_zelm_handle_byname(&peer, arg(8).c_str());
        zelm_send_msg(handle, ok ? ZELM_DONE : ZELM_ERROR, ok ? ZelmMessage[peer].address : "", 0);
    } else {
        zelm_send_msg(handle, ZELM_ERROR, "unknown command", 0);
    }
}

void server_callback(int handle) {
    int category = 0;
    if (handle < 0) return;
    if (!zelm_recv_msg_n(handle, &category, g_text.data(), static_cast<int>(g_text.size()))) {
        if (ZelmErrorNo == ZELM_E_TOO_LONG && category == ZELM_CMD)
            zelm_send_msg(handle, ZELM_ERROR, "too long", 0);
        return;
    }
    char word[ZELM_CATEGORY_WORD_SIZE] = "?";
    zelm_util_int_to_category(category, word);
    if (category != ZELM_CMD || std::strcmp(g_text.data(), "log?") != 0) {
        if (!g_log.empty()) g_log += ' ';
        g_log += word;
    }
    switch (category) {
    case ZELM_CMD:
        server_command(handle, g_text.data());
        break;
    case ZELM_BEGIN:
        read_upload(handle);
        break;
    case ZELM_INTR:
        ++g_intrs;
        break;
    case ZELM_DATA:
        ++g_data_seen;
        break;
    default:
        break;
    }
}

int run_server() {
    zelm_set_callback(server_callback);
    VLnvtMainLoop();
    return 0;
}

// ---- client scenarios -----------------------------------------------------

struct Answer {
    int category = 0;
    std::string text;
    int length = 0;
};

Answer wait_for(int handle) {
    Answer a;
    if (!zelm_wait_n(handle, &a.category, g_text.data(), static_cast<int>(g_text.size()), &a.length,
                     0, 1))
        return a;
    a.text.assign(g_text.data());
    return a;
}

Answer command(int handle, const std::string& cmd) {
    if (!zelm_send_msg(handle, ZELM_CMD, cmd.c_str(), 0)) return {};
    return wait_for(handle);
}

// Starts a server and, unless its program is disabled, makes sure it
// serves: what arrives before it set its callback would not be counted.
int start(const char* program = "e2e_peer", int reinvoke = 0) {
    int handle = -1;
    char reason[512] = "";
    REQUIRE(zelm_invoke(&handle, program, nullptr, "server", reinvoke, reason, nullptr));
    if (ZelmMessage[handle].entryState == ENTRY_ACTIVE)
        REQUIRE(command(handle, "echo ready").text == "ready");
    return handle;
}

void cmd_done_and_error() {
    int s = start();
    Answer a = command(s, "echo hello there");
    CHECK(a.category == ZELM_DONE && a.text == "hello there" && a.length >= 11);
    a = command(s, "fail no such thing");
    CHECK(a.category == ZELM_ERROR && a.text == "no such thing");
    a = command(s, "bogus");
    CHECK(a.category == ZELM_ERROR && a.text == "unknown command");
    // DATA outside a stream comes with its text in the entry.
    a = command(s, "data loose text");
    CHECK(a.category == ZELM_DATA && a.text == "loose text");
    a = wait_for(s);
    CHECK(a.category == ZELM_DONE && a.text == "data sent");
    int category = 0;
    CHECK(zelm_recv_msg_n(s, &category, g_text.data(), static_cast<int>(g_text.size())) &&
          category == ZELM_DONE);
    // DATA outside a stream runs the server's callback.
    CHECK(zelm_send_msg(s, ZELM_DATA, "to you", 0));
    a = command(s, "log?");
    CHECK(a.text == "CMD CMD CMD CMD CMD DATA");
}

// The largest record that one DATA packet can carry to this peer.
int largest_record(int handle) {
    size_t header = 6 + std::strlen(ZelmMessage[handle].address) + 1 +
                    std::strlen(ZelmMessage[handle].fromAddress) + 1 + 4 + 1;
    int size = static_cast<int>(999488 - 1 - header - 6);
    while ((header + 6 + static_cast<size_t>(size)) % 4 != 0 &&
           header + 6 + static_cast<size_t>(size) + (4 - (header + 6 + size) % 4) >= 999488)
        --size;
    return size;
}

void streams_both_ways() {
    int s = start();
    int biggest = largest_record(s);
    std::vector<int> sizes = {0,     1,     2,     3,      4,      5,      32755,  32756,
                              32757, 32768, 65536, 100000, 500000, 999000, biggest};
    std::string list;
    for (int size : sizes)
        list += std::to_string(size) + " ";

    // Server to client.
    CHECK(zelm_send_msg(s, ZELM_CMD, ("stream " + list).c_str(), 0));
    Answer a = wait_for(s);
    CHECK(a.category == ZELM_BEGIN && a.text == "stream");
    int category = 0, length = 0, n = 0;
    while (
        zelm_read_data_n(s, &category, g_text.data(), static_cast<int>(g_text.size()), &length) &&
        category == ZELM_DATA) {
        REQUIRE(n < static_cast<int>(sizes.size()));
        CHECK(length == sizes[static_cast<size_t>(n)]);
        CHECK(std::string(g_text.data(), static_cast<size_t>(length)) == pattern(length, n));
        ++n;
    }
    CHECK(category == ZELM_END && std::string(g_text.data()) == "end-of-stream");
    CHECK(n == static_cast<int>(sizes.size()));
    a = wait_for(s);
    CHECK(a.category == ZELM_DONE && a.text == "streamed");

    // Client to server, then a record that cannot fit one packet.
    CHECK(zelm_send_msg(s, ZELM_BEGIN, "upload", 0));
    long bytes = 0;
    n = 0;
    for (int size : sizes) {
        std::string r = pattern(size, n++);
        CHECK(zelm_send_msg(s, ZELM_DATA, r.data(), size));
        bytes += size;
    }
    std::string too_big(static_cast<size_t>(biggest) + 4, 'x');
    CHECK(!zelm_send_msg(s, ZELM_DATA, too_big.data(), static_cast<int>(too_big.size())));
    CHECK(ZelmErrorNo == ZELM_E_TOO_LONG);
    CHECK(zelm_send_msg(s, ZELM_END, "end", 0));
    a = command(s, "upload?");
    CHECK(a.category == ZELM_DONE &&
          a.text == std::to_string(sizes.size()) + " " + std::to_string(bytes));
}

void status_queries() {
    int s = start();
    int status = -1;
    char text[256];
    CHECK(zelm_query_status(s, &status, text) && status == ZELM_STATUS_IDLE);
    CHECK(zelm_send_msg(s, ZELM_CMD, "hold", 0));
    CHECK(zelm_query_status(s, &status, text) && status == ZELM_STATUS_BUSY &&
          std::string(text) == "holding on");
    Answer a = command(s, "release");
    CHECK(a.category == ZELM_DONE);
    CHECK(zelm_query_status(s, &status, text) && status == ZELM_STATUS_IDLE &&
          std::string(text).empty());
    CHECK(zelm_send_msg(s, ZELM_BEGIN, "x", 0));
    CHECK(zelm_query_status(s, &status, text) && status == ZELM_STATUS_BUSY &&
          std::string(text) == "sending data");
    CHECK(zelm_send_msg(s, ZELM_END, "x", 0));
    CHECK(zelm_kill(s));
    CHECK(!zelm_query_status(s, &status, text) && status == ZELM_STATUS_DEAD);
    CHECK(ZelmErrorNo == ZELM_E_CLOSED);
}

void interrupts() {
    int s = start();
    CHECK(zelm_send_msg(s, ZELM_INTR, "first", 0));
    CHECK(zelm_send_msg(s, ZELM_INTR, "second", 0));
    Answer a = command(s, "intrs?");
    CHECK(a.category == ZELM_DONE && a.text == "2");
    CHECK(zelm_set_immediate_intr_kill_mode(s, 1));
    CHECK(!zelm_set_immediate_intr_kill_mode(ZELM_MAX_ENTRIES, 1) && ZelmErrorNo == ZELM_E_HANDLE);
}

int g_intr_callbacks = 0;
void count_interrupts(int handle) {
    int category = 0;
    if (handle >= 0 &&
        zelm_recv_msg_n(handle, &category, g_text.data(), static_cast<int>(g_text.size())) &&
        category == ZELM_INTR)
        ++g_intr_callbacks;
}

void wait_categories() {
    int s = start();
    // A CMD from the peer while we wait on it, answered by us.
    CHECK(zelm_send_msg(s, ZELM_CMD, "ask what is your name", 0));
    Answer a = wait_for(s);
    CHECK(a.category == ZELM_CMD && a.text == "what is your name");
    CHECK(zelm_send_msg(s, ZELM_DONE, "client", 0));
    a = wait_for(s);
    CHECK(a.category == ZELM_DONE && a.text == "client");

    // An INTR from the peer reaches us exactly once: it ends the wait when
    // it comes while we wait, and goes to the callbacks when it comes
    // before the wait began (the wait only sees what arrives during it).
    CHECK(zelm_set_callback(count_interrupts));
    CHECK(zelm_send_msg(s, ZELM_CMD, "intr-me wake up", 0));
    a = wait_for(s);
    if (a.category == ZELM_INTR) {
        CHECK(a.text == "wake up" && a.length >= 7); // padding counts
        CHECK(g_intr_callbacks == 0);
        a = wait_for(s);
    } else {
        CHECK(g_intr_callbacks == 1);
        g_intr_callbacks = 0;
    }
    CHECK(a.category == ZELM_DONE && a.text == "after the interrupt");

    // Handled at once, it always goes to the callbacks, never to the wait.
    CHECK(zelm_set_immediate_intr_kill_mode(s, 1));
    CHECK(zelm_send_msg(s, ZELM_CMD, "intr-me again", 0));
    a = wait_for(s);
    CHECK(a.category == ZELM_DONE && a.text == "after the interrupt");
    CHECK(g_intr_callbacks == 1);
    CHECK(!zelm_set_immediate_intr_kill_mode(ZELM_MAX_ENTRIES, 1) && ZelmErrorNo == ZELM_E_HANDLE);
}

void kill_and_exit_notice() {
    int s = start();
    std::string address = ZelmMessage[s].address;
    CHECK(zelm_kill(s));
    CHECK(ZelmMessage[s].entryState == ENTRY_FREE);
    CHECK(ZelmMessage[s].sendState == STREAM_CLOSED && ZelmMessage[s].recvState == STREAM_CLOSED);
    // Freed by the report of its end, as after any end.
    CHECK(!zelm_send_msg(s, ZELM_CMD, "echo x", 0) && ZelmErrorNo == ZELM_E_CLOSED);

    // A server that ends by itself sends its status text with its exit notice.
    s = start();
    CHECK(zelm_send_msg(s, ZELM_CMD, "deinit finished cleanly", 0));
    Answer a = wait_for(s);
    CHECK(a.category == ZELM_SRVR_ERR && a.text == "finished cleanly");
}

void reinvoke_lost_peer() {
    int watcher = start("e2e_aux");
    int s = start("e2e_peer", 1);
    std::string old_address = ZelmMessage[s].address;
    std::string watcher_address = ZelmMessage[watcher].address;
    // The watcher learns of the peer from a first message of the peer's.
    CHECK(command(s, "poke " + watcher_address).category == ZELM_DONE);
    CHECK(command(watcher, "has " + old_address).text == "yes");
    CHECK(command(watcher, "keep " + old_address).category == ZELM_DONE);

    // Killed from outside: the entry is lost, the next CMD restarts it.
    CHECK(command(s, "die").category == ZELM_SRVR_ERR);
    CHECK(ZelmMessage[s].entryState == ENTRY_LOST);
    Answer a = command(s, "echo back again");
    CHECK(a.category == ZELM_DONE && a.text == "back again");
    CHECK(ZelmMessage[s].entryState == ENTRY_ACTIVE);
    std::string new_address = ZelmMessage[s].address;
    CHECK(old_address != new_address);
    // The NOTIFY "reinvoke" reached the watcher, whose lost entry now
    // addresses the peer where it runs now.
    CHECK(command(watcher, "has " + new_address).text == "yes");
    CHECK(command(watcher, "has " + old_address).text == "no");
}

void invoke_ex_and_reject() {
    int s = -1;
    char reason[512] = "";
    CHECK(zelm_invoke_ex(&s, "e2e_peer", nullptr, "server", 0, reason, nullptr));
    CHECK(ZelmMessage[s].entryState == ENTRY_INVOKING || ZelmMessage[s].entryState == ENTRY_ACTIVE);
    CHECK(zelm_wait_until_invoked(s, reason));
    CHECK(ZelmMessage[s].entryState == ENTRY_ACTIVE);
    CHECK(zelm_wait_until_invoked(s, reason)); // already accepted: no read
    CHECK(command(s, "echo ex").text == "ex");

    int r = -1;
    std::strcpy(reason, "untouched");
    CHECK(!zelm_invoke(&r, "no_such_program", nullptr, nullptr, 0, reason, nullptr));
    CHECK(ZelmErrorNo == ZELM_E_INVOKE);
    CHECK(std::strlen(reason) > 0 && std::string(reason) != "untouched");
    CHECK(r >= 0 && ZelmMessage[r].entryState == ENTRY_FREE);
    std::fprintf(stderr, "client: REJECT reason: %s\n", reason);
    CHECK(!zelm_invoke(&r, "e2e_peer", nullptr, nullptr, 0, reason, "/no/such/dir"));
    CHECK(ZelmErrorNo == ZELM_E_INVOKE);
}

void disable_and_enable() {
    // Started with "-dro_disable e2e_aux" by the test.
    int a = start("e2e_aux");
    CHECK(ZelmMessage[a].entryState == ENTRY_DISABLED);
    CHECK(zelm_send_msg(a, ZELM_CMD, "echo nowhere", 0)); // dropped silently
    int category = 0, length = 0;
    CHECK(
        zelm_wait_n(a, &category, g_text.data(), static_cast<int>(g_text.size()), &length, 99, 1) &&
        category == 99 && length == 0);
    int status = -1;
    char text[64];
    CHECK(zelm_query_status(a, &status, text) && status == ZELM_STATUS_IDLE);
    CHECK(!zelm_recv_msg_n(a, &category, g_text.data(), static_cast<int>(g_text.size())) &&
          ZelmErrorNo == ZELM_E_DISABLED);
    // Enabling it starts it.
    CHECK(zelmP_enable_server_protocal("e2e_aux", "default"));
    CHECK(ZelmMessage[a].entryState == ENTRY_ACTIVE);
    CHECK(command(a, "echo awake").text == "awake");

    // A peer can disable and enable programs in another process.
    int s = start();
    CHECK(command(s, "start e2e_aux").category == ZELM_DONE);
    CHECK(zelm_disable_server(s, "e2e_aux"));
    CHECK(command(s, "tell e2e_aux echo hi").category == ZELM_DONE); // dropped, answers ""
    CHECK(zelm_enable_server(s, "e2e_aux", "default"));
    CHECK(command(s, "tell e2e_aux echo hi").text == "hi");
}

void connect_server() {
    int s = start();
    Answer a = command(s, "start e2e_aux");
    REQUIRE(a.category == ZELM_DONE);
    std::string aux_address = a.text;
    int aux = -1;
    CHECK(zelm_connect_server(&aux, s, "e2e_aux"));
    CHECK(aux >= 0 && aux_address == ZelmMessage[aux].address);
    CHECK(command(aux, "echo direct").text == "direct");
    int none = -1;
    CHECK(!zelm_connect_server(&none, s, "not_running") && ZelmErrorNo == ZELM_E_SERVER_NOT_FOUND);
}

void daemon_commands() {
    CHECK(zelm_send_dro_cmd("set_chan_mode 1"));
    CHECK(zelm_set_chan_mode(2) && zelm_get_chan_mode() == 2);
    CHECK(!zelm_send_dro_cmd("no such command") && ZelmErrorNo == ZELM_E_DRO_COMMAND);
    int a = start();
    int b = start();
    // The daemon hands the broadcast to every other process, us included:
    // it arrives before a's answer, which zelm_wait does not expect.
    CHECK(zelm_send_msg(a, ZELM_CMD, "broadcast to everybody", 0));
    Answer x = wait_for(a);
    CHECK(x.category == 0 && ZelmErrorNo == ZELM_E_CATEGORY);
    CHECK(ZelmMessage[a].lastCategory == ZELM_BROADCAST &&
          std::string(ZelmMessage[a].lastText) == "to everybody");
    CHECK(wait_for(a).category == ZELM_DONE);
    CHECK(command(b, "log?").text == "CMD BROADCAST");
    CHECK(zelm_broadcast("from the client"));
    CHECK(command(a, "log?").text == "CMD CMD BROADCAST");
    // With OKT_TRACE set by the test, the trace line goes to the daemon's log.
    CHECK(zelm_send_trace_msg("reached the end"));

    // An entry linked to the daemon holds "dro" below the entry of a
    // blocking start, which also holds "dro" until the answer: the answer
    // still reaches the start.
    int link = -1;
    CHECK(zelm_connect_to_daemon(&link));
    int c = start();
    CHECK(c > link && command(c, "echo after the link").text == "after the link");
}

void queued_while_waiting() {
    int a = start();
    int b = start("e2e_aux");
    // b will talk to a on its own: start a CMD exchange to a from b first.
    (void)b;
    // While we wait for a's answer, b's message to us is queued and handed
    // out afterwards, in order.
    CHECK(zelm_send_msg(b, ZELM_CMD, "data one", 0));
    Answer x = command(a, "echo first");
    CHECK(x.category == ZELM_DONE && x.text == "first");
    Answer y = wait_for(b);
    CHECK(y.category == ZELM_DATA && y.text == "one");
    y = wait_for(b);
    CHECK(y.category == ZELM_DONE);
}

int g_daemon_gone_calls = 0;
void count_daemon_gone(int handle) {
    if (handle == -1) ++g_daemon_gone_calls;
}

// Outlives the daemon, which reads our standard error: every check goes to
// the report file that the test names in E2E_REPORT, after our pid, and the
// test, which adopts us when the daemon dies, sees our exit status.
void daemon_dies() {
    const char* report = std::getenv("E2E_REPORT");
    REQUIRE(report != nullptr);
    int fd = ::open(report, O_WRONLY | O_APPEND | O_CLOEXEC);
    REQUIRE(fd >= 0);
    REQUIRE(::dprintf(fd, "pid %d\n", static_cast<int>(::getpid())) > 0);
    REQUIRE(::dup2(fd, STDERR_FILENO) == STDERR_FILENO);
    ::close(fd);
    int s = start();
    CHECK(zelm_set_callback(count_daemon_gone));
    CHECK(zelm_send_msg(s, ZELM_CMD, "hold", 0));
    ::kill(getppid(), SIGKILL);
    int category = 0, length = 0;
    CHECK(
        !zelm_wait_n(s, &category, g_text.data(), static_cast<int>(g_text.size()), &length, 0, 1));
    CHECK(ZelmErrorNo == ZELM_E_DAEMON_GONE);
    CHECK(g_daemon_gone_calls == 1);
    CHECK(!zelm_send_msg(s, ZELM_CMD, "echo", 0) && ZelmErrorNo == ZELM_E_DAEMON_GONE);
    std::fprintf(stderr, "client: daemon_dies done, %d failures\n", g_failures);
    std::exit(g_failures ? 1 : 0);
}

// Texts larger than the receiver's buffer: refused, never written past it.
void hostile_texts() {
    // The demo server answers a command longer than its 64 KiB buffer with
    // ERROR and goes on serving.
    int demo = -1;
    char reason[512] = "";
    REQUIRE(zelm_invoke(&demo, "demo_server", nullptr, nullptr, 0, reason, nullptr));
    std::string huge = "upper " + std::string(70000, 'x');
    Answer a = command(demo, huge);
    CHECK(a.category == ZELM_ERROR && a.text == "command too long");
    a = command(demo, "upper still alive");
    CHECK(a.category == ZELM_DONE && a.text == "STILL ALIVE");
    CHECK(zelm_kill(demo));

    // A wait into a small buffer fails, says what came, and leaves the text
    // for a larger buffer.
    int s = start();
    std::string text(100, 't');
    CHECK(zelm_send_msg(s, ZELM_CMD, ("echo " + text).c_str(), 0));
    char small[16] = "unchanged";
    int category = 0, length = 0;
    CHECK(!zelm_wait_n(s, &category, small, sizeof small, &length, 0, 1));
    CHECK(ZelmErrorNo == ZELM_E_TOO_LONG && category == ZELM_DONE && length >= 100);
    CHECK(small[0] == '\0');
    CHECK(zelm_recv_msg_n(s, &category, g_text.data(), 101) && text == g_text.data());
    CHECK(!zelm_recv_msg_n(s, &category, small, 100) && ZelmErrorNo == ZELM_E_TOO_LONG);

    // A stream record longer than the buffer is refused and stays, for the
    // stream still arriving and for what is left after END; the END text
    // is cut to the buffer.
    CHECK(zelm_send_msg(s, ZELM_CMD, "stream 100 70000 5", 0));
    CHECK(wait_for(s).category == ZELM_BEGIN);
    std::vector<char> big(80000);
    CHECK(zelm_read_data_n(s, &category, small, sizeof small, &length) == 0);
    CHECK(ZelmErrorNo == ZELM_E_TOO_LONG);
    CHECK(zelm_read_data_n(s, &category, big.data(), 1000, &length) && length == 100);
    CHECK(!zelm_read_data_n(s, &category, big.data(), 1000, &length));
    CHECK(ZelmErrorNo == ZELM_E_TOO_LONG);
    CHECK(zelm_read_data_n(s, &category, big.data(), 80000, &length) && length == 70000);
    CHECK(std::string(big.data(), 70000) == pattern(70000, 1));
    CHECK(zelm_read_data_n(s, &category, small, sizeof small, &length) && length == 5);
    CHECK(zelm_read_data_n(s, &category, small, 4, &length) && category == ZELM_END);
    CHECK(std::string(small) == "end");
    CHECK(wait_for(s).category == ZELM_DONE);

    // A wait on a peer already gone ends at once.
    int lost = start("e2e_peer", 1);
    CHECK(command(lost, "die").category == ZELM_SRVR_ERR);
    CHECK(ZelmMessage[lost].entryState == ENTRY_LOST);
    CHECK(!zelm_wait_n(lost, &category, small, sizeof small, &length, 0, 1));
    CHECK(ZelmErrorNo == ZELM_E_CLOSED);
    CHECK(zelm_kill(s));
    CHECK(!zelm_wait_n(s, &category, small, sizeof small, &length, 0, 1));
    CHECK(ZelmErrorNo == ZELM_E_CLOSED);
}

// Only the parent (or the daemon) may end a process: a sibling's KILL is
// refused and the sibling's zelm_kill says so.
void stopping_rule() {
    int a = start();
    int b = start();
    std::string b_address = ZelmMessage[b].address;
    // Refused with NAK, not SRVR_ERR: the kill returns at once (it would
    // wait for ever, and this session with it, for an SRVR_ERR that never
    // comes), and the killer keeps its entry.
    Answer x = command(a, "kill " + b_address);
    CHECK(x.category == ZELM_ERROR && x.text == std::to_string(ZELM_E_KILL) + " kept");
    CHECK(command(b, "echo still here").text == "still here");
    // A sibling's INTR is refused by the daemon; its CMD goes through.
    x = command(a, "intr-then-cmd " + b_address);
    CHECK(x.category == ZELM_DONE && x.text == "answered");
    CHECK(command(b, "intrs?").text == "0");
    CHECK(zelm_kill(b) && ZelmMessage[b].entryState == ENTRY_FREE);
    CHECK(zelm_kill(a));
}

// A peer that ends in the middle of a stream sent to it. DATA is not
// acknowledged, but once its end has reached this process every send to it
// fails at once with the error that END gets, and its entry is freed (or
// lost, to be started again) as for any reported end.
void stream_to_a_peer_that_ended() {
    struct Case {
        int reinvoke;
        int state_after;
    } cases[] = {{0, ENTRY_FREE}, {1, ENTRY_LOST}};
    for (const Case& c : cases) {
        int s = start("e2e_peer", c.reinvoke);
        int witness = start("e2e_aux");
        std::string address = ZelmMessage[s].address;
        CHECK(command(witness, "peer " + address).category == ZELM_DONE);
        CHECK(command(s, "quit-after 3").category == ZELM_DONE);
        CHECK(zelm_send_msg(s, ZELM_BEGIN, "upload", 0));
        std::string record(20000, 'r'); // large enough to go out alone, at once
        for (int i = 0; i < 3; ++i)
            CHECK(zelm_send_msg(s, ZELM_DATA, record.data(), static_cast<int>(record.size())));
        // The daemon tells all peers of an end at once: ours has arrived
        // before the witness's answer (and waits, queued, unread).
        CHECK(command(witness, "await " + address).text == "ended");
        CHECK(!zelm_send_msg(s, ZELM_DATA, record.data(), static_cast<int>(record.size())));
        CHECK(ZelmErrorNo == ZELM_E_CLOSED);
        CHECK(ZelmMessage[s].entryState == c.state_after);
        CHECK(ZelmMessage[s].lastCategory == ZELM_SRVR_ERR);
        if (c.reinvoke) {
            // A lost entry keeps the notice's text (a freed one its category).
            int category = 0;
            ZelmErrorNo = 0; // the last message is given only while no error stands
            CHECK(zelm_recv_msg_n(s, &category, g_text.data(), static_cast<int>(g_text.size())));
            CHECK(category == ZELM_SRVR_ERR && std::string(g_text.data()) == "took 3 records");
            CHECK(zelm_kill(s) && ZelmMessage[s].entryState == ENTRY_FREE);
            continue;
        }
        for (int category : {ZELM_DATA, ZELM_END, ZELM_CMD, ZELM_BEGIN, ZELM_INTR}) {
            CHECK(!zelm_send_msg(s, category, "x", 0) && ZelmErrorNo == ZELM_E_CLOSED);
        }
    }

    // Records packed many to a packet, as a program streams them, with
    // nothing read in between: the sends fail soon after the end arrives,
    // long before the limit (every packet past the end is answered too).
    int s = start();
    CHECK(command(s, "quit-after 100").category == ZELM_DONE);
    CHECK(zelm_send_msg(s, ZELM_BEGIN, "upload", 0));
    std::string record = pattern(100, 1);
    const long limit = 1000000;
    long sent = 0;
    while (sent < limit && zelm_send_msg(s, ZELM_DATA, record.data(), 100))
        ++sent;
    CHECK(sent >= 100 && sent < limit && ZelmErrorNo == ZELM_E_CLOSED);
    std::fprintf(stderr, "client: %ld records sent before the end showed\n", sent);
    CHECK(!zelm_send_msg(s, ZELM_DATA, record.data(), 100) && ZelmErrorNo == ZELM_E_CLOSED);
    CHECK(!zelm_send_msg(s, ZELM_END, "end", 0) && ZelmErrorNo == ZELM_E_CLOSED);
    CHECK(ZelmMessage[s].entryState == ENTRY_FREE);
    // Other peers are served as before.
    int other = start();
    CHECK(command(other, "echo still served").text == "still served");
}

int g_daemon_victim = -1;
void kill_daemon_on_data(int handle) {
    if (handle == g_daemon_victim) ::kill(getppid(), SIGKILL);
}

// The daemon ends while a daemon command waits for its verdict: the command
// fails with error 43, and the channel mode is not recorded.
void daemon_dies_under_a_command() {
    int s = start();
    CHECK(zelm_set_chan_mode(2) && zelm_get_chan_mode() == 2);
    // The daemon is held, so the command cannot be answered; the wait for
    // the verdict dispatches the queued message first, whose callback ends
    // the daemon.
    g_daemon_victim = s;
    CHECK(zelm_set_callback(kill_daemon_on_data));
    CHECK(zelm_put_msg_in_queue(s, ZELM_DATA, "end the daemon", 0));
    ::kill(getppid(), SIGSTOP);
    CHECK(!zelm_set_chan_mode(5));
    CHECK(ZelmErrorNo == ZELM_E_DAEMON_GONE);
    CHECK(zelm_get_chan_mode() == 2);
    CHECK(!zelm_send_dro_cmd("set_chan_mode 6") && ZelmErrorNo == ZELM_E_DAEMON_GONE);
    std::fprintf(stderr, "client: checks done\n");
    std::exit(g_failures ? 1 : 0);
}

void sustained(long exchanges, long long stream_bytes) {
    int s = start();
    for (long i = 0; i < exchanges; ++i) {
        std::string text = "echo " + std::to_string(i);
        Answer a = command(s, text);
        if (a.category != ZELM_DONE || a.text != text.substr(5)) {
            CHECK(!"exchange lost, duplicated or reordered");
            std::fprintf(stderr, "exchange %ld: %d \"%s\"\n", i, a.category, a.text.c_str());
            return;
        }
    }
    CHECK(zelm_send_msg(s, ZELM_BEGIN, "bulk", 0));
    const int record = 65536;
    long long sent = 0;
    int n = 0;
    while (sent < stream_bytes) {
        std::string r = pattern(record - (n % 7), n);
        CHECK(zelm_send_msg(s, ZELM_DATA, r.data(), static_cast<int>(r.size())));
        sent += static_cast<long long>(r.size());
        ++n;
    }
    CHECK(zelm_send_msg(s, ZELM_END, "bulk end", 0));
    Answer a = command(s, "upload?");
    CHECK(a.text == std::to_string(n) + " " + std::to_string(sent));
}

int run_client(const std::string& scenario) {
    const std::map<std::string, std::function<void()>> scenarios = {
        {"cmd", cmd_done_and_error},
        {"streams", streams_both_ways},
        {"status", status_queries},
        {"intr", interrupts},
        {"wait", wait_categories},
        {"kill", kill_and_exit_notice},
        {"reinvoke", reinvoke_lost_peer},
        {"invoke_ex", invoke_ex_and_reject},
        {"disable", disable_and_enable},
        {"connect", connect_server},
        {"daemon", daemon_commands},
        {"queue", queued_while_waiting},
        {"daemon_dies", daemon_dies},
        {"hostile_texts", hostile_texts},
        {"stopping_rule", stopping_rule},
        {"dead_peer", stream_to_a_peer_that_ended},
        {"daemon_dies_under_a_command", daemon_dies_under_a_command},
        {"sustained",
         [] {
             const char* e = std::getenv("E2E_EXCHANGES");
             const char* b = std::getenv("E2E_STREAM_MB");
             sustained(e ? std::atol(e) : 100000, (b ? std::atoll(b) : 1024) << 20);
         }},
    };
    auto it = scenarios.find(scenario);
    if (it == scenarios.end()) {
        std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    it->second();
    std::fflush(nullptr);
    return g_failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    g_program = argc > 0 ? argv[0] : "e2e_peer";
    int parent = -1;
    if (!zelm_init(&argc, argv, &parent)) {
        std::fprintf(stderr, "zelm_init failed: %d\n", ZelmErrorNo);
        return 3;
    }
    if (argc >= 2 && std::strcmp(argv[1], "server") == 0) return run_server();
    if (argc >= 3 && std::strcmp(argv[1], "client") == 0) {
        int status = run_client(argv[2]);
        if (status == 0) zelm_deinit(); // exit notice, then exit status 0
        return status;
    }
    std::fprintf(stderr, "usage: e2e_peer client SCENARIO | server\n");
    return 2;
}
