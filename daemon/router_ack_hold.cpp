// Acknowledgements held for the answer behind them.
//
// A server's library acknowledges a CMD the moment it reads it and answers
// it (DONE or ERROR) when its callback returns, usually microseconds later.
// Passed on at once, the ACK to another host costs a NATS message of its
// own; held until the answer comes, both leave in one. The hold is short
// (--ack-hold) because a slow callback should not keep its client from
// learning that the CMD arrived. To a client on this host the gain is one
// wake-up of the client, which on a busy machine costs less than arming
// and cancelling the timer, so those are held only when asked for.
#include "router.h"
#include "wire/category.h"

namespace zelm::daemon {

bool Router::hold_ack(Process& sender, int code, std::string_view dest, std::string_view bytes) {
    if (code != wire::kAck || sender.ending) return false;
    // Only the ACK of a CMD still open from `dest`: an answer is on its way.
    if (!sender.open_cmds.contains(std::string(dest))) return false;
    bool remote = !find(dest) && !remote_host(dest).empty();
    auto hold = remote ? options_.ack_hold_remote : options_.ack_hold_local;
    if (hold.count() <= 0) return false;
    sender.held_ack.assign(bytes);
    const std::string address = sender.address;
    sender.held_ack_timer = loop_.add_timer(hold, [this, address] {
        if (Process* p = find(address)) {
            p->held_ack_timer = 0;
            release_held_ack(*p);
        }
    });
    return true;
}

void Router::release_held_ack(Process& sender) {
    if (sender.held_ack.empty()) return;
    if (sender.held_ack_timer) loop_.cancel_timer(sender.held_ack_timer);
    sender.held_ack_timer = 0;
    std::string bytes = std::move(sender.held_ack);
    sender.held_ack.clear();
    wire::PacketView pkt;
    if (!wire::split_packet(std::string_view(bytes).substr(wire::kLengthDigits), pkt)) return;
    route_packet(sender, pkt, bytes, false);
}

} // namespace zelm::daemon
