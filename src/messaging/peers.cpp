// Naming the peer behind an address: the entry that has it, or a new one
// for a peer that wrote first, named by the program that the daemon says
// runs there (process_list.h).
#include "messaging/peers.h"

#include <cstring>
#include <deque>
#include <string>

#include "messaging/outband_wait.h"
#include "messaging/process_list.h"
#include "state/handles.h"
#include "state/state.h"
#include "state/util.h"
#include "support/kbl.h"

namespace zelm::messaging {

using state::fail;
using state::in_use;
using state::lib;
using state::same_text;
using state::table_size;

namespace {

// A new ENTRY_ACTIVE entry for a peer that wrote first, with its address and,
// under the daemon, its program name. -1 with ZelmErrorNo set on failure.
int new_entry_for(const char* address) {
    ZelmErrorNo = 0;
    int handle;
    if (!zelm::state::new_handle(&handle)) return -1;
    ZelmEntry& e = ZelmMessage[handle];
    e.entryState = ENTRY_ACTIVE;
    e.lastCategory = 0;
    e.sendState = STREAM_IDLE;
    e.recvState = STREAM_IDLE;
    e.fWaiting = 0;
    e.localCallback = nullptr;
    e.fNoGlobalCallback = 0;

    // An entry that cannot be completed is given back rather than left in use
    // without an address, where nothing would ever free it.
    auto give_back = [&e](int code) {
        e.entryState = ENTRY_FREE;
        if (code) ZelmErrorNo = code;
        return -1;
    };
    // What we send to the peer goes out under our own address until a
    // message of the peer's says which of our addresses it wrote to.
    if (!zelm::state::assign_string(&e.address, address) ||
        !zelm::state::assign_string(&e.fromAddress, lib().own_address))
        return give_back(ZELM_E_MALLOC);
    if (ZelmChanType == CHAN_CONSOLE || ZelmChanType == CHAN_NONE) return handle;
    if (kbl_strcmp(address, "dro") == 0)
        return zelm::state::assign_string(&e.program, "dro") ? handle : give_back(ZELM_E_MALLOC);

    // The question goes to the daemon while a message is being dispatched:
    // everything else that arrives meanwhile waits in the queue, so nothing
    // overtakes the message that named this peer.
    std::string program;
    Lookup found;
    {
        OutbandWait hold(handle, {ZELM_QUERYP});
        found = program_at(address, program);
    }
    switch (found) {
    case Lookup::found:
        return zelm::state::assign_string(&e.program, program.c_str()) ? handle
                                                                       : give_back(ZELM_E_MALLOC);
    case Lookup::not_found:
        return give_back(0);
    case Lookup::unavailable:
        break;
    }
    return give_back(ZELM_E_QUERY_PROCESSES);
}

} // namespace

int find_entry(const char* address, int exact) {
    ZelmErrorNo = 0;
    for (int i = 0, n = table_size(); i < n; ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        if (in_use(e) && same_text(e.address, address)) return i;
    }
    if (exact) {
        fail(ZELM_E_SOURCE);
        return -1;
    }
    return new_entry_for(address);
}

namespace {
std::deque<int>& awaiting() {
    return zelm::state::lib().queue.starts_awaiting_answer;
}
} // namespace

int answered_entry(const char* source, int category) {
    bool start_answer = category == ZELM_ACCEPT || category == ZELM_REJECT;
    if (start_answer && std::strcmp(source, "dro") == 0 && !awaiting().empty())
        return awaiting().front();
    return find_entry(source, 1);
}

void await_start_answer(int handle) {
    awaiting().push_back(handle);
}

void forget_start_answer(int handle) {
    std::erase(awaiting(), handle);
}

} // namespace zelm::messaging
