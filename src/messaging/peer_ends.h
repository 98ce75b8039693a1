// Ends of peers that have arrived but not been acted on. The daemon's
// SRVR_ERR about a peer waits in the inbox or the queue until a read
// dispatches it, and a program that only streams DATA to that peer never
// reads: without this its sends would go on succeeding into the void.
// Whoever frames a packet from the channel notes each such notice here; a
// send to the peer looks here first and acts on the end at once.
//
// Threads: noted by whichever thread frames the packet, taken and
// forgotten by the thread that reads messages. A mutex of its own guards
// it; while nothing is noted a look costs one atomic load.
#pragma once

#include <string>
#include <string_view>

namespace zelm::messaging {

// An SRVR_ERR from `source` (a peer, not "dro") with `text` was framed.
void note_peer_end(std::string_view source, std::string_view text);
// The end of `address` has been noted and not yet acted on: it is now
// (true, with the notice's text). Later notices of the same end are then
// passed over (peer_end_dispatched).
bool take_peer_end(std::string_view address, std::string& text);
// An SRVR_ERR from `source` is being dispatched, or was dropped unread.
// True when its end has been acted on already.
bool peer_end_dispatched(std::string_view source);
// Every notice framed so far is dropped unread (a new input source).
void forget_peer_ends();

} // namespace zelm::messaging
