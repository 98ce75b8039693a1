// The library's state, owned here in one place: the process's identity, the
// channel's descriptors and switches, the status it reports, the line
// buffer, the last signal text, messaging's queue, packed records, received
// stream, request table and callback, and the application layer's
// switches; the exported globals (globals.cpp) beside it. The layers keep
// the logic and reach their part through lib(). The few statics that stay
// beside their logic are listed below. Internal; the C interface is in
// zelm.h.
//
// Which thread may touch what:
//  - The application's thread (the one that called zelm_init) touches all
//    of it while it holds the library lock (library_lock.h), which every
//    exported call takes; it gives the lock up only while it blocks or runs
//    one of the application's callbacks.
//  - The input thread touches it only under the library lock too, while it
//    handles KILL or INTR. Outside of that it owns the channel framer and
//    its own flags (runtime/input_thread.cpp), pushes into the inbox
//    (messaging/inbox.h, thread-safe by itself), and reads without the lock
//    only what start-up fixed before it started (stdio, own_address), the
//    queue's atomic channel, and the words it reads through atomic_ref
//    (ZelmChanType, ZelmWinAddInput, MultipleIntr).
//  - The stderr thread takes no library lock: it sends its lines with
//    send_raw (messaging/messaging.h), which holds only the wire lock, and
//    reads stdio.stderr_read_fd.
//  - wire_lock and no_chan_event are thread-safe by themselves.
//
// What stays beside its logic instead, with its threads. The library_state
// test (tests/c/check_state.cmake) fails on a mutable static or thread_local
// of src/ that is in neither place; "f()" stands for the statics inside f.
//
// Per thread (thread_local); no other thread touches them:
//   platform/posix_process.cpp: t_last_error, the last failure's reason
//   messaging/sender.cpp: g_send_buffer and send_raw()'s packet, as the
//     stderr thread sends too
//   messaging/reader.cpp: t_buffers, t_depth, a packet buffer per nesting
//   messaging/stream_buffer.cpp: t_lent, the packet its reader lent
//   messaging/inbox.cpp: t_direct_source
// Set at start-up before the threads that read them exist, then only read:
//   platform/posix_fd.cpp: g_table, the system calls (tests replace them)
//   messaging/application_hooks.cpp: g_hooks, set while the library loads
//   api/*.cpp: application_hooks_installed (api/hooks.h), which sets them
//   messaging/inbox.cpp: g_waiting_reader, set when the input thread starts
//   state/library_lock.cpp: g_watch_resumer, likewise
//   app/init.cpp: g_stdin_buffer, g_stdout_buffer, stdio's buffers
//     (setvbuf); the C library's stream locks guard them
// Thread-safe by themselves and never destroyed, as threads use them while
// the process runs its exit handlers:
//   state/library_lock.cpp: library_lock()
//   channel/output_reader.cpp: output_reader()
//   messaging/inbox.cpp: inbox()
//   messaging/peer_ends.cpp: peer_ends() (under its mutex): ends of peers
//     that the input thread heard of, for the application's next send
//   runtime/stdio.cpp: exit_events()
//   runtime/input_thread.cpp: wakeup(), watch(), role() (under its mutex)
// Atomics:
//   runtime/input_thread.cpp: g_started, g_generation, g_typed_input,
//     g_typed_fd, g_parked, g_resume_owed, g_bytes_left, g_holding_for_intr:
//     the hand-overs between the application's thread and the input thread,
//     described where they are
//   support/kbl.cpp: g_mem_handler, g_mem_threshold, for any thread that
//     allocates
//   messaging/sender.cpp: g_trace_counter, for any thread that sends
// Under the library lock:
//   support/kbl.cpp: g_astr_environment (the astr_ calls; the library makes
//     none)
//   app/timers.cpp: g_start, g_last, g_cpu_start, g_cpu_last
//   files/streams.cpp: table(), the buffered remote streams
//   files/read_ahead.cpp: pipeline(), the reads in flight of each
//   clients/graphics.cpp: graphics()
//   clients/status.cpp: status()
//   clients/nwa.cpp: nwa()
//   clients/display.cpp: display()
//   clients/launchers.cpp: instrument(), dftool()
// Never written:
//   messaging/process_list.cpp: answer_text()'s empty answer
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "zelm.h"

namespace zelm::state {

inline constexpr int kStatusTextSize = 5800;
inline constexpr size_t kLineBufferStart = 1025;
inline constexpr size_t kLineBufferGrowth = 1024;
// Bodies of KILL, INTR and SRVR_ERR (with their NUL); a body of this size or
// more is not recorded.
inline constexpr int kSignalBufferSize = 1024;

struct LineBuffer {
    char* data = nullptr; // malloc'd; grown with kbl_realloc
    size_t capacity = 0;
    size_t length = 0;
};

// The daemon channel as standard I/O set-up left it (runtime/stdio.cpp):
// written before the input and stderr threads start, read by all threads.
struct StdioState {
    int in_fd = -1; // the library's private descriptors for the channel
    int out_fd = -1;
    int console = 0;
    int dro_debug = 0; // debug console mode: typed lines instead of packets
    int ipc_debug = 0; // packet trace on standard error
    int ready = 0;
    int wait_period = 0;
    int stderr_rerouted = 0;
    int stderr_read_fd = -1; // read by the stderr thread only
    char base_name[64] = {};
};

// A message kept in the queue (messaging/queue.cpp) while the application
// waits on another peer; its texts are owned strings.
struct QueuedMessage {
    std::string source;
    std::string destination;
    std::string body; // length bytes; c_str() adds the NUL
    int category = 0;
    int length = 0;
    int processed = 0;
};

struct MessageQueue {
    std::list<QueuedMessage> nodes;
    QueuedMessage taken; // the message taken last
    // The peer the application's thread waits on (the out-of-band channel),
    // or -1; read by the input thread without the lock.
    std::atomic<int> channel{-1};
    int* set = nullptr; // malloc'd wait categories
    // Entries whose blocking start waits for the daemon's ACCEPT or REJECT,
    // in the order the requests went: the daemon answers in that order, and
    // several entries may hold the address "dro" meanwhile.
    std::deque<int> starts_awaiting_answer;
};

// DATA records of the stream being sent, waiting for their packet
// (messaging/sender.cpp).
struct PackedRecords {
    std::vector<char> buf; // size() is the capacity
    size_t used = 0;       // header room + records
    std::string dest;
    bool pending() const { return used != 0 && !dest.empty(); }
};

// The stream being received, ZelmInStreamData (messaging/stream_buffer.cpp).
struct ReceivedStream {
    std::string source;
    std::vector<char> buffer; // size() is the capacity
    int unread = 0;
    int offset = 0;
    char* end_text = nullptr; // malloc'd, as the application may keep it
};

// The daemon request table (messaging/daemon_requests.h): 30 remote-file
// slots and the reply slot.
inline constexpr int kFileSlots = 30;
inline constexpr int kReplySlot = 30;
inline constexpr int kSlotCount = 31;

enum SlotState { kSlotFree = 0, kSlotOpen = 1, kSlotWaiting = 2 };

// Which of the daemon's answers a waiting slot takes (daemon_requests.h).
enum class SlotAnswer { none, file, process_list, attach, detach, command };

struct RequestSlot {
    int state = kSlotFree;
    char* path = nullptr; // owned
    int file_id = -1;
    int mode = 0; // 1 READ, 2 WRITE, 3 APPEND
    int type = 0; // 1 TEXT, 2 BINARY
    int reply_category = 0;
    char* reply_body = nullptr; // owned, NUL-terminated; null for an empty answer
    int reply_length = 0;
    int send_state = STREAM_CLOSED;
    int recv_state = STREAM_CLOSED;
    SlotAnswer expects = SlotAnswer::none; // while waiting
    unsigned long wait_order = 0;          // when the wait began: oldest first
};

enum class TraceSwitch { undecided, off, on };

struct Library {
    char process_name[256] = {};
    char host_name[256] = {};
    char pid_string[32] = {};
    char own_address[256] = {}; // "pid@host": source of everything we send
    // "-dro_parentid" as start-up found it: who may end this process (with
    // the daemon). Fixed before the input thread starts, which reads it.
    char parent_address[256] = {};
    int initialized = 0;
    int parent_handle = -1;
    int sockets_started = 0;
    int sock_fd = -1;   // from "-dro_sockfd"
    int table_size = 0; // 0 while unset: zelm_num_chan(-1) reports 40

    // Set once own_address is final: the stderr thread, started before it,
    // sends its first line only then.
    platform::Event identity_set;
    // The thread that called zelm_init: the one that reads messages.
    std::thread::id init_thread;
    // Held around the writing of one whole packet, so that packets of
    // several threads (the stderr thread's, a KILL's exit notice) never
    // interleave on the channel. Nothing else is done under it.
    std::mutex wire_lock;
    // Wakes the input side when the channel changes; reads wait on it while
    // there is no channel.
    platform::Event no_chan_event;

    StdioState stdio;

    int status_code = ZELM_STATUS_IDLE;
    char status_text[kStatusTextSize] = {};

    LineBuffer line;
    // The text of the last KILL, INTR or SRVR_ERR.
    char signal_text[kSignalBufferSize] = {};
    // Debug console mode (-dro_debug): only its switch exists so far.
    int debug_console = 0;

    // Messaging's part.
    MessageQueue queue;
    PackedRecords packed;
    ReceivedStream in_stream;
    RequestSlot requests[kSlotCount];
    unsigned long request_order = 0; // the last wait_order handed out
    ZelmCallback global_callback = nullptr;
    // The entry whose message the application's thread is handing to a
    // callback (-1: none). Set and cleared under the lock, while the
    // callback itself runs without it: an INTR handled meanwhile must not
    // change the record that callback reads.
    int callback_entry = -1;
    // Some entry has been disabled (zelm_disable_program) since the start:
    // until then no send or read looks through the table for one.
    bool some_disabled = false;

    // The application layer's part.
    TraceSwitch trace = TraceSwitch::undecided; // OKT_TRACE, read once
    int serial_protocol = 0;                    // for handles outside the table
    char memory_message[512] = {};              // the low-memory check's last text
    int handler_trace = 0;                      // count in the main loop's trace
};

Library& lib();

// The number of table entries in use (40 to 256).
int table_size();

// True for a handle inside the used part of the table.
inline bool valid_handle(int handle) {
    return handle >= 0 && handle < table_size();
}

// True on the thread that called zelm_init (and before it is called).
bool on_init_thread();

// Sets ZelmErrorNo; returns 0 so failures read `return fail(ZELM_E_...)`.
int fail(int code);

// Debug console mode: set at start-up; it never takes over a start or a
// status question yet.
int debug_init(int on);
int debug_on();

} // namespace zelm::state
