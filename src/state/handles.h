// The handle table (ZelmMessage): one entry per peer, named by its index,
// and the rules over it that every layer shares. Naming a peer that wrote
// first asks the daemon, so it lives with messaging (messaging/peers.h).
#pragma once

#include "zelm.h"

namespace zelm::state {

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
// The same into a buffer of `size` bytes; false (and an empty text when
// there is room for one) when the text and its NUL do not fit. A negative
// size means the caller vouches for the room, as copy_last_text.
bool copy_last_text_n(const ZelmEntry& e, char* out, int size);

// The first free entry; -1 and ZELM_E_TABLE_FULL when there is none.
int new_handle(int* handle);
// The entry whose address and bare program name match, or -1.
int is_connected(const char* program, const char* address);
// Frees an entry; its strings stay until the field is assigned again.
void deinit_entry(int handle);
int deinit_entry_checked(int handle);
// The peer detached: the entry is free, its last category DETACH.
int disconnect_entry(int handle);
int handle_by_address(int* handle, const char* address);
int handle_by_program(int* handle, const char* program);
int handle_address(int handle, char** program, char** address);
void set_my_child(int handle, int flag);
// For a server address ("!" and a letter before the process's address),
// the entry of the process that runs it and the kind of server.
int identification(int handle, int* realHandle, int* serverKind);
int set_immediate_intr_kill(int handle, int on);

} // namespace zelm::state
