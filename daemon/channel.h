// A channel: the daemon's end of one process's connection, either two pipes
// (the child's standard input and output) or one socket.
//
// The channel owns its descriptors (non-blocking), an input buffer that the
// owner frames (packets or, for programs outside the family, lines) and an
// output queue of whole byte strings written with writev. It never interprets
// bytes; the router decides what they mean.
//
// Flow control. The output queue has a high-water mark. When it is passed the
// channel reports over_high_water(); the router then stops reading the
// senders that feed it, and when a write brings the queue down to the low
// mark the channel calls on_drained so that they can be read again. Nothing
// queued is ever dropped.
//
// Registration. A descriptor is registered with the loop only while the
// channel wants something from it: the input while reading is enabled, the
// output while bytes are queued. A paused input is therefore not registered
// at all, so a hang-up on it (which epoll reports whatever the mask) cannot
// wake the loop over and over; the owner re-reads it when it resumes.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "event_loop.h"
#include "unique_fd.h"

namespace zelm::daemon {

class Channel {
public:
    // `out` may be empty: the channel is then a socket and `in` is used both ways.
    Channel(EventLoop& loop, UniqueFd in, UniqueFd out);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    static void set_high_water(size_t bytes);
    static size_t high_water();

    // Called when the input is ready to read (also on hang-up or error).
    std::function<void()> on_readable;
    // Called after a write brought a queue that was over the high-water mark
    // down to the low mark.
    std::function<void()> on_drained;
    // Called (deferred) when writing failed; the peer is gone.
    std::function<void()> on_write_error;

    enum class ReadResult { data, again, eof, error };
    // Reads one chunk into the input buffer.
    ReadResult read_some();
    std::string_view input() const {
        return std::string_view(in_).substr(in_start_);
    }
    void consume(size_t n);

    // Starts or stops watching the input.
    void set_reading(bool on);
    bool reading() const { return reading_; }
    // Stops reading for good (end of input seen) and closes the input side
    // of a pipe channel.
    void close_input();
    bool input_open() const { return in_fd_.valid() && !input_closed_; }

    // Queues bytes and writes what the descriptor takes now.
    void send(std::string bytes);
    size_t queued() const { return queued_; }
    bool over_high_water() const { return queued_ > high_water(); }
    bool write_failed() const { return write_failed_; }

    int input_fd() const { return in_fd_.get(); }

private:
    void flush();
    void update_registration();
    void on_events(int fd, uint32_t events);

    EventLoop& loop_;
    UniqueFd in_fd_;
    UniqueFd out_fd_;  // empty for a socket
    bool socket_;
    bool reading_ = false;
    bool in_registered_ = false;
    bool out_registered_ = false;
    uint32_t socket_mask_ = 0;

    std::string in_;
    size_t in_start_ = 0;

    std::deque<std::string> out_;
    size_t out_offset_ = 0;  // bytes of out_.front() already written
    size_t queued_ = 0;
    bool above_ = false;
    bool write_failed_ = false;
    bool input_closed_ = false;
};

} // namespace zelm::daemon
