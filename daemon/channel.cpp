// Channel I/O: non-blocking reads into the input buffer, writev from the
// output queue, and the loop registrations that follow from both.
#include "channel.h"

#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zelm::daemon {
namespace {

size_t g_high_water = 4u << 20;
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

Channel::Channel(EventLoop& loop, UniqueFd in, UniqueFd out)
    : loop_(loop), in_fd_(std::move(in)), out_fd_(std::move(out)), socket_(!out_fd_.valid()) {}

Channel::~Channel() {
    if (self_) *self_ = nullptr;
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
        if (reading_ && !input_closed_) mask |= EPOLLIN;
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
    bool want_in = reading_ && !input_closed_ && in_fd_.valid();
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
    reading_ = false;
    update_registration();
    input_closed_ = true;
    if (!socket_) in_fd_.reset();
}

Channel::ReadResult Channel::read_some() {
    if (!in_fd_.valid() || input_closed_) return ReadResult::eof;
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
    for (;;) {
        ssize_t n = ::read(in_fd_.get(), in_block_->bytes.get() + in_end_, room);
        if (n > 0) {
            in_end_ += static_cast<size_t>(n);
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
        queued_ += item.charge;
        out_.push_back(std::move(item));
    }
    after_queueing();
}

// Queues bytes that the queue owns: appended to the last owned item when it
// is small, so that many small packets go out in one piece.
void Channel::queue_bytes(std::string_view bytes, std::string* owned) {
    queued_ += bytes.size();
    if (!out_.empty() && !out_.back().block &&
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

void Channel::flush() {
    int fd = socket_ ? in_fd_.get() : out_fd_.get();
    while (!out_.empty()) {
        iovec iov[kMaxIov];
        int count = 0;
        size_t offset = out_offset_;
        for (auto it = out_.begin(); it != out_.end() && count < kMaxIov; ++it, ++count) {
            std::string_view bytes = it->bytes();
            iov[count].iov_base = const_cast<char*>(bytes.data()) + offset;
            iov[count].iov_len = bytes.size() - offset;
            offset = 0;
        }
        ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            write_failed_ = true;
            out_.clear();
            queued_ = 0;
            out_offset_ = 0;
            last_charged_ = nullptr;
            update_registration();
            if (on_write_error) loop_.defer(on_write_error);
            return;
        }
        size_t written = static_cast<size_t>(n);
        while (written > 0) {
            size_t left = out_.front().bytes().size() - out_offset_;
            if (written >= left) {
                written -= left;
                queued_ -= out_.front().charge;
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
    if (above_ && queued_ <= high_water() / 2) {
        above_ = false;
        if (on_drained) loop_.defer(on_drained);
    }
}

} // namespace zelm::daemon
