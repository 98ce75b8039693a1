// Shared rules over the handle table, for the operations of every subsystem.
#pragma once

#include "zelm.h"

namespace zelm::core {

bool in_use(const ZelmEntry& e);

// Both non-null and equal.
bool same_text(const char* a, const char* b);

// Handle check of the operations: ZELM_E_HANDLE and 0 outside the table.
int check_handle(int handle);

// True when some ENTRY_DISABLED entry names the peer's program.
bool is_disabled_program(const ZelmEntry& peer);

// Copies the text of the last message from the peer, with its NUL, into
// `out`: KILL, INTR and SRVR_ERR texts from the signal data buffer, others
// from lastText; by length, so that binary bodies arrive whole.
void copy_last_text(const ZelmEntry& e, char* out);

// A new ENTRY_ACTIVE entry for a peer that wrote first, with its address and,
// under the daemon, its program name. -1 with ZelmErrorNo set on failure.
int new_entry_for(const char* address);

} // namespace zelm::core
