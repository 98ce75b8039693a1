// zelmctl's commands. Each takes the parsed options and the session, writes
// its result to standard output and its complaints to standard error, and
// returns the exit status (options.h).
#pragma once

#include <string_view>

#include "options.h"
#include "session.h"

namespace zelmctl {

// A command: its word, its usage and the function that runs it.
struct Command {
    std::string_view name;
    std::string_view synopsis;
    std::string_view text;
    int (*run)(const Options& o, Session& s);
};

// The command called `name`, or null when zelmctl has none of that name.
const Command* find_command(std::string_view name);

int run_ps(const Options& o, Session& s);
int run_invoke(const Options& o, Session& s);
int run_send(const Options& o, Session& s);
int run_cmd(const Options& o, Session& s);
int run_status(const Options& o, Session& s);
int run_kill(const Options& o, Session& s);
int run_wait(const Options& o, Session& s);
int run_monitor(const Options& o, Session& s); // monitor.cpp

} // namespace zelmctl
