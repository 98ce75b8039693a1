// The library lock: the one lock around the library's own state (the handle
// table, the message queue, the request table, the send buffers, and
// ZelmErrorNo while a call runs).
//
// Every exported call holds it while it runs. A call gives it up while it
// blocks (waiting for the next packet, sleeping) and while it runs one of
// the application's callbacks, so the input thread can take it to handle
// KILL and INTR while the application's thread goes on with its own code:
// no thread is ever stopped at an arbitrary point, and the only thing the
// application's thread can wait for is this lock, which the input thread
// holds only for the handling itself.
//
// The lock is recursive and owned by a thread. The input thread may keep it
// between packets (interrupts held with MultipleIntr); the application's
// thread then waits at its next library call while its own code runs on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelm::state {

class LibraryLock {
  public:
    void lock();
    // For the handling of KILL and INTR: goes before every thread that
    // waits in lock(), so that an application calling the library in a
    // tight loop cannot keep it from the input thread. False when another
    // thread kept the lock for the whole time.
    void lock_urgent();
    bool try_lock_urgent_for(std::chrono::milliseconds timeout);
    void unlock();
    // Gives the lock up entirely; returns the depth that reacquire() restores.
    // Unless `resume_watch` is false, the channel watch runs again first
    // (see resume_channel_watch).
    int release_all(bool resume_watch = true);
    void reacquire(int depth);
    bool held_by_me() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

  private:
    enum : int { kFree = 0, kHeld = 1, kContended = 2 };
    // Takes the word from free to contended, unless urgent waiters go first
    // (`urgent` false); mutex_ held.
    bool grab_contended(bool urgent);

    // The lock itself: an uncontended take and release is one atomic
    // operation each. A thread that has to wait marks the word contended
    // and sleeps on free_, so the release knows to wake it.
    std::atomic<int> word_{kFree};
    std::atomic<int> urgent_{0}; // urgent waiters; changed under mutex_
    std::mutex mutex_;
    std::condition_variable free_;
    int waiters_ = 0; // under mutex_
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0; // touched only by the owner
};

LibraryLock& library_lock();

// Holds the library lock for a scope.
class LibraryScope {
  public:
    LibraryScope() { library_lock().lock(); }
    ~LibraryScope() { library_lock().unlock(); }
    LibraryScope(const LibraryScope&) = delete;
    LibraryScope& operator=(const LibraryScope&) = delete;
};

// The input thread watches the channel for packets, except while the
// application's thread blocks in a read of the channel itself: then it
// pauses the watch, so that the input thread is not woken by every packet
// that is not its to read. Anything else that may last resumes the watch
// first: giving up the library lock (leaving the library, a callback, a
// wait on anything else) and writing to the channel, which may block while
// the daemon holds us back. The runtime sets the resumer; calling it costs
// an atomic load when nothing is paused.
using WatchResumer = void (*)();
void set_watch_resumer(WatchResumer resumer);
void resume_channel_watch();

// Gives the lock up for a scope (a blocking wait, an application callback)
// and takes it back at its end. Does nothing on a thread that does not hold
// it. A read of the channel that the watch was paused for keeps it paused.
struct KeepWatchPaused {};
class LibraryUnlocked {
  public:
    LibraryUnlocked() : depth_(library_lock().held_by_me() ? library_lock().release_all() : 0) {}
    explicit LibraryUnlocked(KeepWatchPaused)
        : depth_(library_lock().held_by_me() ? library_lock().release_all(false) : 0) {}
    ~LibraryUnlocked() {
        if (depth_) library_lock().reacquire(depth_);
    }
    LibraryUnlocked(const LibraryUnlocked&) = delete;
    LibraryUnlocked& operator=(const LibraryUnlocked&) = delete;

  private:
    int depth_;
};

} // namespace zelm::state
