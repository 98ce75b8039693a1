// zelmctl's command line: global options (where the daemon is, how to talk
// to it), the command word and its arguments. Options may stand before or
// after the command; "--" ends them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelmctl {

// Exit statuses, shared by every command.
enum Exit : int {
    kOk = 0,
    kNegative = 1, // the peer answered ERROR (cmd)
    kUsage = 2,    // wrong command line
    kNoDaemon = 3, // the daemon cannot be reached or refused zelmctl
    kFailed = 4,   // the operation failed: no such process, refused, lost
};

struct Options {
    std::string command;
    std::vector<std::string> args;
    std::string host = "127.0.0.1";
    std::optional<int> port;     // --port; else the library's default
    std::string token_file;      // --token-file
    bool json = false;           // ps --json
    bool help = false;           // --help, for the command when one is given
    bool version = false;        // --version
    std::string address_filter;  // monitor --address
    std::string category_filter; // monitor --category
    std::string pcap;            // monitor --pcap
    std::optional<long> count;   // monitor --count
};

// Parses argv (without the program name). On a usage error returns nothing
// and sets `error`.
std::optional<Options> parse_options(const std::vector<std::string>& argv, std::string& error);

// The usage text of one command, or of zelmctl when `command` is empty or
// unknown.
std::string usage(const std::string& command);

} // namespace zelmctl
