// The daemon channel as the layers above see it: the library's private
// descriptors and debug switches that standard I/O set-up chose
// (runtime/stdio.cpp), and the raw reads and writes by channel type.
// Internal; the raw calls are exported as read_file_* and write_file_*.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace zelm::channel {

// The library's private descriptors for the daemon channel (-1 when none).
int in_fd();
int out_fd();
bool ipc_debug(); // packet trace on standard error
// The channel type and the daemon socket as every thread may read them:
// attaching and detaching change both while the input thread runs.
int channel_type();
int socket_fd();
void set_socket_fd(int fd);
bool dro_debug(); // debug console mode

// Reads what the channel has, at least one byte: the count, 0 at its end,
// -1 on failure.
long read_channel_some(char* buf, size_t count);
// Reads exactly `count` bytes; false at end of channel or on failure.
bool read_channel_exact(char* buf, unsigned count);

// Waits until the channel changes (no channel: CHAN_NONE).
int wait_for_channel();
// By ZelmChanType: the socket of "-dro_sockfd", a pipe, the console.
int read_channel(int handle, void* buffer, unsigned count, unsigned* outCount);
int write_channel(int handle, const void* buffer, unsigned count, unsigned* outCount);
// As write_channel, gathering the bytes from `count` buffers; the count
// written in `written`.
int write_channel_v(int handle, const platform::WritePart* parts, int count, size_t* written);
// The pipe channel's own read end of its output (output_reader.cpp): held
// from the set-up of the channel, so that its writes need no SIGPIPE guard,
// and given up when the channel's input ends. write_pipe_v writes to a pipe,
// without the guard when `fd` is the output whose reader is held.
void hold_output_reader(int write_fd);
void release_output_reader();
long write_pipe_v(int fd, const platform::WritePart* parts, int count);
// On a socket that talks to a daemon directly.
int read_socket(int socket, void* buffer, unsigned count, unsigned* outCount);
int write_socket(int socket, const void* buffer, unsigned count, unsigned* outCount);

} // namespace zelm::channel
