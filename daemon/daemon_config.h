// The daemon's configuration, read from its command line.
//
// Every option is one row of a table (daemon_config.cpp): its name, the kind
// of value it takes, the bounds of that value, where it goes in
// DaemonConfig and its help text. One parser per kind checks the value, so
// that every option with a number refuses the same bad inputs (NaN,
// infinities, out-of-range values, trailing text) with the same message.
// Parsing only fills DaemonConfig; nothing global is set until main() applies it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cluster_link.h"
#include "router.h"
#include "tcp_port.h"

namespace zelm::daemon {

struct DaemonConfig {
    RouterOptions router;
    PortOptions port;
    std::optional<int> port_number;           // --port; unset: found as the library finds it
    bool no_port = false;                     // --no-port
    bool listen_given = false;                // --listen
    std::string port_file, token_file;        // --port-file, --token-file
    std::string capture_file;                 // --capture
    std::optional<std::string> path_list;     // --path; unset: $VLDAEMON_PATH
    std::string host_name;                    // --host; empty: the system's
    ClusterOptions cluster;                   // --cluster-creds, --cluster-ca, times
    std::string cluster_urls;                 // --cluster
    std::string cluster_config;               // --cluster-config
    bool want_cluster = false;                // any of the --cluster options
    bool batch = true;                        // --sched batch
    bool verbose = false;                     // -v
    size_t high_water = 4u << 20;             // --high-water
    std::chrono::milliseconds splice_hold{2}; // --splice-hold
    std::vector<std::string> session;         // PROGRAM [ARGS...] after "--"
};

struct ParseOutcome {
    enum class Action { run, help, version, usage_error };
    Action action = Action::run;
    std::string error; // for usage_error: what was wrong, naming the option
};

// Reads argv[1..argc) into `config`.
ParseOutcome parse_command_line(int argc, const char* const* argv, DaemonConfig& config);

// The text of --help, its option list made from the table.
std::string usage_text();

} // namespace zelm::daemon
