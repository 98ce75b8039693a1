// The library's state: the process's identity, the channel's descriptors
// and switches, the status it reports, the line buffer and the last signal
// text, with the exported globals (globals.cpp) beside it. Internal; the C
// interface is in zelm.h.
//
// Which thread may touch what:
//  - The application's thread (the one that called zelm_init) touches all
//    of it while it holds the library lock (library_lock.h), which every
//    exported call takes; it gives the lock up only while it blocks or runs
//    one of the application's callbacks.
//  - The input thread touches it only under the library lock too, while it
//    handles KILL or INTR; outside of that it owns the channel framer and
//    pushes into the inbox (messaging/inbox.h), and reads without the lock
//    only what start-up fixed before it started (the channel's descriptors
//    and switches, own_address) and the words it reads through atomic_ref
//    (ZelmChanType, ZelmWinAddInput, MultipleIntr).
//  - The stderr thread takes no library lock: it sends its lines with
//    send_raw (messaging/messaging.h), which holds only the wire lock.
//  - wire_lock and no_chan_event are thread-safe by themselves.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

struct Library {
    char process_name[256] = {};
    char host_name[256] = {};
    char pid_string[32] = {};
    char own_address[256] = {}; // "pid@host": source of everything we send
    int initialized = 0;
    int parent_handle = -1;
    int sockets_started = 0;
    int sock_fd = -1;   // from "-dro_sockfd"
    int table_size = 0; // 0 while unset: zelm_num_chan(-1) reports 40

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
