// The program under test for the runtime tests: a library process whose
// behaviour the first argument picks. It logs what its callbacks see to
// standard error ("cb <category> <text>") so that tests can check order.
//
//   serve      VLnvtMainLoop; a CMD "done <t>" answers DONE <t>, "print"
//              writes to stdout, "stderr" writes lines to stderr,
//              "stream <n> <size>" sends a stream back, "alarm" starts a
//              fast interval timer whose signal interrupts system calls
//   wait_ack   sends CMD "go" to the parent and reports the result
//   compute    computes until an INTR arrives, then sends DATA "resumed"
//   send_big   sends 40 DATA packets of 70000 bytes to the parent, then
//              reads until it has seen an INTR and the parent's DATA "bye"
//   multi      holds INTRs (MultipleIntr); sends DATA "tick <i>" per message
//   read_stream  reads the parent's stream record by record into 8 bytes,
//              then into 64 when a record is too long ("rec <cat> <len> <text>")
//   later_wait sends CMD "go" to the parent, then waits on peer 2@b
//   two_streams  streams to the parent and to 2@b in turns
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <atomic>
#include <csignal>
#include <sys/time.h>

#include "zelm.h"

namespace {

int g_parent = -1;
// Set by the INTR callback, which runs on the library's input thread.
std::atomic<int> g_intr_seen{0};
int g_bye = 0; // the parent's DATA "bye" came (send_big)

void on_message(int handle) {
    if (handle < 0) {
        std::fprintf(stderr, "cb global -1 err=%d\n", ZelmErrorNo);
        return;
    }
    ZelmEntry& e = ZelmMessage[handle];
    // An INTR's callback on the input thread may record it in this entry
    // while this callback runs on the main thread: read the category
    // atomically.
    auto category = [&e] {
        return std::atomic_ref<int>(e.lastCategory).load(std::memory_order_relaxed);
    };
    std::fprintf(stderr, "cb %d %s\n", category(), e.lastText ? e.lastText : "");
    if (category() == ZELM_INTR) {
        g_intr_seen = 1;
        // The second INTR ends holding.
        static std::atomic<int> intr_count{0};
        if (++intr_count == 2) zelm_deinit_multiple_intr_handler();
        zelm_send_packet(ZelmMessage[handle].address, ZelmMessage[handle].fromAddress, ZELM_DATA,
                         "from-intr", 0);
    }
    if (category() == ZELM_DATA && e.lastText && std::strcmp(e.lastText, "bye") == 0) g_bye = 1;
    if (category() != ZELM_CMD || !e.lastText) return;
    std::string cmd(e.lastText);
    if (cmd.rfind("done ", 0) == 0) {
        zelm_send_send_msg(handle, ZELM_DONE, cmd.c_str() + 5, 0);
    } else if (cmd == "spin") {
        // Computes until an INTR is seen: the callback holds no library lock.
        volatile unsigned long spin = 0;
        while (!g_intr_seen)
            spin = spin + 1;
        zelm_send_send_msg(handle, ZELM_DONE, "spun", 0);
    } else if (cmd == "read_entry") {
        // Reads its entry's strings until a KILL ends the process: the
        // KILL's handling must not free or rewrite them meanwhile.
        for (volatile size_t n = 0;;)
            n = n + std::strlen(e.address) + std::strlen(e.fromAddress) + std::strlen(e.lastText);
    } else if (cmd == "print") {
        std::printf("printed on stdout\n");
        std::fflush(stdout);
        zelm_send_send_msg(handle, ZELM_DONE, "printed", 0);
    } else if (cmd == "stderr") {
        // A carriage return, an empty line and a line of 600 characters.
        std::fprintf(stderr, "a\r\n\n%s\n", std::string(600, 'L').c_str());
        std::fflush(stderr);
        zelm_send_send_msg(handle, ZELM_DONE, "written", 0);
    } else if (cmd == "alarm") {
        // SIGALRM every 200 us, its handler installed without SA_RESTART:
        // a write blocked on a full channel returns after part of a packet.
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigaction(SIGALRM, &action, nullptr);
        itimerval every{{0, 200}, {0, 200}};
        setitimer(ITIMER_REAL, &every, nullptr);
        zelm_send_send_msg(handle, ZELM_DONE, "alarm", 0);
    } else if (cmd.rfind("stream ", 0) == 0) {
        int n = 0, size = 0;
        std::sscanf(cmd.c_str(), "stream %d %d", &n, &size);
        std::string record(static_cast<size_t>(size), 'r');
        int ok = zelm_send_send_msg(handle, ZELM_BEGIN, "b", 0);
        for (int i = 0; ok && i < n; ++i) {
            if (size > 0) record[0] = static_cast<char>('a' + i % 26);
            ok = zelm_send_send_msg(handle, ZELM_DATA, record.data(), size);
        }
        if (ok) ok = zelm_send_send_msg(handle, ZELM_END, "fin", 0);
        std::fprintf(stderr, "stream ok=%d err=%d\n", ok, ZelmErrorNo);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string scenario = argc > 1 ? argv[1] : "serve";
    if (!zelm_init(&argc, argv, &g_parent)) {
        std::fprintf(stderr, "init failed %d\n", ZelmErrorNo);
        return 2;
    }
    zelm_set_callback(on_message);
    ZelmEntry& parent = ZelmMessage[g_parent];
    if (scenario == "serve") {
        VLnvtMainLoop();
    } else if (scenario == "wait_ack") {
        int ok = zelm_send_send_msg(g_parent, ZELM_CMD, "go", 0);
        std::fprintf(stderr, "result=%d err=%d\n", ok, ZelmErrorNo);
        // What was queued meanwhile is dispatched now, in arrival order.
        while (zelm_queue_has_msg())
            zelm_recv_read_and_parse_message(0);
        std::fprintf(stderr, "drained\n");
        return 0;
    } else if (scenario == "send_until_closed") {
        // DATA to the parent until a send fails, then once more.
        std::string record(4096, 'd');
        int sent = 0;
        while (zelm_send_msg(g_parent, ZELM_DATA, record.c_str(), 0))
            ++sent;
        std::fprintf(stderr, "stopped err=%d\n", ZelmErrorNo);
        int again = zelm_send_msg(g_parent, ZELM_DATA, record.c_str(), 0);
        std::fprintf(stderr, "again=%d err=%d\n", again, ZelmErrorNo);
        return 0;
    } else if (scenario == "compute") {
        zelm_send_packet(parent.address, parent.fromAddress, ZELM_DATA, "ready", 0);
        volatile unsigned long spin = 0;
        while (!g_intr_seen)
            spin = spin + 1;
        zelm_send_packet(parent.address, parent.fromAddress, ZELM_DATA, "resumed", 0);
        std::fprintf(stderr, "resumed\n");
        return 0;
    } else if (scenario == "send_big") {
        std::string body(70000, 'x');
        for (int i = 0; i < 40; ++i) {
            body[0] = static_cast<char>('A' + i % 26);
            if (!zelm_send_packet(parent.address, parent.fromAddress, ZELM_DATA, body.data(),
                                  static_cast<int>(body.size())))
                return 3;
        }
        std::fprintf(stderr, "sent all\n");
        // Reads on until the INTR has been handled (on either thread, maybe
        // while this one waits for its next packet) and the parent's "bye"
        // has come.
        while (!g_intr_seen || !g_bye)
            zelm_recv_read_and_parse_message(0);
        return 0;
    } else if (scenario == "read_stream") {
        while (parent.recvState != STREAM_DATA)
            if (!zelm_recv_read_and_parse_message(0)) return 3;
        char buf[64];
        for (;;) {
            int category = 0, length = -1;
            int ok = zelm_recv_read_data(g_parent, &category, buf, 8, &length);
            if (!ok) {
                std::fprintf(stderr, "too long err=%d %s\n", ZelmErrorNo,
                             zelm_get_error_message(ZelmErrorNo));
                if (ZelmErrorNo != ZELM_E_TOO_LONG) return 4;
                ok = zelm_recv_read_data(g_parent, &category, buf, sizeof buf, &length);
                if (!ok) return 5;
            }
            std::fprintf(stderr, "rec %d %d %.*s\n", category, length, length, buf);
            if (category == ZELM_END) return 0;
        }
    } else if (scenario == "later_wait") {
        int ok = zelm_send_send_msg(g_parent, ZELM_CMD, "go", 0);
        int b = zelmP_find_entry_exact("2@b", 0);
        int category = 0, length = 0;
        char text[256] = {};
        ok = ok && b >= 0 &&
             zelm_wait_n(b, &category, text, static_cast<int>(sizeof text), &length, 0, 1);
        std::fprintf(stderr, "waited ok=%d %d %s\n", ok, category, text);
        return 0;
    } else if (scenario == "two_streams") {
        int b = zelmP_find_entry_exact("2@b", 0);
        if (b < 0) return 3;
        struct Step {
            int handle, category;
            const char* text;
        } steps[] = {
            {g_parent, ZELM_BEGIN, "to-a"}, {b, ZELM_BEGIN, "to-b"},
            {g_parent, ZELM_DATA, "a1"},    {b, ZELM_DATA, "b1"},
            {b, ZELM_DATA, "b2"},           {g_parent, ZELM_DATA, "a2"},
            {b, ZELM_DATA, "b3"},           {g_parent, ZELM_END, "a-end"},
            {b, ZELM_END, "b-end"},
        };
        for (const Step& st : steps)
            if (!zelm_send_send_msg(st.handle, st.category, st.text, 0)) return 4;
        std::fprintf(stderr, "streams sent\n");
        return 0;
    } else if (scenario == "multi") {
        zelm_init_multiple_intr_handler();
        for (int i = 0;; ++i) {
            char tick[32];
            std::snprintf(tick, sizeof tick, "tick %d", i);
            zelm_send_packet(parent.address, parent.fromAddress, ZELM_DATA, tick, 0);
            if (!zelm_recv_read_and_parse_message(0) && ZelmErrorNo == ZELM_E_DAEMON_GONE) return 0;
        }
    }
    return 0;
}
