// The capture file and the monitors: copies of every routed packet. See
// router.h ("Looking at traffic") for the rules.
#include <algorithm>

#include "log.h"
#include "pcapng.h"
#include "router.h"

namespace zelm::daemon {
namespace {

// Bytes of one packet that a monitor gets; its hex text stays well inside a
// packet, and a copy of a large packet costs its queue at most twice this.
constexpr size_t kMonitorCopy = 128 * 1024;

void append_hex(std::string& out, std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    size_t at = out.size();
    out.resize(at + 2 * bytes.size());
    for (unsigned char c : bytes) {
        out[at++] = kDigits[c >> 4];
        out[at++] = kDigits[c & 15];
    }
}

} // namespace

void Router::tap(std::string_view src, std::string_view dest, std::string_view bytes) {
    if (!tapping()) return;
    uint64_t ns = pcapng::now_ns();
    if (capture_) capture_->write(bytes, ns);
    if (monitors_.empty()) return;
    // A monitor's own traffic is not copied: the copies would tell of
    // themselves, and two monitors of each other for ever.
    if (monitors_.contains(bare_address(src)) || monitors_.contains(bare_address(dest))) return;
    std::string_view copied = bytes.substr(0, kMonitorCopy);
    size_t cost = 2 * copied.size() + 128;
    for (const auto& address : monitors_) {
        Process* m = find(address);
        if (!m || !m->channel || m->ending) continue;
        if (m->channel->queued() + cost > Channel::high_water() ||
            Channel::total_queued() + cost > options_.memory_ceiling) {
            ++m->monitor_dropped;
            continue;
        }
        std::string body = std::to_string(ns / 1000000000u) + " " +
                           std::to_string(ns % 1000000000u) + " " + std::to_string(bytes.size()) +
                           " " + std::to_string(m->monitor_dropped) + " ";
        append_hex(body, copied);
        std::string packet;
        if (!wire::append_packet(packet, m->address, "dro", "DATA", body)) continue;
        m->monitor_dropped = 0;
        m->channel->send(std::move(packet));
    }
}

bool Router::monitor_command(Process& sender, std::string_view command, std::string_view arg) {
    if (command != "monitor") return false;
    if (arg != "" && arg != "on" && arg != "off") {
        send_from_daemon(sender, "dro", "ENAK", "monitor takes on or off");
        return true;
    }
    if (arg == "off") {
        if (sender.monitor && may_log(sender, "monitor"))
            Log::event("monitor off: %s (%zu copies dropped since the last one)",
                       sender.address.c_str(), sender.monitor_dropped);
        sender.monitor = false;
        monitors_.erase(sender.address);
        send_from_daemon(sender, "dro", "EDONE", "");
        return true;
    }
    if (sender.attached && !sender.own_user) {
        if (may_log(sender, "monitor"))
            Log::event("refused monitor for %s (attached from %s): not the daemon's user",
                       sender.address.c_str(), sender.peer.c_str());
        send_from_daemon(sender, "dro", "ENAK",
                         "monitor needs a connection as the daemon's user or root");
        return true;
    }
    if (may_log(sender, "monitor"))
        Log::event("monitor on: %s (%s)", sender.address.c_str(), sender.program.c_str());
    sender.monitor = true;
    sender.monitor_dropped = 0;
    monitors_.insert(sender.address);
    send_from_daemon(sender, "dro", "EDONE", "");
    return true;
}

} // namespace zelm::daemon
