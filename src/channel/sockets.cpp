// TCP connections to a daemon's port (see sockets.h).
#include "channel/sockets.h"

#include <cstdlib>
#include <vector>

#include "platform/platform.h"
#include "state/state.h"
#include "support/kbl.h"

namespace platform = zelm::platform;
using zelm::state::fail;

namespace {

// "VLDAEMON_SOCKET" from the family's environment, expanded; false when the
// environment does not name it.
bool port_from_environment(int& port) {
    if (!gui_env_init()) return false;
    char value[256], expanded[256];
    bool named = gui_env_get_vl("VLDAEMON_SOCKET", value, sizeof value) == 0 &&
                 gui_env_expand_str(value, expanded, sizeof expanded) == 0;
    gui_env_deinit(0);
    if (named) port = std::atoi(expanded);
    return named;
}

} // namespace

namespace zelm::channel {

int sock_create(int* fd) {
    int s = platform::tcp_socket();
    if (s < 0) return fail(ZELM_E_SOCKET);
    *fd = s;
    return 1;
}

int sock_set_buf(int fd) {
    return platform::set_socket_buffers(fd, kSocketBufferBytes) ? 1 : 0;
}

int sock_get_buf(int fd) {
    int send_bytes, receive_bytes;
    return platform::get_socket_buffers(fd, send_bytes, receive_bytes) ? 1 : 0;
}

int sock_close(int fd) {
    platform::close_fd(fd);
    return 1;
}

int sock_connect(int fd, const char* host, int port) {
    std::vector<unsigned> addresses;
    if (!platform::resolve_ipv4(host, addresses)) return fail(ZELM_E_HOST);
    // Of several addresses the last one is used.
    if (!platform::connect_ipv4(fd, addresses.back(), port)) return fail(ZELM_E_CONNECT);
    return 1;
}

int sock_daemon_port() {
    int port;
    if (!port_from_environment(port)) {
        port = platform::service_port("vldaemon");
        if (port < 0) port = kDefaultDaemonPort;
    }
    return port < 1 ? -1 : port;
}

} // namespace zelm::channel
