// A log line that any peer can cause is written at most once per interval:
// the lines held back meanwhile are only counted, and the count goes with
// the next line written, so a flood of refused messages cannot fill the
// daemon's log while the first of them and the size of the rest stay told.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace dadodav {

class LogLimit {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LogLimit(Clock::duration interval) : interval_(interval) {}

    // The line to write at `now`, or nothing when it is held back.
    std::optional<std::string> pass(const std::string& line, Clock::time_point now) {
        if (written_ && now - last_ < interval_) {
            ++held_;
            return std::nullopt;
        }
        std::string out = line;
        if (held_) out += " (and " + std::to_string(held_) + " more held back)";
        written_ = true;
        last_ = now;
        held_ = 0;
        return out;
    }

  private:
    Clock::duration interval_;
    Clock::time_point last_{};
    bool written_ = false;
    size_t held_ = 0;
};

} // namespace dadodav
