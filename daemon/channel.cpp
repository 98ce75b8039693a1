// Channel I/O: non-blocking reads into the input buffer, writev from the
// output queue, and the loop registrations that follow from both.
#include "channel.h"

#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zelm::daemon {
namespace {

size_t g_high_water = 4u << 20;
constexpr size_t kReadChunk = 256 * 1024;
constexpr int kMaxIov = 64;

} // namespace

void Channel::set_high_water(size_t bytes) { g_high_water = bytes ? bytes : 1; }
size_t Channel::high_water() { return g_high_water; }

Channel::Channel(EventLoop& loop, UniqueFd in, UniqueFd out)
    : loop_(loop), in_fd_(std::move(in)), out_fd_(std::move(out)), socket_(!out_fd_.valid()) {}

Channel::~Channel() {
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
        out_registered_ = loop_.add(out, EPOLLOUT, [this, out](uint32_t ev) { on_events(out, ev); });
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
    if (in_start_ > 0 && in_start_ >= in_.size() / 2) {
        in_.erase(0, in_start_);
        in_start_ = 0;
    }
    // Read straight into the buffer's spare room; no bounce copy.
    size_t used = in_.size();
    in_.resize(used + kReadChunk);
    for (;;) {
        ssize_t n = ::read(in_fd_.get(), in_.data() + used, kReadChunk);
        in_.resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n > 0) return ReadResult::data;
        if (n == 0) return ReadResult::eof;
        if (errno == EINTR) {
            in_.resize(used + kReadChunk);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::again;
        return ReadResult::error;
    }
}

void Channel::consume(size_t n) {
    in_start_ += n;
    if (in_start_ >= in_.size()) {
        in_.clear();
        in_start_ = 0;
    }
}

void Channel::send(std::string bytes) {
    if (write_failed_ || bytes.empty()) return;
    queued_ += bytes.size();
    out_.push_back(std::move(bytes));
    if (queued_ > high_water()) above_ = true;
    if (out_.size() == 1) flush();  // the queue was empty: try to write at once
}

void Channel::flush() {
    int fd = socket_ ? in_fd_.get() : out_fd_.get();
    while (!out_.empty()) {
        iovec iov[kMaxIov];
        int count = 0;
        size_t offset = out_offset_;
        for (auto it = out_.begin(); it != out_.end() && count < kMaxIov; ++it, ++count) {
            iov[count].iov_base = it->data() + offset;
            iov[count].iov_len = it->size() - offset;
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
            update_registration();
            if (on_write_error) loop_.defer(on_write_error);
            return;
        }
        size_t written = static_cast<size_t>(n);
        queued_ -= written;
        while (written > 0) {
            size_t left = out_.front().size() - out_offset_;
            if (written >= left) {
                written -= left;
                out_.pop_front();
                out_offset_ = 0;
            } else {
                out_offset_ += written;
                written = 0;
            }
        }
    }
    update_registration();
    if (above_ && queued_ <= high_water() / 2) {
        above_ = false;
        if (on_drained) loop_.defer(on_drained);
    }
}

} // namespace zelm::daemon
