// Log lines that a peer can cause, under a limit per cause and owner.
//
// A program that sends packets with a forged source in a loop, or a client
// that guesses tokens at the TCP port, would otherwise have the daemon write
// a line for each: megabytes a second. So every such line asks a limiter
// first. Each owner (a process, a peer of the TCP port, a host on the cluster
// link) has one limit per cause: the first lines (kLogFirstLines in a period)
// are written as they come; further ones are only counted, and while lines
// are counted the count is written once a period, as
//   "OWNER: N more CAUSE lines suppressed".
// A period in which nothing was suppressed ends the limit; the next line is
// a first one again. A flood thus costs one line a period per cause and
// owner, and one owner's flood hides nobody else's lines. The caller formats
// its line only when it may write it, so a suppressed line costs no
// formatting either. Lines of -v (one per packet) are not limited: the
// operator asked for them.
//
// The limiter's timer runs only while some limit counts, and stops one quiet
// period after the last count: a line within the limit arms nothing, and an
// idle daemon is not woken.
//
// Memory. An owner's limits go with it (forget, which also writes the counts
// still due). Owners that have no end of their own (peer addresses, host
// names, which a peer may vary) are held up to a bound: past it, owners whose
// limits have lapsed are dropped, and while none has, newcomers share the
// limits of one owner named for them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event_loop.h"

namespace zelm::daemon {

// Lines of one cause and owner written in a period before the rest is counted.
inline constexpr unsigned kLogFirstLines = 10;
// How often a count of suppressed lines is written.
inline constexpr std::chrono::milliseconds kLogCountPeriod{1000};

class LogLimiter {
  public:
    struct Options {
        unsigned first_lines = kLogFirstLines;
        std::chrono::milliseconds period = kLogCountPeriod;
        size_t max_owners = 0; // 0: no bound (the caller forgets its owners)
        std::string others;    // past max_owners: the owner newcomers share
        // Where the time of a line comes from; empty: the steady clock.
        std::function<EventLoop::Clock::time_point()> clock;

        // For owners that a peer may vary: at most `max_owners` of them,
        // then newcomers as `others`.
        static Options bounded(size_t max_owners, std::string others) {
            Options o;
            o.max_owners = max_owners;
            o.others = std::move(others);
            return o;
        }
    };

    LogLimiter(EventLoop& loop, Options options);
    ~LogLimiter();
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // Whether a line of `cause` (a short name, which the count line repeats)
    // caused by `owner` is written now; when not, it is counted.
    bool allow(std::string_view owner, const char* cause);
    // Writes the counts still due for `owner` and drops its limits.
    void forget(std::string_view owner);

  private:
    using Clock = EventLoop::Clock;
    struct Limit {
        const char* cause;
        Clock::time_point since; // start of the period of its first lines
        unsigned written = 0;    // lines written since then
        size_t suppressed = 0;   // lines counted since the last count line
        bool counting = false;   // the timer writes its count
    };
    using OwnerLimits = std::vector<Limit>;

    static Limit* find(OwnerLimits& limits, std::string_view cause);
    void tick();
    void report(const std::string& owner, Limit& limit);
    // Drops owners whose limits have all lapsed.
    void sweep(Clock::time_point now);

    EventLoop& loop_;
    Options options_;
    std::map<std::string, OwnerLimits, std::less<>> owners_;
    std::vector<std::pair<std::string, const char*>> counting_; // owner, cause
    EventLoop::TimerId timer_ = 0;
    Clock::time_point next_sweep_{}; // no owner lapses before
};

} // namespace zelm::daemon
