// Channels that are closed once their last answer is written: an ANAK
// before the port drops a connection, the DACK before a detached process's
// channel goes. Closing at once would discard what is still queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "channel.h"
#include "event_loop.h"

namespace zelm::daemon {

class Linger {
  public:
    explicit Linger(EventLoop& loop) : loop_(loop) {}
    Linger(const Linger&) = delete;
    Linger& operator=(const Linger&) = delete;

    // Takes the channel, stops reading it, and closes it when its queue is
    // written, when writing fails, or after `limit` (a peer that does not
    // read cannot keep it open).
    void close_after_flush(std::unique_ptr<Channel> channel,
                           std::chrono::milliseconds limit = std::chrono::seconds(2));
    size_t size() const { return channels_.size(); }

  private:
    struct Entry {
        std::unique_ptr<Channel> channel;
        EventLoop::TimerId timer = 0;
    };
    void close(uint64_t id);

    EventLoop& loop_;
    std::map<uint64_t, Entry> channels_;
    uint64_t next_id_ = 1;
};

} // namespace zelm::daemon
