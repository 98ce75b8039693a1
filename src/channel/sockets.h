// TCP connections to a daemon's port, for process queries and attaching:
// create, size, connect by host name, close, and the port a daemon listens
// on. Failures set ZelmErrorNo (59 no socket, 60 unknown host, 61 refused).
#pragma once

namespace zelm::channel {

// The size both socket buffers are set to.
inline constexpr int kSocketBufferBytes = 8192;
// The port when neither the environment nor the services database names one.
inline constexpr int kDefaultDaemonPort = 1537;

// 1 with the descriptor in *fd, or 0 (error 59).
int sock_create(int* fd);
// 1 when both buffers are set to kSocketBufferBytes (no error number).
int sock_set_buf(int fd);
// 1 when both buffer sizes can be read.
int sock_get_buf(int fd);
int sock_close(int fd);
// Connects to `host` (a name or dotted address) at `port` (host order):
// 1, or 0 with error 60 (no such host) or 61 (the connect failed).
int sock_connect(int fd, const char* host, int port);
// "VLDAEMON_SOCKET", else the services entry "vldaemon", else 1537; -1
// when the port found is below 1.
int sock_daemon_port();

} // namespace zelm::channel
