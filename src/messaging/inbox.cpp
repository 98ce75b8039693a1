// The inbox between the input thread and the reader. See inbox.h.
#include "messaging/inbox.h"

#include <atomic>
#include <new>

#include "messaging/peer_ends.h"

namespace zelm::messaging {

namespace {
// Buffers kept for reuse: enough for a burst of packets, none of them huge.
constexpr size_t kSpareBuffers = 8;
// 256 KiB (262144 bytes); a larger buffer is dropped rather than kept as a spare.
constexpr size_t kSpareCapacity = size_t{256} << 10;
} // namespace

// Gives the input thread a used buffer to fill again, or an empty vector when no spare is kept.
std::vector<char> Inbox::take_buffer() {
    std::lock_guard guard(mutex_);
    if (spare_.empty()) return {};
    std::vector<char> buf = std::move(spare_.back());
    spare_.pop_back();
    return buf;
}

void Inbox::wait_for_room(std::unique_lock<std::mutex>& guard) {
    // The writer sleeps while the queued bytes reach kInboxBytes; writer_waits_ tells take_front
    // and reopen that a notify is needed.
    while (bytes_ >= kInboxBytes && !packets_.empty()) {
        writer_waits_ = true;
        writable_.wait(guard);
    }
    writer_waits_ = false;
}

void Inbox::push(std::vector<char>&& packet) {
    push_unwoken(std::move(packet));
    wake_reader();
}

// Queues without waking the reader, so that one later wake_reader can cover several packets.
void Inbox::push_unwoken(std::vector<char>&& packet) {
    std::unique_lock guard(mutex_);
    wait_for_room(guard);
    append(std::move(packet));
}

void Inbox::wake_reader() {
    readable_.wake_all();
}

// Skips the wait for room, so the queued bytes may go past kInboxBytes.
void Inbox::push_read_along(std::vector<char>&& packet) {
    {
        std::lock_guard guard(mutex_);
        append(std::move(packet));
    }
    wake_reader();
}

void Inbox::append(std::vector<char>&& packet) {
    bytes_ += packet.size();
    packets_.push_back(std::move(packet));
    ++pending_;
}

// Queued packets can still be taken after close; pop returns false once none is left.
void Inbox::close() {
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    readable_.wake_all();
}

// Drops everything queued and ends the closed state; a sleeping writer is woken because the byte
// count is now 0.
void Inbox::reopen() {
    // Ends noted from the old source are no longer looked for: most of
    // their notices are dropped here.
    forget_peer_ends();
    std::lock_guard guard(mutex_);
    packets_.clear();
    bytes_ = 0;
    pending_ = 0;
    closed_ = false;
    if (writer_waits_) writable_.notify_all();
}

bool Inbox::take_front(std::vector<char>& out) {
    if (packets_.empty()) return false;
    // The caller's old buffer is kept as a spare when it has capacity, holds at most 256 KiB and
    // fewer than eight spares are kept.
    if (out.capacity() && out.capacity() <= kSpareCapacity && spare_.size() < kSpareBuffers)
        spare_.push_back(std::move(out));
    out = std::move(packets_.front());
    packets_.pop_front();
    bytes_ -= out.size();
    --pending_;
    if (writer_waits_ && bytes_ < kInboxBytes) writable_.notify_one();
    return true;
}

bool Inbox::pop(std::vector<char>& out) {
    std::unique_lock guard(mutex_);
    while (packets_.empty() && !closed_) {
        // The ticket is taken while the mutex is still held, so the wait is measured from the
        // state seen here.
        uint32_t ticket = readable_.ticket();
        guard.unlock();
        readable_.wait(ticket);
        guard.lock();
    }
    return take_front(out);
}

// Never blocks: false when nothing is queued, even before close.
bool Inbox::try_pop(std::vector<char>& out) {
    std::lock_guard guard(mutex_);
    return take_front(out);
}

// pending_ starts as the number of packets queued, but callers may move it, so it can differ from
// the queue's length; the new value is returned.
int Inbox::adjust_pending(int delta) {
    std::lock_guard guard(mutex_);
    pending_ += delta;
    return pending_;
}

namespace {
// Each thread has its own direct source, null until that thread sets one.
thread_local DirectSource t_direct_source = nullptr;
}

void set_direct_source(DirectSource source) {
    t_direct_source = source;
}

DirectSource direct_source() {
    return t_direct_source;
}

namespace {
std::atomic<WaitingReader> g_waiting_reader{nullptr};
}

void set_waiting_reader(WaitingReader reader) {
    g_waiting_reader.store(reader);
}

WaitingReader waiting_reader() {
    return g_waiting_reader.load(std::memory_order_relaxed);
}

Inbox& inbox() {
    // Never destroyed: the input thread may still push while the process
    // runs its exit handlers.
    alignas(Inbox) static unsigned char storage[sizeof(Inbox)];
    // Built by placement new in static storage, so its destructor never runs.
    static Inbox* instance = ::new (storage) Inbox();
    return *instance;
}

} // namespace zelm::messaging
