// The inbox: packets that the input thread has framed, waiting for the
// thread that reads messages. A packet is handed over by moving its buffer
// (no pipe, no copy), and the reader is woken only when it sleeps.
//
// Bounded: while more than kInboxBytes wait, push() blocks, so the input
// thread stops reading the channel and the daemon holds back the senders.
// A packet larger than the bound still goes in when the inbox is empty.
//
// Threads: the input thread pushes and closes; whoever reads messages pops
// (with the library lock given up while it waits, see library_lock.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace zelm::messaging {

inline constexpr size_t kInboxBytes = size_t{1} << 20;

class Inbox {
  public:
    // A buffer for the next packet: one given back by pop() when there is.
    std::vector<char> take_buffer();
    // `packet` holds the six length digits, the body and a NUL.
    void push(std::vector<char>&& packet);
    // As push(), but the reader is woken only by the wake_reader() that
    // follows: the input thread lets go of the reader's role in between, so
    // that a reader which runs at once (it may take the CPU from the input
    // thread) finds the role free and reads the next packet itself.
    void push_unwoken(std::vector<char>&& packet);
    void wake_reader();
    // As push(), but never waits: for packets already read along with the
    // one the reader took, whose bytes are in memory anyway (at most a read
    // buffer's worth past the bound).
    void push_read_along(std::vector<char>&& packet);
    // No more packets: pop() reports the end once the queued ones are taken.
    void close();
    // A new input source: what waits from the old one is dropped and the
    // inbox takes packets again.
    void reopen();
    // The next packet into `out` (whose old buffer is kept for reuse).
    // Waits while the inbox is empty; false once it is closed and drained.
    bool pop(std::vector<char>& out);
    // As pop(), but false at once when nothing waits.
    bool try_pop(std::vector<char>& out);
    // Adds `delta` to the count of packets waiting; the new count.
    int adjust_pending(int delta);

  private:
    bool take_front(std::vector<char>& out); // mutex_ held
    // Waits while the inbox is over its bound; mutex_ held.
    void wait_for_room(std::unique_lock<std::mutex>& guard);
    // Queues the packet; mutex_ held. The caller wakes the reader after
    // giving up the lock.
    void append(std::vector<char>&& packet);

    std::mutex mutex_;
    platform::WaitWord readable_; // changes on every push and on close
    std::condition_variable writable_;
    std::deque<std::vector<char>> packets_;
    std::vector<std::vector<char>> spare_;
    size_t bytes_ = 0;
    int pending_ = 0;
    bool closed_ = false;
    bool writer_waits_ = false;
};

Inbox& inbox();

// Where a thread that reads the channel itself takes its packets (the input
// thread while it handles KILL or INTR): set for that thread only, null
// elsewhere. Fills `packet` like Inbox::pop; false at the channel's end.
using DirectSource = bool (*)(std::vector<char>& packet);
void set_direct_source(DirectSource source);
DirectSource direct_source();

// How the thread that reads messages reads the channel itself while the
// inbox is empty (set by the runtime before its input thread starts): 1 a
// packet in `packet`; 0 look at the inbox again; -1 wait on the inbox.
using WaitingReader = int (*)(std::vector<char>& packet);
void set_waiting_reader(WaitingReader reader);
WaitingReader waiting_reader();

} // namespace zelm::messaging
