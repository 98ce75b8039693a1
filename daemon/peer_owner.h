// Who owns the other end of a TCP connection that comes from this host.
//
// The daemon's port serves a local connection only for its own user or
// root, so it must know which user holds the connecting socket. The kernel
// tells: a socket-diagnostics (NETLINK_SOCK_DIAG) request for the exact
// four-tuple of the client's socket answers with the socket's owner. An
// address or a port number says nothing about the user; this is the one
// source that does.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace zelm::daemon {

// The uid that owns the IPv4 TCP socket whose local end is `client` and
// whose remote end is `server` (the daemon's end of the connection, as
// getsockname gives it). Nothing when the kernel knows no such socket in
// this network namespace, when no process holds it any more (it was
// closed), or when the question fails: the caller then refuses.
std::optional<uid_t> tcp_peer_owner(const sockaddr_in& client, const sockaddr_in& server);

} // namespace zelm::daemon
