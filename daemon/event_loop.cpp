// epoll backend of the event loop; see event_loop.h for the design.
#include "event_loop.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include "log.h"

namespace zelm::daemon {
namespace {

// Generation in the high 32 bits, descriptor in the low 32, so one epoll word carries both;
// round() splits them again. Generation 3 with fd 7 packs to 0x0000000300000007.
uint64_t pack(uint32_t generation, int fd) {
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

// epoll_pwait2 takes the timeout to the nanosecond; a kernel without it
// (before 5.11) gets epoll_wait's milliseconds, rounded up so that a timer is
// never run early.
int wait(int epoll, epoll_event* events, int max, EventLoop::Clock::duration timeout) {
    // Static, so once ENOSYS is seen, every later wait in the process goes straight to epoll_wait.
    static bool have_pwait2 = true;
    if (have_pwait2) {
        timespec ts{};
        // A negative timeout passes a null timespec, which waits with no limit.
        if (timeout.count() >= 0) {
            auto secs = std::chrono::floor<std::chrono::seconds>(timeout);
            ts.tv_sec = secs.count();
            // For 1.5 s this gives tv_sec 1 and tv_nsec 500000000.
            ts.tv_nsec = std::chrono::nanoseconds(timeout - secs).count();
        }
        int n = ::epoll_pwait2(epoll, events, max, timeout.count() < 0 ? nullptr : &ts, nullptr);
        // Only ENOSYS, meaning the call is absent, falls back; EINTR and other failures go back to
        // round().
        if (n >= 0 || errno != ENOSYS) return n;
        have_pwait2 = false;
    }
    // 1.2 ms rounds up to 2 ms.
    int ms = timeout.count() < 0
                 ? -1
                 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    return ::epoll_wait(epoll, events, max, ms);
}

} // namespace

// epoll_create1 may fail; ok() reports that.
EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool EventLoop::add(int fd, uint32_t mask, Handler handler) {
    // A fresh generation on every add, even one the kernel then refuses, so a descriptor re-added
    // under the same number never matches events tagged for its earlier registration.
    uint32_t generation = ++generation_;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = pack(generation, fd);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    // Held through a shared_ptr so that round() can keep a handler alive while the handler removes
    // itself.
    handlers_[fd] = Watch{generation, mask, std::make_shared<Handler>(std::move(handler))};
    return true;
}

void EventLoop::modify(int fd, uint32_t mask) {
    auto it = handlers_.find(fd);
    // Unknown descriptors are ignored, and an unchanged mask saves the system call.
    if (it == handlers_.end() || it->second.mask == mask) return;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = pack(it->second.generation, fd);
    // On failure the stored mask keeps its old value, so a later modify() with the same mask tries
    // again.
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0) {
        Log::event("epoll_ctl(MOD, fd %d) failed: errno %d", fd, errno);
        return;
    }
    it->second.mask = mask;
}

void EventLoop::remove(int fd) {
    auto it = handlers_.find(fd);
    if (it == handlers_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    handlers_.erase(it);
}

EventLoop::TimerId EventLoop::add_timer(Clock::duration after, Task task) {
    // Ids come from a counter and are not reused. Pairing the due time with the id keeps timers
    // with equal due times distinct and runs them in id order.
    TimerId id = next_timer_++;
    Clock::time_point due = Clock::now() + after;
    timers_.emplace(TimerKey{due, id}, std::move(task));
    due_.emplace(id, due);
    return id;
}

void EventLoop::cancel_timer(TimerId id) {
    auto it = due_.find(id);
    if (it == due_.end()) return;
    // An unknown id, or a timer that has already run, is a no-op.
    timers_.erase(TimerKey{it->second, id});
    due_.erase(it);
}

void EventLoop::defer(Task task) {
    deferred_.push_back(std::move(task));
}

EventLoop::Clock::duration EventLoop::next_timeout() const {
    // Pending deferred work means the wait must not sleep.
    if (!deferred_.empty()) return Clock::duration::zero();
    if (timers_.empty()) return Clock::duration(-1);
    // A timer due in 250 ms gives 250 ms. An overdue one gives zero, and any later than a minute
    // is capped at one minute.
    auto left = timers_.begin()->first.first - Clock::now();
    return std::clamp<Clock::duration>(left, Clock::duration::zero(), std::chrono::minutes(1));
}

void EventLoop::run_due_timers() {
    // Only timers due now: one that a task adds for now runs next round.
    auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto it = timers_.begin();
        // Dropped from due_, moved out and erased before it runs, so the task may cancel its own
        // id or add timers without disturbing this loop.
        due_.erase(it->first.second);
        Task task = std::move(it->second);
        timers_.erase(it);
        task();
    }
}

void EventLoop::run_deferred() {
    // Deferred tasks may defer more; those run in the next round.
    std::vector<Task> batch;
    // Swapping empties deferred_ before any task runs.
    batch.swap(deferred_);
    for (auto& task : batch)
        task();
}

void EventLoop::run() {
    running_ = true;
    while (running_)
        round(next_timeout());
}

void EventLoop::run_once(int timeout_ms) {
    running_ = true;
    auto due = next_timeout();
    auto limit = std::chrono::milliseconds(timeout_ms);
    // With no timer the test's limit applies, and with limit -1 the timer's due time. Otherwise
    // the shorter wins: due in 30 ms with a 100 ms limit waits 30 ms.
    round(due.count() < 0  ? Clock::duration(limit)
          : timeout_ms < 0 ? due
                           : std::min<Clock::duration>(due, limit));
}

void EventLoop::round(Clock::duration timeout) {
    // At most 64 events per round. Under level triggering the rest stay ready for the next wait.
    epoll_event events[64];
    int n = wait(epoll_.get(), events, 64, timeout);
    if (n < 0) {
        // A signal ends the round without running timers or deferred tasks; run() simply waits
        // again.
        if (errno == EINTR) return;
        Log::event("epoll_wait failed: errno %d", errno);
        running_ = false;
        return;
    }
    // Checking running_ per event lets stop() from a handler skip the remaining events.
    for (int i = 0; i < n && running_; ++i) {
        int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
        uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
        auto it = handlers_.find(fd);
        // A generation mismatch means the descriptor was removed, and maybe re-added, earlier in
        // this round.
        if (it == handlers_.end() || it->second.generation != generation) continue;
        auto handler = it->second.handler; // keeps it alive if it removes itself
        (*handler)(events[i].events);
    }
    // Order within a round: events first, then due timers, then deferred tasks.
    if (running_) run_due_timers();
    if (running_) run_deferred();
}

} // namespace zelm::daemon
