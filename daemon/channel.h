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
// Buffers. Input is read into blocks that are never zero-filled. A packet
// that is forwarded whole is handed to the destination's output queue by
// reference to its block (shared ownership), not copied: streaming costs the
// daemon one read and one write per byte and nothing more. Small packets are
// copied and coalesced instead, so that one writev carries many of them and a
// tiny packet never pins a large block. A queue is charged for the blocks its
// references keep alive, so the high-water mark bounds memory, not just bytes.
// Writes are batched: send() only queues, and the queue is written once at
// the end of the event-loop round, one writev for everything that round
// produced for that destination.
//
// Splicing. Between two pipe channels a large packet need not pass through
// the daemon's memory at all: once its header is read and the rest of it
// waits in the sender's pipe, that rest is queued at the destination as a
// splice item, and flush() moves it pipe to pipe with splice(2), by page
// reference. Until the item is done the sender's input is held (not read),
// because its next bytes belong to that packet. The hold is short: when the
// destination's pipe stays full for the splice-hold time, or the sender must
// be read at once (its process ended) or goes away, the splice is "settled":
// the rest is read and queued as ordinary bytes, so a receiver that does not
// read holds up its senders' other traffic no longer than that, and then
// only by the high-water mark as before. A destination that fails or goes
// away first drops the rest from the sender's pipe. Either way the sender's
// next packet is read from its first byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "event_loop.h"
#include "unique_fd.h"

namespace zelm::daemon {

// Storage that input is read into; forwarded packets point into it.
struct InputBlock {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
};

class Channel {
  public:
    // `out` may be empty: the channel is then a socket and `in` is used both ways.
    Channel(EventLoop& loop, UniqueFd in, UniqueFd out);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    static void set_high_water(size_t bytes);
    static size_t high_water();
    // Bytes queued (as charged) in all channels together.
    static size_t total_queued();
    // How long a splice may wait for a full destination pipe, holding its
    // sender, before the rest is read and queued.
    static void set_splice_hold(std::chrono::milliseconds hold);

    // Called when the input is ready to read (also on hang-up or error).
    std::function<void()> on_readable;
    // Called after a write brought a queue that was over the high-water mark
    // down to the low mark.
    std::function<void()> on_drained;
    // Called (deferred) when writing failed; the peer is gone.
    std::function<void()> on_write_error;
    // Called (deferred) when a write emptied the queue.
    std::function<void()> on_flushed;

    enum class ReadResult { data, again, eof, error };
    // Reads one chunk into the input buffer: as much as the block has room
    // for, or at most the limit set for this one read.
    ReadResult read_some();
    // The next read takes at most `bytes`: while large packets stream in,
    // the owner stops a read after the next header, so that the body can stay
    // in the pipe for splice.
    void limit_next_read(size_t bytes) { read_limit_ = bytes; }
    // Whether the last read_some() filled all the room it offered: more input
    // is probably waiting.
    bool last_read_full() const { return last_read_full_; }
    std::string_view input() const {
        if (!in_block_) return {};
        return std::string_view(in_block_->bytes.get() + in_start_, in_end_ - in_start_);
    }
    void consume(size_t n);

    // Starts or stops watching the input.
    void set_reading(bool on);
    bool reading() const { return reading_; }
    // Stops reading for good (end of input seen) and closes the input side
    // of a pipe channel.
    void close_input();
    bool input_open() const { return in_fd_.valid() && !input_closed_; }

    // Queues bytes; they are written at the end of the current round.
    void send(std::string bytes);
    // Queues bytes that lie in `from`'s current input (a packet being
    // forwarded): large ones by reference to its block, small ones copied.
    void send_input(const Channel& from, std::string_view bytes);
    // Whether a splice may be queued here now: a pipe channel that works,
    // with an empty queue (it writes what is queued first), so that the
    // sender is not held behind other traffic.
    bool can_splice_into();
    // Whether at least `bytes` wait unread in this pipe channel's input.
    bool pipe_holds(size_t bytes);
    // Queues `prefix` (the start of a packet: the whole of `from`'s buffered
    // input, which the caller then consumes) and the `rest` bytes of that
    // packet, which wait in `from`'s pipe (pipe_holds), as a splice item.
    void send_spliced(Channel& from, std::string_view prefix, size_t rest);
    // True while this channel's input is held for a splice.
    bool splice_pending() const { return splicing_to_ != nullptr; }
    // Writes what the descriptor takes now.
    void flush();
    // Drops everything queued: the process is gone or being closed, and
    // what waited for it no longer counts against any bound.
    void discard_queue();
    size_t queued() const { return queued_; }
    bool over_high_water() const { return queued_ > high_water(); }
    bool write_failed() const { return write_failed_; }

    int input_fd() const { return in_fd_.get(); }

  private:
    struct OutItem {
        std::string owned;                       // bytes the queue owns, or
        std::shared_ptr<const InputBlock> block; // the block that `view` lies in, or
        Channel* splice_from = nullptr;          // the channel whose pipe holds them
        std::string_view view;
        size_t splice_left = 0; // bytes still to splice
        size_t charge = 0;      // added to queued_ while queued
        std::string_view bytes() const { return block ? view : std::string_view(owned); }
    };
    void queue_bytes(std::string_view bytes, std::string* owned);
    void charge(size_t bytes);
    void discharge(size_t bytes);
    void fail_write();
    // Moves the splice item at the head of the queue; false when this pipe
    // is full (or broke) and the rest has to wait.
    bool splice_front();
    // Source side: reads the rest of the packet being spliced and queues it
    // at the destination as ordinary bytes, and reads on.
    void settle_splice();
    // Destination side: every splice item is given up; the senders drop the
    // rest of those packets from their pipes and read on.
    void drop_splices();
    void hold_for_splice(Channel& from);
    void end_splice();
    void cancel_splice_timer();
    void note_taken_from_pipe(size_t n);
    // Reads exactly `n` bytes that wait in the input pipe, into `out` (or
    // drops them when `out` is null).
    void take_from_pipe(size_t n, std::string* out);
    void after_queueing();
    void update_registration();
    void on_events(int fd, uint32_t events);

    EventLoop& loop_;
    UniqueFd in_fd_;
    UniqueFd out_fd_; // empty for a socket
    bool socket_;
    bool reading_ = false;
    bool in_registered_ = false;
    bool out_registered_ = false;

    std::shared_ptr<InputBlock> in_block_;
    size_t in_start_ = 0; // first unconsumed byte in the block
    size_t in_end_ = 0;   // end of the bytes read

    std::deque<OutItem> out_;
    size_t out_offset_ = 0;                    // bytes of out_.front() already written
    size_t queued_ = 0;                        // bytes queued plus the blocks they keep alive
    const InputBlock* last_charged_ = nullptr; // block last charged to queued_
    bool flush_pending_ = false;
    std::shared_ptr<Channel*> self_; // lets a deferred flush see that the channel is gone
    bool above_ = false;
    bool write_failed_ = false;
    bool input_closed_ = false;
    Channel* splicing_to_ = nullptr;      // input held for a splice into that channel
    EventLoop::TimerId splice_timer_ = 0; // settles the splice waiting in the queue
    size_t read_limit_ = 0;               // for the next read; 0: none
    bool last_read_full_ = false;
    // Bytes known to wait in the input pipe, as last counted less what was
    // taken since: only the daemon reads the pipe, so it is a floor and saves
    // counting again for every packet.
    size_t pipe_floor_ = 0;
};

} // namespace zelm::daemon
