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

void begin_wait(int index) {
    slots()[index].state = kSlotWaiting;
    slots()[index].reply_category = 0;
}

int waiting_slot() {
    for (int i = 0; i < kSlotCount; ++i)
        if (slots()[i].state == kSlotWaiting) return i;
    return -1;
}

bool is_request_answer(int category) {
    switch (category) {
    case ZELM_FACK:
    case ZELM_FNAK:
    case ZELM_QUERYP:
    case ZELM_AACK:
    case ZELM_ANAK:
    case ZELM_DACK:
    case ZELM_DNAK:
    case ZELM_EACK:
    case ZELM_ENAK:
    case ZELM_EDONE:
    case ZELM_EERROR:
        return true;
    default:
        return false;
    }
}

bool store_answer(int category, const char* body, int length) {
    int index = waiting_slot();
    if (index < 0) return true;
    RequestSlot& s = slots()[index];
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
