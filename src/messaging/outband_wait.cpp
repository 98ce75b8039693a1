// Out-of-band registration for the duration of a wait. See outband_wait.h.
#include "messaging/outband_wait.h"

#include "messaging/queue.h"

namespace zelm::messaging {

OutbandWait::OutbandWait(int handle, std::initializer_list<int> categories) {
    if (queue_outband_on()) {
        // Nested: the inner wait starts from an empty set, not the outer one.
        outer_channel_ = queue_get_outband(&outer_set_);
        queue_reset_outband();
    }
    if (categories.size() > 0) {
        if (queue_new_waitcat(&set_)) {
            for (int c : categories)
                if (c > 0 && c <= ZELM_FTELL) set_[c] = 1;
        } else {
            ready_ = false;
        }
    }
    queue_set_outband(handle, set_);
}

OutbandWait::~OutbandWait() {
    queue_reset_outband();
    if (outer_channel_ >= 0) queue_set_outband(outer_channel_, outer_set_);
    if (set_) queue_free_waitcat(&set_);
    if (outer_set_) queue_free_waitcat(&outer_set_);
}

} // namespace zelm::messaging
