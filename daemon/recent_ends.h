// How the last processes ended, so that a packet to one that has just ended
// is answered with the way it ended, not only "not running": a tool that
// starts waiting for a program after its end still learns how it went.
// Bounded: past kCapacity ends the oldest is forgotten. Event loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zelm::daemon {

class RecentEnds {
  public:
    static constexpr size_t kCapacity = 256;

    void remember(const std::string& address, std::string notice) {
        uint64_t seq = ++last_seq_;
        notices_.insert_or_assign(address, Notice{std::move(notice), seq});
        order_.emplace_back(address, seq);
        if (order_.size() > kCapacity) {
            auto& [oldest, oldest_seq] = order_.front();
            // An address ended again since keeps its newer notice.
            if (auto it = notices_.find(oldest);
                it != notices_.end() && it->second.seq == oldest_seq)
                notices_.erase(it);
            order_.pop_front();
        }
    }

    // The notice of the address's last end, or null when none is remembered.
    const std::string* notice(std::string_view address) const {
        auto it = notices_.find(std::string(address));
        return it == notices_.end() ? nullptr : &it->second.text;
    }

  private:
    struct Notice {
        std::string text;
        uint64_t seq;
    };
    std::unordered_map<std::string, Notice> notices_;
    std::deque<std::pair<std::string, uint64_t>> order_;
    uint64_t last_seq_ = 0;
};

} // namespace zelm::daemon
