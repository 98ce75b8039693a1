// epoll backend of the event loop; see event_loop.h for the design.
#include "event_loop.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include "log.h"

namespace zelm::daemon {
namespace {

uint64_t pack(uint32_t generation, int fd) {
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

} // namespace

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool EventLoop::add(int fd, uint32_t mask, Handler handler) {
    uint32_t generation = ++generation_;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = pack(generation, fd);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    handlers_[fd] = Watch{generation, mask, std::make_shared<Handler>(std::move(handler))};
    return true;
}

void EventLoop::modify(int fd, uint32_t mask) {
    auto it = handlers_.find(fd);
    if (it == handlers_.end() || it->second.mask == mask) return;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = pack(it->second.generation, fd);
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

EventLoop::TimerId EventLoop::add_timer(std::chrono::milliseconds after, Task task) {
    TimerId id = next_timer_++;
    timers_.emplace(id, Timer{Clock::now() + after, std::move(task)});
    return id;
}

void EventLoop::cancel_timer(TimerId id) {
    timers_.erase(id);
}

void EventLoop::defer(Task task) {
    deferred_.push_back(std::move(task));
}

int EventLoop::next_timeout_ms() const {
    if (!deferred_.empty()) return 0;
    if (timers_.empty()) return -1;
    auto due = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
                   return a.second.due < b.second.due;
               })->second.due;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

void EventLoop::run_due_timers() {
    auto now = Clock::now();
    std::vector<TimerId> due;
    for (auto& [id, timer] : timers_)
        if (timer.due <= now) due.push_back(id);
    for (TimerId id : due) {
        auto it = timers_.find(id);
        if (it == timers_.end()) continue; // cancelled by an earlier timer
        Task task = std::move(it->second.task);
        timers_.erase(it);
        task();
    }
}

void EventLoop::run_deferred() {
    // Deferred tasks may defer more; those run in the next round.
    std::vector<Task> batch;
    batch.swap(deferred_);
    for (auto& task : batch)
        task();
}

void EventLoop::run() {
    running_ = true;
    while (running_)
        round(next_timeout_ms());
}

void EventLoop::run_once(int timeout_ms) {
    running_ = true;
    int due = next_timeout_ms();
    round(due < 0 ? timeout_ms : timeout_ms < 0 ? due : std::min(due, timeout_ms));
}

void EventLoop::round(int timeout_ms) {
    epoll_event events[64];
    int n = ::epoll_wait(epoll_.get(), events, 64, timeout_ms);
    if (n < 0) {
        if (errno == EINTR) return;
        Log::event("epoll_wait failed: errno %d", errno);
        running_ = false;
        return;
    }
    for (int i = 0; i < n && running_; ++i) {
        int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
        uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
        auto it = handlers_.find(fd);
        if (it == handlers_.end() || it->second.generation != generation) continue;
        auto handler = it->second.handler; // keeps it alive if it removes itself
        (*handler)(events[i].events);
    }
    if (running_) run_due_timers();
    if (running_) run_deferred();
}

} // namespace zelm::daemon
