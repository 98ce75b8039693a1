// The listening socket a service manager hands over (systemd's socket
// activation): the LISTEN_PID / LISTEN_FDS protocol of sd_listen_fds(3),
// read without libsystemd.
//
// The variables describe descriptors from 3 on and are meant for the one
// process LISTEN_PID names. A daemon started by some other process that
// inherited them must leave descriptor 3 alone: it belongs to someone else.
// The variables are taken out of the environment in every case, so that
// no program the daemon starts mistakes them for its own.
#pragma once

#include <string>

#include "unique_fd.h"

namespace zelm::daemon {

struct Activation {
    enum class Kind {
        none,    // no LISTEN_FDS, or zero descriptors
        socket,  // `fd`: a listening IPv4 TCP socket, now close-on-exec and non-blocking
        foreign, // meant for another process; `message` says which
        error,   // meant for this process but unusable; `message` says why
    };
    Kind kind = Kind::none;
    UniqueFd fd;
    std::string message;
};

// Reads and clears LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES and checks
// descriptor 3.
Activation take_activation_socket();

} // namespace zelm::daemon
