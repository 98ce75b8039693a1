// zelmctl's link to the daemon through the library: as a program started by
// the daemon it has its channel already; otherwise it attaches through the
// daemon's TCP port as "zelmctl" and detaches before it exits.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "options.h"

namespace zelmctl {

// One process of the daemon's list.
struct ProcessRecord {
    std::string program;
    std::string address;
    std::string status;
    long pid = 0;
};

class Session {
  public:
    Session() = default;
    void set_options(Options options) { options_ = std::move(options); }

    // zelm_init with zelmctl's own command line (it takes the "-dro_"
    // options out of it). False with `error` when the library does not start.
    bool init(int& argc, char** argv, std::string& error);
    // Joins the daemon unless already under it; false with `error`.
    bool join(std::string& error);
    // The daemon's process list: over the own channel when joined, else by
    // a query on the port. False with `error`.
    bool list(std::vector<ProcessRecord>& out, std::string& error);
    // A handle for the process at `address` (checked against the list),
    // joining first. Returns -1 with `error` and `exit_code` set.
    int connect(const std::string& address, std::string& error, int& exit_code);
    // How a process that is no longer listed ended, as the daemon remembers
    // it for the last processes; false when it does not (or never ran).
    bool ended_notice(const std::string& address, std::string& notice);
    // Leaves the daemon (when joined by this run) and ends the process with
    // `code`; the library's own shutdown would end it with status 0.
    [[noreturn]] void finish(int code);

    bool under_daemon() const { return under_daemon_; }
    std::string where() const;

  private:
    int port() const;
    Options options_;
    bool under_daemon_ = false;
    bool attached_ = false;
};

// The library's sentence for its last error, with the number.
std::string library_error();

} // namespace zelmctl
