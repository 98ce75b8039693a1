// Library-wide state shared by every subsystem: the process's identity, the
// channel, the locks, the status it reports and the line buffer. The
// exported globals live in state.cpp beside it; this header is internal.
//
// One instance per process, guarded by the library lock (library_lock.h)
// but for the fields that say otherwise: whoever runs library code holds
// it, the application's thread or the input thread handling KILL or INTR.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/platform.h"
#include "zelm.h"

namespace zelm::core {

inline constexpr int kStatusTextSize = 5800;
inline constexpr size_t kLineBufferStart = 1025;
inline constexpr size_t kLineBufferGrowth = 1024;

struct LineBuffer {
    char* data = nullptr; // malloc'd; grown with kbl_realloc
    size_t capacity = 0;
    size_t length = 0;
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

    int status_code = ZELM_STATUS_IDLE;
    char status_text[kStatusTextSize] = {};

    LineBuffer line;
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

// One packet to the daemon from the process's own address.
int send_to_daemon(int category, std::string_view text);

// Sets ZelmErrorNo; returns 0 so failures read `return fail(ZELM_E_...)`.
int fail(int code);

} // namespace zelm::core
