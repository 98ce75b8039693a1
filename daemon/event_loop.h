// The daemon's event loop: one thread, one epoll instance, level-triggered.
//
// Design. Everything the daemon does happens in a callback run from run():
// a descriptor became readable or writable, a timer fell due, or work was
// deferred to the end of the current round. There are no threads and no
// locks; a callback must never block, so every descriptor handed to the loop
// is non-blocking.
//
// Level triggering keeps the callers simple: a connection that stops reading
// (backpressure) just drops EPOLLIN from its mask and is not woken again until
// it asks; one that still has bytes buffered is not lost by an edge that was
// already consumed. Each registration carries a generation number in the
// epoll data, so an event that was already fetched for a descriptor that a
// callback closed (and maybe reopened under the same number) in the same round
// is recognised as stale and skipped.
//
// Timers (grace periods, heartbeats, the short hold of an acknowledgement)
// are kept ordered by when they fall due; the nearest one sets the wait's
// timeout, to the microsecond (epoll_pwait2). With no timer pending the loop
// sleeps until an event comes: an idle daemon uses no CPU.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace zelm::daemon {

class EventLoop {
  public:
    using Handler = std::function<void(uint32_t events)>;
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;
    using TimerId = uint64_t;

    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    bool ok() const { return epoll_.valid(); }

    // Watches `fd` for `mask` (EPOLLIN, EPOLLOUT); returns false with errno
    // set when the kernel refuses. One registration per descriptor.
    bool add(int fd, uint32_t mask, Handler handler);
    // Changes the mask of a watched descriptor; a no-op when it is unchanged.
    void modify(int fd, uint32_t mask);
    // Stops watching; events already fetched for it are dropped.
    void remove(int fd);
    bool watching(int fd) const { return handlers_.count(fd) != 0; }

    TimerId add_timer(Clock::duration after, Task task);
    void cancel_timer(TimerId id);
    // Timers not yet due; for tests that check that nothing keeps an idle
    // loop waking up.
    size_t pending_timers() const { return timers_.size(); }

    // Runs `task` once the current round of events is handled.
    void defer(Task task);

    // Runs rounds until stop() is called from a callback.
    void run();
    // Runs one round, waiting at most `timeout_ms` for an event (-1: no
    // limit); for driving the loop from a test or a fuzzer.
    void run_once(int timeout_ms);
    void stop() { running_ = false; }

  private:
    struct Watch {
        uint32_t generation;
        uint32_t mask;
        std::shared_ptr<Handler> handler;
    };
    using TimerKey = std::pair<Clock::time_point, TimerId>;

    // How long the next wait may last; negative: no limit.
    Clock::duration next_timeout() const;
    void round(Clock::duration timeout);
    void run_due_timers();
    void run_deferred();

    UniqueFd epoll_;
    std::unordered_map<int, Watch> handlers_;
    std::map<TimerKey, Task> timers_;                    // by due time
    std::unordered_map<TimerId, Clock::time_point> due_; // for cancel_timer
    std::vector<Task> deferred_;
    uint32_t generation_ = 0;
    TimerId next_timer_ = 1;
    bool running_ = false;
};

} // namespace zelm::daemon
