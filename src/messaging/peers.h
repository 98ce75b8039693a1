// Naming the peer behind an address. Internal; the C interface is in zelm.h
// (zelmP_find_entry_exact).
#pragma once

namespace zelm::messaging {

// The entry in use whose address is `address`. Without one: -1 and
// ZELM_E_SOURCE when `exact`, otherwise a new entry for the peer (its
// program asked of the daemon), or -1 with ZelmErrorNo set.
int find_entry(const char* address, int exact);

} // namespace zelm::messaging
