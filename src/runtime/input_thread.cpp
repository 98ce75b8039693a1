// The input thread: the only reader of the daemon channel. It frames each
// packet, handles KILL and INTR itself while the main thread is held,
// drops PING, and forwards every other packet unchanged into the input pipe
// that the main thread's packet reader reads.
//
// Holding the main thread (see platform.h): hold_main() parks the main
// thread at a point where it owns no half-built packet, no half-changed
// table and no lock other than the send lock, which this thread may take on
// its behalf. While the main thread is held this thread reads further
// packets straight from the channel, so a wait inside the handling (the
// exit notice of KILL) is answered.
//
// End of the channel: a read that fails or finds the end, at a packet
// boundary or inside one, never forwards the partial packet. The reader is
// told with SRVR_ERR from "dro", exactly as when the daemon reports its own
// failure, so every wait ends with ZELM_E_DAEMON_GONE; then the input pipe
// is closed and the thread ends, so nothing spins on a dead channel.
//
// Broken framing: six length characters that are not digits leave no way
// to find the packet's end, so the bytes already there are dropped; a
// length over the limit is skipped by its count. Both are reported.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/state.h"
#include "messaging/messaging.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "wire/category.h"
#include "wire/packet.h"

namespace platform = zelm::platform;
namespace wire = zelm::wire;
using zelm::core::lib;
using zelm::runtime::ipc_debug;

extern "C" {
ZELM_API int stdin_msgCount = 0;
}

namespace {

// Room for a whole packet of the largest size, so that forwarding one never
// waits for the reader to drain the pipe half-way (a pipe of 32 KiB cost
// streams of large records more than half their throughput). Where the
// system allows less, the pipe keeps its default size and works the same.
constexpr size_t kInputPipeSize = 1 << 20;
constexpr size_t kHeaderScratch = 32768;
constexpr size_t kConsoleLine = 1000000;

struct Input {
    platform::UniqueFd pipe_read;
    platform::UniqueFd pipe_write;
    bool started = false;
    std::mutex count_lock;
    int pending = 0;
    int pending_mirror = 0;
};
Input& input() {
    static Input* in = [] {
        alignas(Input) static unsigned char storage[sizeof(Input)];
        return ::new (storage) Input();
    }();
    return *in;
}

thread_local bool t_input_thread = false;

void trace(const char* format, int n, const char* text) {
    if (!ipc_debug()) return;
    std::fprintf(stderr, format, n, text);
    std::fflush(stderr);
}

void trace_text(const char* format, const char* text) {
    if (!ipc_debug()) return;
    std::fprintf(stderr, format, text);
    std::fflush(stderr);
}

void count_pending() {
    zelm_stdinMsgCount(1);
}

// Writes a packet into the input pipe in pieces; the pipe holds a whole
// packet, so the writer only waits when the reader is packets behind.
void forward(const char* bytes, size_t size) {
    int fd = input().pipe_write.get();
    size_t done = 0;
    bool counted = false;
    while (done < size) {
        size_t piece = std::min(size - done, zelm::messaging::kPipePiece);
        long n = platform::write_some(fd, bytes + done, piece);
        if (n <= 0) return;
        if (!counted) {
            count_pending();
            counted = true;
        }
        done += static_cast<size_t>(n);
    }
}

// The channel is gone: tell the reader as the daemon would, then close the
// pipe so that every later read finds its end at once.
void channel_ended() {
    if (ZelmWinAddInput) return; // the source is being changed on purpose
    std::string packet;
    wire::append_packet(packet, lib().own_address, "dro", "SRVR_ERR", {});
    forward(packet.data(), packet.size());
    input().pipe_write.reset();
}

void drop_available() {
    char scrap[4096];
    int fd = zelm::runtime::channel_in_fd();
    while (platform::wait_readable(fd, 0) == 1 &&
           platform::read_some(fd, scrap, sizeof scrap) > 0) {
    }
}

bool skip_bytes(long count) {
    char scrap[4096];
    while (count > 0) {
        unsigned want = static_cast<unsigned>(std::min<long>(count, sizeof scrap));
        if (!zelm::runtime::read_channel_exact(scrap, want)) return false;
        count -= want;
    }
    return true;
}

void report_failure(int ok) {
    if (!ok && ZelmErrorNo)
        std::fprintf(stderr,
                     "@@@ zelm_rad_thread_stdin(2): INTR processing failed: ZelmErrorNo=%d\n",
                     ZelmErrorNo),
            std::fflush(stderr);
}

// How an INTR from `source` is delivered.
enum class IntrDelivery { now, now_keeping_record, in_order };

// An INTR from the peer that zelm_wait waits on goes into the input pipe
// like any message, so that the wait takes it in its order: handled here, it
// would overwrite what the wait is about to look at (a DONE, say). From the
// peer of any other wait (an acknowledgement, a status question), or with
// the peer's interrupts handled at once, it is handled here, and the entry
// keeps the record that the wait looks at.
IntrDelivery intr_delivery(std::string_view source) {
    int waited_on = zelm::messaging::outband_channel();
    if (waited_on < 0 || !zelm::core::valid_handle(waited_on)) return IntrDelivery::now;
    const ZelmEntry& e = ZelmMessage[waited_on];
    if (e.entryState == ENTRY_FREE || !e.address || source != e.address) return IntrDelivery::now;
    return e.fWaiting && !e.fImmediateIntrKill ? IntrDelivery::in_order
                                               : IntrDelivery::now_keeping_record;
}

// KILL and INTR, handled here while the main thread is held; an INTR for
// zelm_wait is passed on to it instead.
void handle_urgent(char* packet, long length, int code, std::string_view source) {
    bool held_before = platform::main_is_held();
    platform::hold_main();
    // Decided while the main thread is held, so the wait cannot change under
    // the decision.
    IntrDelivery delivery = code == ZELM_INTR ? intr_delivery(source) : IntrDelivery::now;
    if (delivery == IntrDelivery::in_order) {
        if (!held_before) platform::release_main();
        forward(packet, wire::kLengthDigits + static_cast<size_t>(length));
        return;
    }
    int waited_on = zelm::messaging::outband_channel();
    ZelmEntry kept{};
    if (delivery == IntrDelivery::now_keeping_record) kept = ZelmMessage[waited_on];
    trace_text("@@@ <<< stdin <--- [%s]\n", packet);
    int saved_error = ZelmErrorNo;
    char *dest, *src, *body;
    int category, body_len;
    int ok = zelm_recv_parse_message(packet + wire::kLengthDigits, static_cast<int>(length), &dest,
                                     &src, &category, &body, &body_len);
    report_failure(ok);
    if (ok) report_failure(zelm_parse_message(src, dest, body, category, body_len));
    if (code == ZELM_KILL) deinit_stdio();
    if (delivery == IntrDelivery::now_keeping_record) {
        // The callbacks have seen the INTR; the wait goes on as it was.
        ZelmEntry& e = ZelmMessage[waited_on];
        e.lastCategory = kept.lastCategory;
        e.lastTextLen = kept.lastTextLen;
    }
    // The held thread finds its own error number as it left it.
    ZelmErrorNo = saved_error;
    if (MultipleIntr == 0) platform::release_main();
}

void packet_body() {
    std::vector<char> packet;
    for (;;) {
        if (ipc_debug()) std::fprintf(stderr, "@@@ ReadFile(1)...\n"), std::fflush(stderr);
        char digits[wire::kLengthDigits];
        if (!zelm::runtime::read_channel_exact(digits, sizeof digits)) return channel_ended();
        long length = wire::parse_length(std::string_view(digits, sizeof digits));
        if (length < 0) {
            // The framing is lost: drop what came with the broken packet
            // first, then report, so that what a peer sends after seeing the
            // report is read as a packet again.
            drop_available();
            std::fprintf(stderr, "@@@ zelm_rad_thread(2): bad packet length received : [%.6s]\n",
                         digits);
            std::fflush(stderr);
            continue;
        }
        if (wire::kLengthDigits + static_cast<size_t>(length) >= wire::kPacketLimit) {
            std::fprintf(stderr, "@@@ zelm_rad_thread(2): packet too long : length=%06ld\n",
                         length);
            std::fflush(stderr);
            if (!skip_bytes(length)) return channel_ended();
            continue;
        }
        packet.resize(static_cast<size_t>(length) + 256);
        std::memcpy(packet.data(), digits, sizeof digits);
        if (ipc_debug()) std::fprintf(stderr, "@@@ ReadFile(2)...\n"), std::fflush(stderr);
        char* text = packet.data() + wire::kLengthDigits;
        if (!zelm::runtime::read_channel_exact(text, static_cast<unsigned>(length)))
            return channel_ended();
        text[length] = '\0';

        // The header words are looked for in the first kHeaderScratch bytes,
        // split in place: copying them out first would copy whole packets.
        size_t head = std::min(static_cast<size_t>(length), kHeaderScratch);
        wire::PacketView view;
        if (!wire::split_packet(std::string_view(text, head), view)) {
            std::fprintf(stderr,
                         "@@@ zelm_rad_thread(2): bad packet received : length=%06ld buffer=%s\n",
                         length, text);
            std::fflush(stderr);
            continue;
        }
        trace("@@@ + inComing[%d]=%s\n", stdin_msgCount, packet.data());
        int code = wire::category_code(view.category).value_or(0);
        if (code == ZELM_KILL || code == ZELM_INTR) {
            handle_urgent(packet.data(), length, code, view.src);
        } else if (code == ZELM_PING) {
            trace_text("@@@ <<< stdin <--- [%s]\n", packet.data());
        } else if (code == ZELM_STATUS && MultipleIntr) {
            // dropped while interrupts are held
        } else {
            trace("@@@ + WriteFile[%d]=%s\n", stdin_msgCount, packet.data());
            forward(packet.data(), wire::kLengthDigits + static_cast<size_t>(length));
        }
        ++stdin_msgCount;
        if (code == ZELM_DACK) {
            lib().no_chan_event.wait();
            lib().no_chan_event.reset();
            return;
        }
    }
}

// Lines typed on the console, forwarded whole (debug console mode).
void console_line_body() {
    std::vector<char> line(kConsoleLine);
    size_t n = 0;
    int fd = zelm::runtime::channel_in_fd();
    for (;;) {
        unsigned got = 0;
        if (!read_file_win(fd, line.data() + n, 1, &got) || got != 1) {
            std::fprintf(stderr, "@@@ ReadFile() failed\n");
            std::fflush(stderr);
            // The end of the console ends the body too: reading on would spin.
            if (ZelmWinAddInput || got == 0) {
                if (ZelmWinAddInput) zelm::runtime::clear_dro_debug();
                return;
            }
            n = 0;
            continue;
        }
        char c = line[n++];
        if (c != '\n') {
            if (n == line.size() - 1) n = 0; // an endless line is dropped
            continue;
        }
        line[n] = '\0';
        if (n == 2 && line[0] == '\r') {
            n = 0;
            continue;
        }
        trace("@@@ + inComing[%d]=%s\n", stdin_msgCount, line.data());
        trace("@@@ + WriteFile[%d]=%s\n", stdin_msgCount, line.data());
        if (platform::write_all(input().pipe_write.get(), line.data(), n)) count_pending();
        ++stdin_msgCount;
        n = 0;
    }
}

void input_thread(void*) {
    zelm_rad_thread(nullptr);
}

} // namespace

namespace zelm::runtime {

int reader_fd() {
    return input().pipe_read.get();
}
bool reading_input_pipe() {
    return !t_input_thread;
}

} // namespace zelm::runtime

extern "C" {

ZELM_API void zelm_rad_thread(void*) {
    t_input_thread = true;
    for (;;) {
        ZelmWinAddInput = 0;
        if (zelm::runtime::dro_debug())
            console_line_body();
        else if (ZelmChanType == CHAN_NONE)
            read_file_none_win();
        else
            packet_body();
        if (!ZelmWinAddInput) return;
    }
}

ZELM_API int startStdinThread2(void) {
    Input& in = input();
    if (in.started) return 1;
    if (!platform::make_pipe(in.pipe_read, in.pipe_write, kInputPipeSize)) {
        std::fprintf(
            stderr, "zelm_rad_thread(): unable to create pipe for stdin processing, aborting...\n");
        std::fflush(stderr);
        return 0;
    }
    if (!platform::install_main_hold()) {
        std::fprintf(stderr, "startStdinThread2: DuplicateHandle() failed for INTR, aborting...\n");
        std::fflush(stderr);
        return 0;
    }
    // The socket is used through the library's private copy.
    if (ZelmChanType == CHAN_SOCKET && zelm::runtime::channel_in_fd() >= 0)
        lib().sock_fd = zelm::runtime::channel_in_fd();
    if (!platform::start_thread(input_thread, nullptr)) {
        std::fprintf(stderr, "startStdinThread2: _beginthread() failed, aborting...\n");
        std::fflush(stderr);
        return 0;
    }
    in.started = true;
    return 1;
}

ZELM_API int zelm_stdinMsgCount(int delta) {
    Input& in = input();
    std::lock_guard lock(in.count_lock);
    in.pending += delta;
    in.pending_mirror = in.pending;
    return in.pending;
}

ZELM_API int zelm_add_sock_input(int, int previous) {
    ZelmWinAddInput = 1;
    if (previous == CHAN_NONE) lib().no_chan_event.set();
    if (previous == CHAN_CONSOLE) {
        // A pending terminal read ends when the descriptor goes.
        platform::close_fd(zelm::runtime::channel_in_fd());
        platform::close_fd(zelm::runtime::channel_out_fd());
    }
    return 1;
}

ZELM_API int zelm_remove_input(void) {
    ZelmWinAddInput = 1;
    ZelmChanType = CHAN_NONE;
    lib().no_chan_event.set();
    return 1;
}

ZELM_API int zelm_init_multiple_intr_handler(void) {
    MultipleIntr = 1;
    return 1;
}

ZELM_API int zelm_deinit_multiple_intr_handler(void) {
    MultipleIntr = 0;
    return 1;
}

ZELM_API int zelm_queueMsgCount(int) {
    return 0;
}
ZELM_API int zelm_post_stdin_msg(void) {
    return 1;
}
ZELM_API int zelm_remove_stdin_msg(void) {
    return 1;
}

} // extern "C"
