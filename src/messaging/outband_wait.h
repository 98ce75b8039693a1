// How every wait for an answer works, from the sender's acknowledgement
// wait up to the application layer: it reads and dispatches messages on the
// calling thread until what it waits for has been recorded, while the peer
// it waits on is the queue's out-of-band channel so that other peers'
// messages are queued, not acted on out of turn.
#pragma once

#include <initializer_list>

#include "messaging/reader.h"
#include "zelm.h"

namespace zelm::messaging {

// Makes `handle` the out-of-band channel while it lives. With categories,
// only those bypass the queue; without, the channel's set stays as it is.
// A wait nested inside another (a callback's send, a peer named during
// dispatch) gives the outer wait its channel back when it ends.
class OutbandWait {
  public:
    OutbandWait(int handle, std::initializer_list<int> categories = {});
    ~OutbandWait();
    OutbandWait(const OutbandWait&) = delete;
    OutbandWait& operator=(const OutbandWait&) = delete;

    // False when the category set could not be allocated (ZELM_E_MALLOC is
    // set); the channel then lets every category through.
    bool ready() const { return ready_; }

  private:
    bool ready_ = true;
    int* set_ = nullptr;
    int outer_channel_ = -1;
    int* outer_set_ = nullptr;
};

// Reads and dispatches one message at a time until done() holds. False
// when a read fails first (the daemon gone, the channel closed).
template <typename Done> bool read_until(Done&& done, int notify = 1) {
    while (!done()) {
        if (!read_and_dispatch_one(notify)) return done();
    }
    return true;
}

// The category recorded last for a peer is one of these.
inline bool category_in(int category, std::initializer_list<int> set) {
    for (int c : set)
        if (c == category) return true;
    return false;
}

} // namespace zelm::messaging
