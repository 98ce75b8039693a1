// The daemon request table: 30 remote-file slots and the reply slot. Every
// request to the daemon waits in one slot; the dispatcher stores the
// daemon's answer in the slot that waits for it.
//
// Several slots can wait at once: naming an unknown peer asks the daemon
// for its process list from inside dispatch, maybe while a file request
// waits, and a callback run during a wait may make a request of its own.
// So a slot says which answers it takes, and an answer goes to the oldest
// waiting slot that takes it. The daemon answers each process's requests
// of one kind in the order they came, so the oldest is the right one: a
// QUERYP never lands in a file slot, and two file requests never swap
// answers.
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
using state::SlotAnswer;

RequestSlot& slot(int index);

// Empties every remote-file slot (not the reply slot); start-up clears the
// table like the entry table, freeing nothing.
void reset_file_slots();

// The first free remote-file slot, or -1.
int free_file_slot();

// The slot for a request that is not about an open file: the reply slot,
// or, while a request waits in it (a process-list question asked from
// inside an FSTAT's wait), a free file slot lent for this one exchange.
// -1 when none is free. The caller frees a lent slot when done.
int reply_slot();

// Marks a slot as waiting for the daemon's answer of that kind.
void begin_wait(int index, SlotAnswer expects);

// The slot of one exchange with a daemon that is not about an open file
// (reply_slot()), waiting for `answer` and given back on every way out: a
// lent file slot goes back to free, the reply slot keeps its answer.
class ReplyWait {
  public:
    explicit ReplyWait(SlotAnswer answer);
    ~ReplyWait();
    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;
    // False when no slot was free.
    bool ok() const { return index_ >= 0; }
    RequestSlot& slot() const;
    int category() const { return slot().reply_category; }

  private:
    int index_;
};

// Which kind of answer a category is; none for every other category.
SlotAnswer answer_kind(int category);

// Index of the oldest slot that waits for this kind of answer, or -1.
int waiting_slot(SlotAnswer kind);

// The daemon's answers that are stored here: FACK, FNAK, QUERYP, AACK,
// ANAK, DACK, DNAK, EACK, ENAK, EDONE, EERROR.
bool is_request_answer(int category);

// Stores an answer in the slot that waits for it; false only when the body cannot be
// copied (ZELM_E_MALLOC). An answer nobody waits for is ignored.
bool store_answer(int category, const char* body, int length);

} // namespace zelm::messaging::requests
