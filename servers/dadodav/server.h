// The graphics server's state and its answers: the open windows, the
// stream model that makes them, the output directory with its index, and
// the window commands. The program's main loop (main.cpp) hands every
// message here; nothing here talks to the library.
//
// What the windows and the group being read hold is bounded in bytes
// (the limit). A stream that would pass it is refused from there on, and
// the program that streams is told, as it is of a file it cannot have
// written: a stream has no answer of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index_page.h"
#include "model.h"
#include "output_dir.h"
#include "table.h"

namespace dadodav {

struct Reply {
    bool ok;
    std::string text;
};

// What the windows may hold unless told otherwise.
constexpr size_t kDefaultLimit = 256u << 20;

class Server {
  public:
    using Log = std::function<void(const std::string&)>;
    // A report for the program that streams: "STREAM_REFUSED reason" or
    // "WRITE_FAILED directory: reason".
    using Tell = std::function<void(const std::string&)>;
    explicit Server(Log log, Tell tell = {}, size_t limit = kDefaultLimit);

    void stream_begin();
    void stream_record(std::string_view record);
    void stream_end(std::string_view text);

    // "CHDIR path": false with the reason, the old directory kept.
    Reply change_directory(const std::string& path);
    // A CMD: DONE (ok) or ERROR with the text to send.
    Reply command(std::string_view text);

    std::vector<std::string> open_windows() const;
    const OutputDir& directory() const { return dir_; }
    // The bytes the windows hold.
    size_t held() const { return held_; }

  private:
    struct Window {
        std::string name;
        Table table;
        std::string error;
        bool minimized = false;
        size_t bytes = 0;
    };

    size_t room() const { return limit_ > held_ ? limit_ - held_ : 0; }
    // Counts the window's bytes again after its table changed.
    void recount(Window& w);
    void group_done(Table&& table, const std::string& error);
    std::string unique_name(const Table& table) const;
    Window* find(const std::string& name);
    // Writes the window's CSV, SVG and PNG and the index; false (logged)
    // when a file cannot be written.
    bool publish(Window& w);
    bool write_csv(const Window& w, std::string& error);
    // False (logged, the reason in `failure` when given) when it cannot be
    // written.
    bool write_index(std::string* failure = nullptr);
    IndexEntry& entry(const std::string& name);
    // The windows a command names: one, or all for an empty name.
    bool select(std::string_view name, std::vector<Window*>& out, Reply& refusal);

    Log log_;
    Tell tell_;
    size_t limit_;
    size_t held_ = 0;
    bool streaming_ = false;
    bool write_told_ = false; // one write failure told per stream
    StreamModel model_;
    OutputDir dir_;
    std::vector<Window> windows_;
    std::vector<IndexEntry> index_;
};

} // namespace dadodav
