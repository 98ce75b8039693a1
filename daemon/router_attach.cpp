// Processes that come and go without being started or ending: attaching
// through the TCP port and DETACH. See router.h for the rules.
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "log.h"
#include "peer_text.h"
#include "router.h"

namespace zelm::daemon {
namespace {

// A host name as an address may carry it: letters, digits, '.', '-', '_'.
bool valid_host(std::string_view host) {
    if (host.empty() || host.size() > kMaxEchoedName) return false;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

} // namespace

void Router::set_callbacks(Process& p) {
    const std::string address = p.address;
    const bool family = p.family;
    p.channel->on_readable = [this, address] { on_readable(address); };
    p.channel->on_drained = [this, address] { on_drained(address); };
    p.channel->on_write_error = [this, address, family] {
        if (family) {
            end_process(address, "channel write failed");
        } else {
            Log::event("standard input of %s closed", address.c_str());
        }
    };
}

std::string Router::attach_refusal(std::string_view address) const {
    size_t at = address.find('@');
    std::string_view digits = address.substr(0, at);
    int pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (at == std::string_view::npos || digits.empty() || ec != std::errc() ||
        end != digits.data() + digits.size() || pid <= 0 || digits[0] == '+' ||
        !valid_host(address.substr(at + 1)))
        return "the source is not an address pid@host";
    if (processes_.count(address)) return "a process with this address is running";
    if (shutting_down_) return "the daemon is shutting down";
    return {};
}

void Router::attach(std::unique_ptr<Channel> channel, std::string address, std::string program,
                    std::string peer, bool own_user) {
    auto p = std::make_unique<Process>();
    p->address = std::move(address);
    p->seq = next_seq_++;
    p->program = std::move(program);
    p->pid = -1; // nothing of ours to signal or reap
    p->shown_pid = static_cast<pid_t>(std::strtol(p->address.c_str(), nullptr, 10));
    p->parent = "dro";
    p->attached = true;
    p->peer = std::move(peer);
    p->own_user = own_user;
    p->channel = std::move(channel);
    p->stderr_tokens = 50;
    p->stderr_refill = std::chrono::steady_clock::now();
    set_callbacks(*p);
    p->channel->set_reading(true);
    const std::string addr = p->address;
    Log::event("attach %s (%s) from %s", addr.c_str(), loggable(p->program).c_str(),
               p->peer.c_str());
    Process& ref = *p;
    processes_[addr] = std::move(p);
    send_from_daemon(ref, "dro", "AACK", "");
    // Packets that came right behind the ATTACH are already buffered.
    if (!ref.channel->input().empty())
        loop_.defer([this, addr] {
            if (Process* q = find(addr); q && q->paused_on.empty()) process_input(*q, false);
        });
}

void Router::detach(Process& sender, std::string_view body) {
    if (!body.empty()) {
        if (may_log(sender, "refused detach"))
            Log::event("refused DETACH from %s: it carries a body", sender.address.c_str());
        send_from_daemon(sender, "dro", "DNAK", "DETACH takes no body");
        return;
    }
    sender.detaching = true;
    send_from_daemon(sender, "dro", "DACK", "");
    // It leaves routing once the packets of this round are handled, so that
    // nothing of the sender is touched while its input is being framed.
    const std::string address = sender.address;
    loop_.defer([this, address] { complete_detach(address); });
}

void Router::complete_detach(const std::string& address) {
    Process* p = find(address);
    if (!p || p->ending || !p->detaching) return; // it ended first
    Log::event("detach %s (%s)%s%s", address.c_str(), loggable(p->program).c_str(),
               p->attached ? ", attached from " : "", p->peer.c_str());
    std::unique_ptr<Process> owned = retire(address, "detached");
    // A child stays in children_ and is reaped when it exits; as its entry
    // is gone, that is not announced again.
    linger_.close_after_flush(std::move(owned->channel));
    check_session_done();
}

void Router::evict_attached(const std::string& address) {
    Process* p = find(address);
    if (!p || !p->attached) return;
    Log::event("%s attached from %s claimed the address of a new child: closing it",
               address.c_str(), p->peer.c_str());
    p->exit_notice = "address taken by a new process";
    refuse_connection(*p, "its address belongs to a new child");
}

} // namespace zelm::daemon
