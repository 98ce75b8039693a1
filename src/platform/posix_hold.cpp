// Holding the main thread while another thread handles an urgent message.
//
// The holder sends the main thread a real-time signal and waits on the
// "parked" semaphore. The handler, running on the main thread, parks it on
// the "release" semaphore, unless the thread is inside a CriticalRegion:
// then it only notes the request and returns, and the thread parks itself
// when it leaves its outermost region. Semaphores and atomics are the only
// things the handler touches, so it is async-signal-safe. SA_RESTART lets
// the interrupted system call of a parked thread go on afterwards.
#include "platform/posix_error.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <semaphore.h>

namespace zelm::platform {
namespace {

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<unsigned long>::is_always_lock_free);

std::atomic<unsigned long> g_main{0};   // pthread_self() of the main thread
std::atomic<unsigned long> g_holder{0}; // the thread that holds it, 0 when free
std::atomic<int> g_depth{0};            // CriticalRegion nesting on the main thread
std::atomic<bool> g_park_pending{false};
sem_t g_parked;
sem_t g_release;

unsigned long self_id() {
    return static_cast<unsigned long>(pthread_self());
}

void park() {
    sem_post(&g_parked);
    while (sem_wait(&g_release) != 0) {
    }
}

void on_hold_signal(int) {
    int saved = errno;
    if (g_depth.load() > 0)
        g_park_pending.store(true);
    else
        park();
    errno = saved;
}

void leave_to_depth_zero() {
    if (g_park_pending.exchange(false)) park();
}

} // namespace

int hold_signal_number() {
    return SIGRTMIN + 3;
}

bool install_main_hold() {
    static bool semaphores = [] {
        return sem_init(&g_parked, 0, 0) == 0 && sem_init(&g_release, 0, 0) == 0;
    }();
    if (!semaphores) return false;
    struct sigaction sa {};
    sa.sa_handler = on_hold_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(hold_signal_number(), &sa, nullptr) != 0) {
        set_last_error_from_errno();
        return false;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, hold_signal_number());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    g_main.store(self_id());
    return true;
}

bool on_main_thread() {
    unsigned long m = g_main.load();
    return m != 0 && m == self_id();
}

bool hold_main() {
    unsigned long m = g_main.load();
    if (m == 0 || m == self_id()) return false;
    if (g_holder.load() == self_id()) return true;
    g_holder.store(self_id());
    if (pthread_kill(static_cast<pthread_t>(m), hold_signal_number()) != 0) {
        g_holder.store(0);
        return false;
    }
    while (sem_wait(&g_parked) != 0) {
    }
    return true;
}

void release_main() {
    if (g_holder.load() != self_id()) return;
    g_holder.store(0);
    sem_post(&g_release);
}

bool main_is_held() {
    return g_holder.load() != 0;
}

bool acting_for_main() {
    unsigned long h = g_holder.load();
    return h != 0 && h == self_id();
}

CriticalRegion::CriticalRegion() {
    if (on_main_thread()) g_depth.fetch_add(1);
}

CriticalRegion::~CriticalRegion() {
    if (on_main_thread() && g_depth.fetch_sub(1) == 1) leave_to_depth_zero();
}

OutsideRegion::OutsideRegion() : saved_(0) {
    if (!on_main_thread()) return;
    saved_ = g_depth.exchange(0);
    if (saved_ > 0) leave_to_depth_zero();
}

OutsideRegion::~OutsideRegion() {
    if (saved_ > 0) g_depth.store(saved_);
}

unsigned long ContextLock::context() const {
    return acting_for_main() ? g_main.load() : self_id();
}

void ContextLock::lock() {
    unsigned long me = context();
    std::unique_lock guard(mutex_);
    cond_.wait(guard, [&] { return depth_ == 0 || owner_ == me; });
    owner_ = me;
    ++depth_;
}

bool ContextLock::try_lock() {
    unsigned long me = context();
    std::lock_guard guard(mutex_);
    if (depth_ != 0 && owner_ != me) return false;
    owner_ = me;
    ++depth_;
    return true;
}

void ContextLock::unlock() {
    std::lock_guard guard(mutex_);
    if (--depth_ == 0) {
        owner_ = 0;
        cond_.notify_all();
    }
}

} // namespace zelm::platform
