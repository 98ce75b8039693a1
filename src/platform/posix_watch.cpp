// The pausable watch on epoll. See PausableWatch in platform.h.
//
// Pausing removes the descriptor from the set and resuming adds it back:
// neither wakes a thread asleep in epoll_wait unless the descriptor is ready
// when it comes back, which is the wake-up that is wanted then.
#include "platform/posix_error.h"

#include <cerrno>
#include <sys/epoll.h>

namespace zelm::platform {
namespace {
constexpr uint64_t kWakeupTag = 1;
constexpr uint64_t kWatchedTag = 2;
} // namespace

PausableWatch::PausableWatch(const Wakeup& wakeup) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeupTag;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup.fd(), &ev);
}

void PausableWatch::apply(bool on) {
    if (fd_ < 0 || on == registered_) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWatchedTag;
    // A descriptor closed meanwhile has left the set by itself: failures
    // here change nothing that the next watch() would not mend.
    ::epoll_ctl(epoll_.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd_, &ev);
    registered_ = on;
}

void PausableWatch::watch(int fd) {
    std::lock_guard lock(mutex_);
    apply(false);
    fd_ = fd;
    paused_.store(false, std::memory_order_release);
    apply(true);
}

void PausableWatch::pause() {
    if (paused()) return;
    std::lock_guard lock(mutex_);
    paused_.store(true, std::memory_order_release);
    apply(false);
}

void PausableWatch::resume() {
    if (!paused()) return;
    std::lock_guard lock(mutex_);
    if (!paused_.load(std::memory_order_relaxed)) return;
    paused_.store(false, std::memory_order_release);
    apply(true);
}

int PausableWatch::wait() {
    epoll_event events[2];
    for (;;) {
        int n = ::epoll_wait(epoll_.get(), events, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            set_last_error_from_errno();
            return -1;
        }
        for (int i = 0; i < n; ++i)
            if (events[i].data.u64 == kWakeupTag) return 2;
        return 1;
    }
}

} // namespace zelm::platform
