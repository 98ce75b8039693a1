// What the family's small reference servers share: the main loop that
// reads each message and answers a CMD with DONE or ERROR, the log line on
// standard error (the daemon's log), and the checks on names that come
// from peers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kit {

struct Reply {
    bool ok = true;
    std::string text;
    bool answer_data = false; // a DATA request that waits for DONE or ERROR
};

inline Reply done(std::string text = {}) {
    return {true, std::move(text)};
}
inline Reply error(std::string text) {
    return {false, std::move(text)};
}

// One message: its sender's handle, CMD or DATA, and its text. A CMD gets
// the reply as DONE or ERROR; a DATA only when the reply says so, else its
// failure is only logged.
using Handler = std::function<Reply(int handle, int category, std::string_view text)>;

// zelm_init, then the main loop until the library ends the process (KILL,
// the daemon gone). `parent` receives the starter's handle before the loop.
int serve(const char* program, int* argc, char** argv, int* parent, Handler handler);

void log_line(const std::string& line);

// A name a peer may give for a file in the server's directory: not empty,
// no "/", no leading ".", no control characters, below 256 bytes.
bool safe_name(std::string_view name);

// Writes `content` to `name` in the current directory, never through a
// link; false with the reason in `why`.
bool write_file(const std::string& name, std::string_view content, std::string& why);

// The first word and the rest after one space.
std::pair<std::string_view, std::string_view> split_word(std::string_view text);

// A decimal int; false for anything else.
bool parse_int(std::string_view text, int& value);

} // namespace kit
