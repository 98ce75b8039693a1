// Channel I/O: non-blocking reads into the input buffer, writev from the
// output queue, and the loop registrations that follow from both.
#include "channel.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zelm::daemon {
namespace {

size_t g_high_water = 4u << 20;
size_t g_total_queued = 0; // the sum of every channel's queued_
std::chrono::milliseconds g_splice_hold{2};
constexpr size_t kBlockSize = 256 * 1024;  // input block; reads take what it has room for
constexpr size_t kMinRead = 64 * 1024;     // a block with less room left is replaced
constexpr size_t kShareMin = 4096;         // smaller packets are copied, not referenced
constexpr size_t kCoalesceMax = 64 * 1024; // small packets gathered into one queue item
constexpr int kMaxIov = 64;

} // namespace

void Channel::set_high_water(size_t bytes) {
    g_high_water = bytes ? bytes : 1;
}
size_t Channel::high_water() {
    return g_high_water;
}
size_t Channel::total_queued() {
    return g_total_queued;
}
void Channel::charge(size_t bytes) {
    queued_ += bytes;
    g_total_queued += bytes;
}
void Channel::discharge(size_t bytes) {
    queued_ -= bytes;
    g_total_queued -= bytes;
}
void Channel::set_splice_hold(std::chrono::milliseconds hold) {
    g_splice_hold = hold;
}

Channel::Channel(EventLoop& loop, UniqueFd in, UniqueFd out)
    : loop_(loop), in_fd_(std::move(in)), out_fd_(std::move(out)), socket_(!out_fd_.valid()) {}

Channel::~Channel() {
    settle_splice();
    drop_splices();
    cancel_splice_timer();
    if (self_) *self_ = nullptr;
    g_total_queued -= queued_;
    if (in_registered_) loop_.remove(in_fd_.get());
    if (out_registered_) loop_.remove(out_fd_.get());
}

void Channel::on_events(int fd, uint32_t events) {
    bool input_side = fd == in_fd_.get() && reading_;
    bool output_side = (socket_ || fd == out_fd_.get()) && !out_.empty();
    if (output_side && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        flush();
        if (write_failed_) return;
    }
    if (input_side && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && on_readable) on_readable();
}

void Channel::update_registration() {
    int in = in_fd_.get();
    if (socket_) {
        uint32_t mask = 0;
        if (reading_ && !input_closed_ && !splicing_to_) mask |= EPOLLIN;
        if (!out_.empty() && !write_failed_) mask |= EPOLLOUT;
        if (mask == 0) {
            if (in_registered_) loop_.remove(in);
            in_registered_ = false;
        } else if (!in_registered_) {
            in_registered_ = loop_.add(in, mask, [this, in](uint32_t ev) { on_events(in, ev); });
        } else {
            loop_.modify(in, mask);
        }
        return;
    }
    bool want_in = reading_ && !input_closed_ && !splicing_to_ && in_fd_.valid();
    if (want_in && !in_registered_) {
        in_registered_ = loop_.add(in, EPOLLIN, [this, in](uint32_t ev) { on_events(in, ev); });
    } else if (!want_in && in_registered_) {
        loop_.remove(in);
        in_registered_ = false;
    }
    int out = out_fd_.get();
    bool want_out = !out_.empty() && !write_failed_ && out_fd_.valid();
    if (want_out && !out_registered_) {
        out_registered_ =
            loop_.add(out, EPOLLOUT, [this, out](uint32_t ev) { on_events(out, ev); });
    } else if (!want_out && out_registered_) {
        loop_.remove(out);
        out_registered_ = false;
    }
}

void Channel::set_reading(bool on) {
    if (input_closed_) on = false;
    if (reading_ == on) return;
    reading_ = on;
    update_registration();
}

void Channel::close_input() {
    settle_splice();
    reading_ = false;
    update_registration();
    input_closed_ = true;
    if (!socket_) in_fd_.reset();
}

Channel::ReadResult Channel::read_some() {
    if (!in_fd_.valid() || input_closed_) return ReadResult::eof;
    settle_splice(); // an owner that reads now cannot wait for the splice
    size_t pending = in_end_ - in_start_;
    size_t room = in_block_ ? in_block_->capacity - in_end_ : 0;
    if (room < kMinRead) {
        // The block is full. Move the unconsumed tail (an unfinished packet)
        // to the front, in place if nobody else holds the block, else into a
        // new one: bytes handed out by reference never change.
        size_t want = std::max(kBlockSize, pending + kMinRead);
        if (in_block_ && in_block_.use_count() == 1 && in_block_->capacity >= want) {
            std::memmove(in_block_->bytes.get(), in_block_->bytes.get() + in_start_, pending);
        } else {
            auto block = std::make_shared<InputBlock>();
            block->bytes = std::make_unique_for_overwrite<char[]>(want);
            block->capacity = want;
            if (pending)
                std::memcpy(block->bytes.get(), in_block_->bytes.get() + in_start_, pending);
            in_block_ = std::move(block);
        }
        in_start_ = 0;
        in_end_ = pending;
        room = in_block_->capacity - in_end_;
    }
    if (read_limit_) room = std::min(room, read_limit_);
    read_limit_ = 0;
    last_read_full_ = false;
    for (;;) {
        ssize_t n = ::read(in_fd_.get(), in_block_->bytes.get() + in_end_, room);
        if (n > 0) {
            in_end_ += static_cast<size_t>(n);
            note_taken_from_pipe(static_cast<size_t>(n));
            last_read_full_ = static_cast<size_t>(n) == room;
            return ReadResult::data;
        }
        if (n == 0) return ReadResult::eof;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::again;
        return ReadResult::error;
    }
}

void Channel::consume(size_t n) {
    in_start_ += n;
    if (in_start_ >= in_end_) {
        // Everything was consumed: start over at the front of the block,
        // unless it is still referenced (then the next read fills its room).
        if (in_block_ && in_block_.use_count() == 1) in_end_ = 0;
        in_start_ = in_end_;
    }
}

void Channel::send(std::string bytes) {
    if (write_failed_ || bytes.empty()) return;
    queue_bytes(bytes, &bytes);
    after_queueing();
}

void Channel::send_input(const Channel& from, std::string_view bytes) {
    if (write_failed_ || bytes.empty()) return;
    if (bytes.size() < kShareMin || !from.in_block_) {
        queue_bytes(bytes, nullptr);
    } else {
        const InputBlock* block = from.in_block_.get();
        OutItem item;
        item.block = from.in_block_;
        item.view = bytes;
        item.charge = bytes.size();
        if (block != last_charged_) {
            item.charge += block->capacity; // what this queue keeps alive
            last_charged_ = block;
        }
        charge(item.charge);
        out_.push_back(std::move(item));
    }
    after_queueing();
}

// Queues bytes that the queue owns: appended to the last owned item when it
// is small, so that many small packets go out in one piece. A large string
// handed over (a packet of file bytes) is moved in whole: copying it onto
// the last item would cost more than its own entry in the writev.
void Channel::queue_bytes(std::string_view bytes, std::string* owned) {
    charge(bytes.size());
    bool take_whole = owned && bytes.size() >= kShareMin;
    if (!take_whole && !out_.empty() && !out_.back().block && !out_.back().splice_from &&
        out_.back().owned.size() + bytes.size() <= kCoalesceMax &&
        (out_.size() > 1 || out_offset_ == 0)) {
        out_.back().owned.append(bytes);
        out_.back().charge += bytes.size();
        return;
    }
    OutItem item;
    if (owned)
        item.owned = std::move(*owned);
    else
        item.owned.assign(bytes);
    item.charge = bytes.size();
    out_.push_back(std::move(item));
}

void Channel::after_queueing() {
    if (queued_ > high_water()) above_ = true;
    if (flush_pending_) return;
    flush_pending_ = true;
    if (!self_) self_ = std::make_shared<Channel*>(this);
    loop_.defer([self = std::weak_ptr<Channel*>(self_)] {
        auto alive = self.lock();
        if (!alive || !*alive) return;
        Channel* channel = *alive;
        channel->flush_pending_ = false;
        channel->flush();
    });
}

bool Channel::can_splice_into() {
    if (socket_ || !out_fd_.valid() || write_failed_) return false;
    if (!out_.empty()) flush(); // what is queued goes first, so write it now
    return out_.empty() && !write_failed_;
}

bool Channel::pipe_holds(size_t bytes) {
    if (socket_ || !in_fd_.valid() || input_closed_ || splicing_to_) return false;
    if (pipe_floor_ >= bytes) return true;
    int available = 0;
    if (::ioctl(in_fd_.get(), FIONREAD, &available) != 0) return false;
    pipe_floor_ = static_cast<size_t>(available);
    return pipe_floor_ >= bytes;
}

void Channel::note_taken_from_pipe(size_t n) {
    pipe_floor_ -= std::min(pipe_floor_, n);
}

void Channel::send_spliced(Channel& from, std::string_view prefix, size_t rest) {
    if (write_failed_) {
        from.take_from_pipe(rest, nullptr);
        return;
    }
    queue_bytes(prefix, nullptr);
    OutItem item;
    item.splice_from = &from;
    item.splice_left = rest;
    item.charge = rest;
    charge(rest);
    out_.push_back(std::move(item));
    from.splicing_to_ = this;
    // Written now rather than at the end of the round: usually it all goes
    // at once and the sender reads on without ever being held.
    flush();
    if (from.splicing_to_ == this) hold_for_splice(from);
    if (queued_ > high_water()) above_ = true;
}

// This pipe is full (before or within the packet): the sender waits for
// room, but not for long.
void Channel::hold_for_splice(Channel& from) {
    from.update_registration(); // its input is not watched while held
    if (!self_) self_ = std::make_shared<Channel*>(this);
    cancel_splice_timer();
    splice_timer_ = loop_.add_timer(g_splice_hold, [self = std::weak_ptr<Channel*>(self_)] {
        auto alive = self.lock();
        if (!alive || !*alive) return;
        Channel* channel = *alive;
        channel->splice_timer_ = 0;
        for (OutItem& item : channel->out_) {
            if (!item.splice_from) continue;
            item.splice_from->settle_splice();
            break;
        }
        channel->flush();
    });
}

bool Channel::splice_front() {
    OutItem& item = out_.front();
    Channel& from = *item.splice_from;
    while (item.splice_left > 0) {
        ssize_t n = ::splice(from.in_fd_.get(), nullptr, out_fd_.get(), nullptr, item.splice_left,
                             SPLICE_F_NONBLOCK);
        if (n > 0) {
            from.note_taken_from_pipe(static_cast<size_t>(n));
            item.splice_left -= static_cast<size_t>(n);
            item.charge -= static_cast<size_t>(n);
            discharge(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false; // this pipe is full
        if (n < 0 && errno == EPIPE) {
            fail_write();
            return false;
        }
        // Anything else lies on the input side, where the bytes were counted
        // and only the daemon reads: copy them instead of splicing.
        from.settle_splice();
        return true;
    }
    out_.pop_front();
    from.end_splice();
    return true;
}

void Channel::settle_splice() {
    Channel* to = splicing_to_;
    if (!to) return;
    for (OutItem& item : to->out_) {
        if (item.splice_from != this) continue;
        take_from_pipe(item.splice_left, &item.owned);
        item.splice_from = nullptr;
        item.splice_left = 0;
        break;
    }
    end_splice();
}

void Channel::drop_splices() {
    for (OutItem& item : out_) {
        if (!item.splice_from) continue;
        item.splice_from->take_from_pipe(item.splice_left, nullptr);
        Channel* from = item.splice_from;
        item.splice_from = nullptr;
        item.splice_left = 0;
        from->end_splice();
    }
}

void Channel::end_splice() {
    if (splicing_to_) splicing_to_->cancel_splice_timer();
    splicing_to_ = nullptr;
    update_registration();
}

void Channel::cancel_splice_timer() {
    if (splice_timer_) loop_.cancel_timer(splice_timer_);
    splice_timer_ = 0;
}

void Channel::take_from_pipe(size_t n, std::string* out) {
    char scratch[16 * 1024];
    size_t start = out ? out->size() : 0;
    if (out) out->resize(start + n);
    size_t got = 0;
    while (got < n) {
        char* into = out ? out->data() + start + got : scratch;
        size_t want = out ? n - got : std::min(n - got, sizeof scratch);
        ssize_t r = ::read(in_fd_.get(), into, want);
        if (r > 0) {
            note_taken_from_pipe(static_cast<size_t>(r));
            got += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // The bytes were counted in this pipe and only the daemon reads it,
        // so this cannot happen; the receiver's framing stays whole anyway.
        if (out) std::memset(out->data() + start + got, 0, n - got);
        break;
    }
}

void Channel::discard_queue() {
    drop_splices();
    out_.clear();
    discharge(queued_);
    out_offset_ = 0;
    last_charged_ = nullptr;
    above_ = false;
    update_registration();
}

void Channel::fail_write() {
    write_failed_ = true;
    drop_splices();
    out_.clear();
    discharge(queued_);
    out_offset_ = 0;
    last_charged_ = nullptr;
    update_registration();
    if (on_write_error) loop_.defer(on_write_error);
    // Senders paused on this queue are not held by a queue that is gone.
    if (above_) {
        above_ = false;
        if (on_drained) loop_.defer(on_drained);
    }
}

void Channel::flush() {
    int fd = socket_ ? in_fd_.get() : out_fd_.get();
    while (!out_.empty()) {
        if (out_.front().splice_from) {
            if (splice_front()) continue;
            if (write_failed_) return;
            break;
        }
        iovec iov[kMaxIov];
        int count = 0;
        size_t offset = out_offset_;
        for (auto it = out_.begin(); it != out_.end() && !it->splice_from && count < kMaxIov;
             ++it, ++count) {
            std::string_view bytes = it->bytes();
            iov[count].iov_base = const_cast<char*>(bytes.data()) + offset;
            iov[count].iov_len = bytes.size() - offset;
            offset = 0;
        }
        ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            fail_write();
            return;
        }
        size_t written = static_cast<size_t>(n);
        while (written > 0) {
            size_t left = out_.front().bytes().size() - out_offset_;
            if (written >= left) {
                written -= left;
                discharge(out_.front().charge);
                out_.pop_front();
                out_offset_ = 0;
            } else {
                out_offset_ += written;
                written = 0;
            }
        }
    }
    if (out_.empty()) last_charged_ = nullptr;
    update_registration();
    if (out_.empty() && on_flushed) loop_.defer(on_flushed);
    if (above_ && queued_ <= high_water() / 2) {
        above_ = false;
        if (on_drained) loop_.defer(on_drained);
    }
}

} // namespace zelm::daemon
