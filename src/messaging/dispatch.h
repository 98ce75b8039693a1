// Dispatch: the one place where an incoming message takes effect.
// Internal; the C interface is in zelm.h (zelm_parse_message).
#pragma once

#include <string_view>

namespace zelm::messaging {

// Whether a KILL from `source` may end this process: the daemon's, the
// parent's, or one typed at the console in debug console mode. Safe on the
// input thread without the library lock (the mode is read only for the
// console's source name).
bool may_kill_us(std::string_view source);

// When the end of the peer of `handle` has arrived and waits undispatched,
// acts on it now, as its dispatch would (the entry freed or lost, the
// callbacks told), and returns true: nothing sent now would reach the peer.
bool act_on_arrived_end(int handle);

int parse_message(const char* source, const char* destination, const char* body, int category,
                  int length);

} // namespace zelm::messaging
