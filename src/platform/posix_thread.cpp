// Threads of the library. They start with every signal blocked: the
// application's signals are delivered to its own threads only, and a dead
// channel shows as a failed write, never as SIGPIPE.
#include "platform/posix_error.h"

#include <csignal>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelm::platform {

namespace {
struct Start {
    void (*fn)(void*);
    void* arg;
};

void* run(void* p) {
    std::unique_ptr<Start> start(static_cast<Start*>(p));
    start->fn(start->arg);
    return nullptr;
}
} // namespace

bool start_thread(void (*fn)(void*), void* arg) {
    auto start = std::make_unique<Start>(Start{fn, arg});
    sigset_t blocked, old;
    sigfillset(&blocked);
    pthread_sigmask(SIG_BLOCK, &blocked, &old); // inherited by the new thread
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int r = pthread_create(&thread, &attr, run, start.get());
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r != 0) {
        set_last_error(translate_errno(r));
        return false;
    }
    start.release();
    return true;
}

void stop_preempting_on_wakeup() {
    if (::sched_getscheduler(0) != SCHED_OTHER) return;
    sched_param priority{};
    ::sched_setscheduler(0, SCHED_BATCH, &priority); // refused: nothing changes
}

void quick_exit_process(int status) {
    // The system call itself: a sanitizer's _exit would flush the standard
    // streams first and wait for a lock that a blocked writer keeps.
    ::syscall(SYS_exit_group, status);
    ::_exit(status);
}

} // namespace zelm::platform
