// Manual-reset event on a mutex and a condition variable, and the futex
// word behind WaitWord.
#include "platform/platform.h"

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace zelm::platform {

void Event::set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    cond_.notify_all();
}

void Event::reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

void Event::wait() {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return signalled_; });
}

bool Event::wait_for_ms(long milliseconds) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                          [this] { return signalled_; });
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex is the atomic's own word");

void WaitWord::wait(uint32_t ticket) {
    // The count goes up before the kernel compares the word, and the waker
    // changes the word before it reads the count: one of the two always
    // sees the other (both are sequentially consistent).
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&value_), FUTEX_WAIT_PRIVATE, ticket, nullptr,
              nullptr, 0);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
}

void WaitWord::wake_all() {
    value_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) > 0)
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&value_), FUTEX_WAKE_PRIVATE, INT_MAX,
                  nullptr, nullptr, 0);
}

} // namespace zelm::platform
