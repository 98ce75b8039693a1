// The daemon request table. See daemon_requests.h.
#include "messaging/daemon_requests.h"

#include <cstdlib>
#include <cstring>

#include "support/kbl.h"

namespace zelm::messaging::requests {
namespace {
RequestSlot* slots() {
    return state::lib().requests;
}
} // namespace

RequestSlot& slot(int index) {
    return slots()[index];
}

void reset_file_slots() {
    for (int i = 0; i < kFileSlots; ++i) {
        // Nothing is freed: start-up clears the table like the entry table.
        slots()[i] = RequestSlot{};
    }
}

int free_file_slot() {
    for (int i = 0; i < kFileSlots; ++i)
        if (slots()[i].state == kSlotFree) return i;
    return -1;
}

int reply_slot() {
    if (slots()[kReplySlot].state != kSlotWaiting) return kReplySlot;
    return free_file_slot();
}

ReplyWait::ReplyWait(SlotAnswer answer) : index_(reply_slot()) {
    if (index_ >= 0) begin_wait(index_, answer);
}

ReplyWait::~ReplyWait() {
    if (index_ >= 0) slots()[index_].state = index_ == kReplySlot ? kSlotOpen : kSlotFree;
}

RequestSlot& ReplyWait::slot() const {
    return slots()[index_];
}

void begin_wait(int index, SlotAnswer expects) {
    RequestSlot& s = slots()[index];
    s.state = kSlotWaiting;
    s.reply_category = 0;
    s.expects = expects;
    s.wait_order = ++state::lib().request_order;
}

SlotAnswer answer_kind(int category) {
    switch (category) {
    case ZELM_FACK:
    case ZELM_FNAK:
        return SlotAnswer::file;
    case ZELM_QUERYP:
        return SlotAnswer::process_list;
    case ZELM_AACK:
    case ZELM_ANAK:
        return SlotAnswer::attach;
    case ZELM_DACK:
    case ZELM_DNAK:
        return SlotAnswer::detach;
    case ZELM_EACK:
    case ZELM_ENAK:
    case ZELM_EDONE:
    case ZELM_EERROR:
        return SlotAnswer::command;
    default:
        return SlotAnswer::none;
    }
}

int waiting_slot(SlotAnswer kind) {
    int oldest = -1;
    for (int i = 0; i < kSlotCount; ++i) {
        const RequestSlot& s = slots()[i];
        if (s.state != kSlotWaiting || s.expects != kind) continue;
        if (oldest < 0 || s.wait_order < slots()[oldest].wait_order) oldest = i;
    }
    return oldest;
}

bool is_request_answer(int category) {
    return answer_kind(category) != SlotAnswer::none;
}

bool store_answer(int category, const char* body, int length) {
    int index = waiting_slot(answer_kind(category));
    if (index < 0) return true;
    RequestSlot& s = slots()[index];
    // A file request has one answer: the next one goes to the next slot in
    // line (several reads may be in flight), though the slot stays in its
    // waiting state until its owner has taken the answer. A daemon command
    // takes EACK and then its verdict in the same slot.
    if (s.expects == SlotAnswer::file) s.expects = SlotAnswer::none;
    s.reply_category = category;
    s.reply_length = length;
    std::free(s.reply_body);
    s.reply_body = nullptr;
    if (body && length > 0) {
        s.reply_body = static_cast<char*>(kbl_malloc(static_cast<size_t>(length) + 1));
        if (!s.reply_body) {
            ZelmErrorNo = ZELM_E_MALLOC;
            return false;
        }
        std::memcpy(s.reply_body, body, static_cast<size_t>(length));
        s.reply_body[length] = '\0';
    }
    return true;
}

} // namespace zelm::messaging::requests
