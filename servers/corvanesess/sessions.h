// The status server's sessions: each session number keeps its messages
// (warning, progress, information) in order; commands add, clear, show and
// close them, and every message is shown at once on the server's output
// with its kind in front.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server_kit.h"

namespace corvanesess {

class Sessions {
  public:
    // Shown lines go to `out`, flushed after each.
    explicit Sessions(std::FILE* out) : out_(out) {}

    // One command as the status client sends it (as DATA, or as CMD).
    kit::Reply command(std::string_view text);

    // The messages of a session, one line each ("KIND text | text2 | text3").
    std::string history(int session) const;

  private:
    void show(const std::string& line);
    kit::Reply display(std::string_view kind, std::string_view rest);

    std::FILE* out_;
    std::map<int, std::vector<std::string>> sessions_;
    bool mapped_ = false;
    bool to_front_ = false;
};

} // namespace corvanesess
