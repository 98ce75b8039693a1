// Manual-reset event on a mutex and a condition variable.
#include "platform/platform.h"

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

} // namespace zelm::platform
