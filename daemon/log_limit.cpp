// Limits per cause and owner on the log lines peers cause (see log_limit.h).
#include "log_limit.h"

#include <algorithm>

#include "log.h"
#include "peer_text.h"

namespace zelm::daemon {

LogLimiter::LogLimiter(EventLoop& loop, Options options)
    : loop_(loop), options_(std::move(options)) {}

LogLimiter::~LogLimiter() {
    // The timer's callback captures this, so it is cancelled here; otherwise it could fire after
    // the limiter is gone.
    if (timer_) loop_.cancel_timer(timer_);
}

// Linear scan over one owner's causes, comparing text rather than pointers, so equal cause strings
// from different call sites share one limit.
LogLimiter::Limit* LogLimiter::find(OwnerLimits& limits, std::string_view cause) {
    for (Limit& limit : limits)
        if (cause == limit.cause) return &limit;
    return nullptr;
}

bool LogLimiter::allow(std::string_view owner, const char* cause) {
    auto now = options_.clock ? options_.clock() : Clock::now();
    auto it = owners_.find(owner);
    if (it == owners_.end()) {
        // A new owner past the bound first triggers a sweep of lapsed owners; if the map is still
        // full, the line is charged to the shared others owner, which is created if absent, so the
        // map may hold max_owners plus one.
        if (options_.max_owners && owners_.size() >= options_.max_owners) {
            sweep(now);
            if (owners_.size() >= options_.max_owners) {
                owner = options_.others;
                it = owners_.find(owner);
            }
        }
        if (it == owners_.end()) it = owners_.emplace(std::string(owner), OwnerLimits{}).first;
    }
    Limit* limit = find(it->second, cause);
    if (!limit) limit = &it->second.emplace_back(Limit{cause, now});
    // A window restarts only when the limit is not counting: while it counts, every further line
    // stays suppressed until a tick finds a quiet period. With first_lines 10, twelve lines in one
    // period write ten, count two and arm the timer.
    if (!limit->counting && now - limit->since >= options_.period) {
        limit->since = now;
        limit->written = 0;
    }
    if (limit->written < options_.first_lines) {
        ++limit->written;
        return true;
    }
    ++limit->suppressed;
    if (!limit->counting) {
        limit->counting = true;
        // The map's own key is stored, not the argument, so a line redirected to others is tracked
        // under others.
        counting_.emplace_back(it->first, cause);
        if (!timer_) timer_ = loop_.add_timer(options_.period, [this] { tick(); });
    }
    return false;
}

void LogLimiter::forget(std::string_view owner) {
    auto it = owners_.find(owner);
    if (it == owners_.end()) return;
    for (Limit& limit : it->second)
        if (limit.suppressed) report(it->first, limit);
    // Pending entries for this owner are removed here so tick does not look up an owner that no
    // longer exists.
    std::erase_if(counting_, [&](const auto& entry) { return entry.first == owner; });
    owners_.erase(it);
    if (counting_.empty() && timer_) {
        loop_.cancel_timer(timer_);
        timer_ = 0;
    }
}

void LogLimiter::tick() {
    // The timer that fired is spent; clearing the id lets the end of tick arm a new one or leave
    // none.
    timer_ = 0;
    std::vector<std::pair<std::string, const char*>> still;
    for (auto& [owner, cause] : counting_) {
        auto it = owners_.find(owner);
        if (it == owners_.end()) continue;
        Limit* limit = find(it->second, cause);
        if (!limit) continue;
        if (limit->suppressed) {
            report(owner, *limit);
            still.emplace_back(std::move(owner), cause);
            continue;
        }
        // A quiet period: the limit has done its work.
        it->second.erase(it->second.begin() + (limit - it->second.data()));
        if (it->second.empty()) owners_.erase(it);
    }
    counting_ = std::move(still);
    if (!counting_.empty()) timer_ = loop_.add_timer(options_.period, [this] { tick(); });
}

void LogLimiter::report(const std::string& owner, Limit& limit) {
    Log::event("%s: %zu more %s lines suppressed", loggable(owner, kMaxEchoedName).c_str(),
               limit.suppressed, limit.cause);
    // Reset so the next count line reports only lines suppressed after this one.
    limit.suppressed = 0;
}

void LogLimiter::sweep(Clock::time_point now) {
    if (now < next_sweep_) return;
    next_sweep_ = now + options_.period;
    // Each owner lapses at the latest since plus period of its limits; a counting limit counts as
    // lapsing one period from now, so it is never dropped. Kept owners pull next_sweep_ back to
    // their earliest lapse.
    for (auto it = owners_.begin(); it != owners_.end();) {
        Clock::time_point lapses = now;
        for (const Limit& limit : it->second)
            lapses = std::max(lapses, limit.counting ? now + options_.period
                                                     : limit.since + options_.period);
        if (lapses <= now) {
            it = owners_.erase(it);
        } else {
            next_sweep_ = std::min(next_sweep_, lapses);
            ++it;
        }
    }
}

} // namespace zelm::daemon
