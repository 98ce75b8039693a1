// The library lock. See library_lock.h.
//
// A nested take by the owner touches only the owner's depth count; an
// outermost take and release that nobody contends are one atomic operation
// each, and only a thread that has to wait touches the mutex and the
// condition variable.
#include "state/library_lock.h"

#include <new>

namespace zelm::state {

bool LibraryLock::grab_contended(bool urgent) {
    if (!urgent && urgent_.load(std::memory_order_relaxed) != 0) return false;
    for (;;) {
        int expected = kFree;
        if (word_.compare_exchange_strong(expected, kContended, std::memory_order_acquire))
            return true;
        // Held: we wait only once the word says contended, so that its
        // release wakes us (we hold mutex_ until we sleep, so the wake-up
        // cannot pass before). Freed meanwhile: try again.
        if (expected == kContended || word_.compare_exchange_strong(expected, kContended))
            return false;
    }
}

void LibraryLock::lock() {
    auto me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return;
    }
    int expected = kFree;
    if (urgent_.load(std::memory_order_relaxed) != 0 ||
        !word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) {
        std::unique_lock guard(mutex_);
        ++waiters_;
        free_.wait(guard, [this] { return grab_contended(false); });
        --waiters_;
    }
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
}

bool LibraryLock::try_lock_urgent_for(std::chrono::milliseconds timeout) {
    auto me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return true;
    }
    std::unique_lock guard(mutex_);
    ++waiters_;
    urgent_.fetch_add(1, std::memory_order_relaxed);
    bool got = free_.wait_for(guard, timeout, [this] { return grab_contended(true); });
    urgent_.fetch_sub(1, std::memory_order_relaxed);
    --waiters_;
    // The plain waiters held back for us look again.
    if (waiters_) free_.notify_all();
    if (!got) return false;
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

void LibraryLock::lock_urgent() {
    while (!try_lock_urgent_for(std::chrono::hours(1))) {
    }
}

void LibraryLock::unlock() {
    if (depth_ > 1) {
        --depth_;
        return;
    }
    release_all();
}

int LibraryLock::release_all(bool resume_watch) {
    int depth = depth_;
    depth_ = 0;
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    if (word_.exchange(kFree, std::memory_order_release) == kContended) {
        // Every waiter looks: an urgent one must not sleep behind a plain one.
        std::lock_guard guard(mutex_);
        free_.notify_all();
    }
    if (resume_watch) resume_channel_watch();
    return depth;
}

void LibraryLock::reacquire(int depth) {
    lock();
    depth_ = depth;
}

namespace {
std::atomic<WatchResumer> g_watch_resumer{nullptr};
} // namespace

void set_watch_resumer(WatchResumer resumer) {
    g_watch_resumer.store(resumer, std::memory_order_release);
}

void resume_channel_watch() {
    if (auto resumer = g_watch_resumer.load(std::memory_order_acquire)) resumer();
}

LibraryLock& library_lock() {
    // Never destroyed: the input thread may still take it while the process
    // runs its exit handlers.
    alignas(LibraryLock) static unsigned char storage[sizeof(LibraryLock)];
    static LibraryLock* instance = ::new (storage) LibraryLock();
    return *instance;
}

} // namespace zelm::state
