// What the runtime (standard I/O set-up, input thread, raw channel I/O)
// offers to messaging and to start-up. Internal; the C interface is in
// zelm.h.
#pragma once

namespace zelm::runtime {

// The library's private descriptors for the daemon channel (-1 when none).
int channel_in_fd();
int channel_out_fd();

bool ipc_debug();
bool dro_debug();
bool stdio_ready();
// The console-line body leaves debug console mode when its source goes.
void clear_dro_debug();

// Reads exactly `count` bytes from the daemon channel through the raw
// reader; false at end of channel or on failure.
bool read_channel_exact(char* buf, unsigned count);

} // namespace zelm::runtime
