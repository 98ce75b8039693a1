// The daemon request table: 30 remote-file slots and the reply slot. Every
// request to the daemon waits in one slot; the dispatcher stores the
// daemon's answer in the one slot that waits. At most one slot waits at a
// time, so answers need no other matching.
#pragma once

#include "state/state.h"

namespace zelm::messaging::requests {

// The slots are kept with the library's state (state.h).
using state::kFileSlots;
using state::kReplySlot;
using state::kSlotCount;
using state::kSlotFree;
using state::kSlotOpen;
using state::kSlotWaiting;
using state::RequestSlot;

RequestSlot& slot(int index);

// Empties every remote-file slot (not the reply slot); start-up clears the
// table like the entry table, freeing nothing.
void reset_file_slots();

// Marks a slot as waiting for the daemon's answer.
void begin_wait(int index);

// Index of the lowest waiting slot, or -1.
int waiting_slot();

// The daemon's answers that are stored here: FACK, FNAK, QUERYP, AACK,
// ANAK, DACK, DNAK, EACK, ENAK, EDONE, EERROR.
bool is_request_answer(int category);

// Stores an answer in the waiting slot; false only when the body cannot be
// copied (ZELM_E_MALLOC). An answer nobody waits for is ignored.
bool store_answer(int category, const char* body, int length);

} // namespace zelm::messaging::requests
