// Ends of peers that have arrived but not been acted on (peer_ends.h).
#include "messaging/peer_ends.h"

#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "state/state.h"

namespace zelm::messaging {

namespace {

struct HeardEnd {
    int unread = 0;     // notices framed and not yet dispatched
    bool acted = false; // a send acted on the end before they were
    std::string text;   // the first notice's
};

struct PeerEnds {
    std::mutex mutex;
    std::map<std::string, HeardEnd, std::less<>> ends;
    std::atomic<int> count{0}; // ends.size(), read without the mutex
};

PeerEnds& peer_ends() {
    // Never destroyed: the input thread may frame packets during exit.
    alignas(PeerEnds) static unsigned char storage[sizeof(PeerEnds)];
    static PeerEnds* instance = ::new (storage) PeerEnds();
    return *instance;
}

} // namespace

void note_peer_end(std::string_view source, std::string_view text) {
    PeerEnds& p = peer_ends();
    std::lock_guard lock(p.mutex);
    auto [it, added] = p.ends.try_emplace(std::string(source));
    HeardEnd& end = it->second;
    if (added) {
        // As the dispatch records it: up to the first NUL (the padding), and
        // only what the signal text can hold.
        text = text.substr(0, text.find('\0'));
        end.text.assign(text.substr(0, zelm::state::kSignalBufferSize - 1));
        p.count.store(static_cast<int>(p.ends.size()), std::memory_order_release);
    }
    ++end.unread;
}

bool take_peer_end(std::string_view address, std::string& text) {
    PeerEnds& p = peer_ends();
    if (p.count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(p.mutex);
    auto it = p.ends.find(address);
    if (it == p.ends.end() || it->second.acted) return false;
    it->second.acted = true;
    text = it->second.text;
    return true;
}

bool peer_end_dispatched(std::string_view source) {
    PeerEnds& p = peer_ends();
    if (p.count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(p.mutex);
    auto it = p.ends.find(source);
    if (it == p.ends.end()) return false;
    bool acted = it->second.acted;
    if (--it->second.unread <= 0) {
        p.ends.erase(it);
        p.count.store(static_cast<int>(p.ends.size()), std::memory_order_release);
    }
    return acted;
}

void forget_peer_ends() {
    PeerEnds& p = peer_ends();
    std::lock_guard lock(p.mutex);
    p.ends.clear();
    p.count.store(0, std::memory_order_release);
}

} // namespace zelm::messaging
