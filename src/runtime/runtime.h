// What the runtime (standard I/O set-up, input thread, raw channel I/O)
// offers to messaging and to start-up. Internal; the C interface is in
// zelm.h.
#pragma once

namespace zelm::runtime {

// The library's private descriptors for the daemon channel (-1 when none).
int channel_in_fd();
int channel_out_fd();

// Where the packet reader reads: the input pipe, or the daemon channel
// itself on the thread that handles KILL or INTR for the held main thread.
int reader_fd();
// True when reader_fd() is the input pipe (then each packet taken lowers
// the pending count).
bool reading_input_pipe();

bool ipc_debug();
bool dro_debug();
bool stdio_ready();
// The console-line body leaves debug console mode when its source goes.
void clear_dro_debug();

// Reads exactly `count` bytes from the daemon channel through the raw
// reader; false at end of channel or on failure.
bool read_channel_exact(char* buf, unsigned count);

} // namespace zelm::runtime
