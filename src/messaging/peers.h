// Naming the peer behind an address. Internal; the C interface is in zelm.h
// (zelmP_find_entry_exact).
#pragma once

namespace zelm::messaging {

// The entry in use whose address is `address`. Without one: -1 and
// ZELM_E_SOURCE when `exact`, otherwise a new entry for the peer (its
// program asked of the daemon), or -1 with ZelmErrorNo set.
int find_entry(const char* address, int exact);

// The entry a message from `source` is for: the entry whose blocking start
// was answered first for an ACCEPT or REJECT of the daemon, otherwise the
// entry with that address (-1 when none).
int answered_entry(const char* source, int category);
// Records that `handle` waits for the daemon's answer to its start, and
// that it no longer does.
void await_start_answer(int handle);
void forget_start_answer(int handle);

} // namespace zelm::messaging
