// The library lock. See library_lock.h.
//
// A nested take by the owner touches only the owner's depth count; the
// inner mutex is taken once per outermost take and release, and the
// condition variable is signalled only when a thread waits.
#include "state/library_lock.h"

#include <new>

namespace zelm::state {

void LibraryLock::lock() {
    auto me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return;
    }
    std::unique_lock guard(mutex_);
    if (held_ || urgent_) {
        ++waiters_;
        free_.wait(guard, [this] { return !held_ && urgent_ == 0; });
        --waiters_;
    }
    held_ = true;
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
    ++urgent_;
    bool got = free_.wait_for(guard, timeout, [this] { return !held_; });
    --urgent_;
    --waiters_;
    if (!got) {
        if (waiters_) free_.notify_all(); // the others wait for urgent_ no more
        return false;
    }
    held_ = true;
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
    {
        std::lock_guard guard(mutex_);
        held_ = false;
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        // Every waiter looks: an urgent one must not sleep behind a plain one.
        if (waiters_) free_.notify_all();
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
