// The pausable watch on epoll. See PausableWatch in platform.h.
//
// Pausing keeps the descriptor in the set with no events asked and resuming
// asks for input again (EPOLL_CTL_MOD, half the cost of removing and adding
// it back): neither wakes a thread asleep in epoll_wait unless the
// descriptor is ready when it comes back, which is the wake-up that is
// wanted then. epoll reports a hang-up or an error even when no events are
// asked; a paused descriptor that reports one leaves the set until resumed,
// so that a closed channel cannot keep waking the waiter.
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

void PausableWatch::apply(Entry to) {
    if (fd_ < 0 || to == entry_) return;
    epoll_event ev{};
    ev.events = to == Entry::watched ? uint32_t{EPOLLIN} : 0;
    ev.data.u64 = kWatchedTag;
    int op = to == Entry::absent       ? EPOLL_CTL_DEL
             : entry_ == Entry::absent ? EPOLL_CTL_ADD
                                       : EPOLL_CTL_MOD;
    // A descriptor closed meanwhile has left the set by itself: failures
    // here change nothing that the next watch() would not mend.
    ::epoll_ctl(epoll_.get(), op, fd_, &ev);
    entry_ = to;
}

void PausableWatch::watch(int fd) {
    std::lock_guard lock(mutex_);
    apply(Entry::absent);
    fd_ = fd;
    paused_.store(false, std::memory_order_release);
    apply(Entry::watched);
}

void PausableWatch::pause() {
    if (paused()) return;
    std::lock_guard lock(mutex_);
    paused_.store(true, std::memory_order_release);
    apply(Entry::quiet);
}

void PausableWatch::resume() {
    if (!paused()) return;
    std::lock_guard lock(mutex_);
    if (!paused_.load(std::memory_order_relaxed)) return;
    paused_.store(false, std::memory_order_release);
    apply(Entry::watched);
}

void PausableWatch::leave_while_paused() {
    std::lock_guard lock(mutex_);
    if (paused_.load(std::memory_order_relaxed)) apply(Entry::absent);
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
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeupTag)
                woken = true;
            else if ((events[i].events & (EPOLLHUP | EPOLLERR)) && paused())
                leave_while_paused(); // input fetched just before a pause is no reason
        }
        return woken ? 2 : 1;
    }
}

} // namespace zelm::platform
