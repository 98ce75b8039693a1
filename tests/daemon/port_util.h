// Helpers of the port tests: attaching over TCP, running a client as
// another user, a private network with addresses that are not loopback, and
// a daemon started on its own (no session).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon_harness.h"

namespace zelm::daemon_test {

// Connects and attaches as `address` with "program token"; the link after
// its AACK, or null (with a test failure) when the answer is another.
std::unique_ptr<Link> attach(int port, const std::string& address, const std::string& program,
                             const std::string& token = "-", const char* ip = "127.0.0.1",
                             const char* from = nullptr);

// The test process's own address on the daemon's host: a real process that
// the daemon did not start.
std::string own_test_address(Daemon& d);

// Runs port_client with `args` as uid and gid 65534 (nobody); its output line.
std::string run_as_nobody(const std::vector<std::string>& args);

// Moves this process into a network namespace of its own with loopback up
// and `addresses` added to it; false when the system does not allow it.
bool private_network(const std::vector<const char*>& addresses);

// Listens on 127.0.0.1 on a free port; the port, with the socket in `fd`.
int listen_on_free_port(int& fd);

// Runs vldaemon with `args` and no session, standard error discarded; its
// wait status.
std::optional<int> run_daemon_alone(const std::vector<std::string>& args);

std::string read_text(const std::string& path);

} // namespace zelm::daemon_test
