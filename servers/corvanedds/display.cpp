// See display.h. A file is opened to check that it is a regular file of
// the directory (never through a link) and closed again; what the server
// keeps is its name.
#include "display.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvanedds {
namespace {

// Empty when `name` is a readable regular file of the directory, else why
// not.
std::string check_file(std::string_view name) {
    std::string n(name);
    if (!kit::safe_name(name)) return "not a plain file name: " + n;
    // O_NONBLOCK keeps the open from waiting on a FIFO or device, which fstat then rejects as not
    // regular.
    int fd = ::open(n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "cannot open " + n;
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? "" : n + " is not a regular file";
}

} // namespace

kit::Reply Display::command(std::string_view text) {
    auto [word, rest] = kit::split_word(text);
    // "list" with anything after it is an error rather than a listing.
    if (word == "list") return rest.empty() ? kit::done(list()) : kit::error("takes no argument");
    if (word == "new_win" || word == "close_win" || word == "open_file") {
        // A server built without window commands refuses them by name instead of answering
        // "unknown command".
        if (!windows_) return kit::error("windows are served by corvanedds");
        return window_command(word, rest);
    }
    if (word == "dataset_open" || word == "dataset_close") {
        if (!datasets_) return kit::error("datasets are served by corvanedss");
        return dataset_command(word, rest);
    }
    return kit::error("unknown command");
}

kit::Reply Display::window_command(std::string_view word, std::string_view rest) {
    if (word == "new_win") {
        if (!rest.empty()) return kit::error("takes no argument");
        // next_window_ only grows, so a closed window's number is never reused.
        current_ = next_window_++;
        // Creates an empty file list so the window appears in list() as "winN:" before any file is
        // shown.
        windows_open_[current_];
        kit::log_line("window " + std::to_string(current_) + " opened");
        return kit::done("win" + std::to_string(current_));
    }
    if (word == "close_win") {
        if (!rest.empty()) return kit::error("takes no argument");
        if (current_ == 0) return kit::error("no window open");
        // Only the current window can be closed; there is no way to name another.
        windows_open_.erase(current_);
        kit::log_line("window " + std::to_string(current_) + " closed");
        // The highest-numbered remaining window becomes current. With 1, 2 and 3 open and 2
        // current, closing 2 makes 3 current; closing the last window sets 0, meaning none.
        current_ = windows_open_.empty() ? 0 : windows_open_.rbegin()->first;
        return kit::done();
    }
    std::string why = check_file(rest);
    if (!why.empty()) return kit::error(why);
    // open_file with no current window opens one first, numbered like new_win.
    if (current_ == 0) {
        current_ = next_window_++;
        windows_open_[current_];
    }
    // The same file may be shown in a window more than once; each open_file appends another entry.
    windows_open_[current_].emplace_back(rest);
    kit::log_line("window " + std::to_string(current_) + " shows " + std::string(rest));
    return kit::done("win" + std::to_string(current_));
}

kit::Reply Display::dataset_command(std::string_view word, std::string_view rest) {
    if (word == "dataset_open") {
        std::string why = check_file(rest);
        if (!why.empty()) return kit::error(why);
        // Opening a dataset that is already open leaves the set unchanged and still answers DONE.
        datasets_open_.emplace(rest);
        kit::log_line("dataset " + std::string(rest) + " open");
        return kit::done();
    }
    // An empty name matches no open dataset, because check_file never admits one, so it gets the
    // "not open" error.
    if (datasets_open_.erase(std::string(rest)) == 0)
        return kit::error("dataset not open: " + std::string(rest));
    kit::log_line("dataset " + std::string(rest) + " closed");
    return kit::done();
}

// "win1: a.txt b.txt" per window and "dataset: name" per dataset, one a
// line.
std::string Display::list() const {
    std::string out;
    // std::map and std::set iterate in key order, so windows are listed by ascending number and
    // datasets alphabetically.
    for (const auto& [number, files] : windows_open_) {
        out += "win" + std::to_string(number) + ":";
        for (const std::string& f : files)
            out += " " + f;
        out += "\n";
    }
    for (const std::string& d : datasets_open_)
        out += "dataset: " + d + "\n";
    return out;
}

} // namespace corvanedds
