// Processes on other hosts, reached through the daemons there (cluster_link.h).
//
// A packet to "pid@host" for another host goes to that host's daemon
// unchanged; one that comes from there is checked (its source must be on
// the host that sent it, the destination must run here, KILL and INTR
// follow the same who-may-stop-whom rules as local ones) and delivered like
// a local one. Both daemons keep the pair in their processes' peer sets, so
// that the end of either side is told to the other as SRVR_ERR, and a lost
// host (no heartbeat, its daemon restarted, messages lost on the link) is
// told to every local process that talked to a process there.
//
// A start "host:program" is carried out by that host's daemon, only when it
// runs with --accept-remote-invoke and only from its own --path; the answer
// comes back as a packet from that daemon. QUERY? for an owner on another
// host and QUERYP? naming another host's daemon are relayed the same way.
// Starts and questions still waiting when their host is lost are answered
// here (REJECT, an empty QUERY or QUERYP), so that no asker waits for ever.
#include <signal.h>

#include <charconv>

#include "log.h"
#include "peer_text.h"
#include "router.h"
#include "wire/category.h"

namespace zelm::daemon {
namespace {

// Returns what follows the first '@', or an empty view when there is none: "412@alpha" gives
// "alpha", "alpha" gives "". Peers, askers and remote CMD keys are all matched to a host through
// this.
std::string_view host_of(std::string_view address) {
    size_t at = address.find('@');
    return at == std::string_view::npos ? std::string_view{} : address.substr(at + 1);
}

// "first\nrest": the first line and what follows it.
std::string_view take_line(std::string_view& text) {
    // Cuts the first line off `text` and moves `text` past its newline. With no newline the whole
    // text is the line and `text` becomes empty, so later calls return empty lines. For example,
    // "a\nb\nc" gives "a" and leaves "b\nc".
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    return line;
}

} // namespace

// Connects the link's events to this router; a host coming up needs nothing here. On failure
// ClusterLink::open returns null with `error` filled, and this returns false.
bool Router::open_cluster(ClusterOptions options, std::string& error) {
    ClusterLink::Events events;
    events.message = [this](const std::string& host, LinkKind kind, std::string_view body) {
        link_message(host, kind, body);
    };
    events.host_up = [](const std::string&) {};
    events.host_lost = [this](const std::string& host, const std::string& why) {
        host_lost(host, why);
    };
    // The paused list is moved out and its entry erased before anyone is resumed. A resumed sender
    // that forwards again and meets congestion adds itself to a fresh entry instead of the list
    // being walked.
    events.uncongested = [this](const std::string& host) {
        auto it = host_paused_.find(host);
        if (it == host_paused_.end()) return;
        std::vector<std::string> paused = std::move(it->second);
        host_paused_.erase(it);
        for (const auto& address : paused)
            resume(address);
    };
    cluster_ = ClusterLink::open(loop_, std::move(options), std::move(events), error);
    return cluster_ != nullptr;
}

// Non-empty only when a cluster is open and the address names a host other than this one. So a
// non-empty result means "reach it through the link", and hold_ack and answer rely on that.
std::string_view Router::remote_host(std::string_view address) const {
    if (!cluster_) return {};
    std::string_view host = host_of(address);
    if (host.empty() || host == options_.host) return {};
    return host;
}

// Keeps two counts per pair. `local.open_cmds[remote]` counts CMDs from the remote process that
// local has not answered. `remote_cmds_[remote][local]` counts CMDs local sent there that are
// still unanswered. A DONE or ERROR with no open entry changes nothing. Because an entry is erased
// at zero, contains() means at least one CMD is open.
void Router::note_remote_exchange(Process& local, std::string_view remote, int code,
                                  bool outgoing) {
    // As note_exchange: a CMD opens at its receiver, DONE or ERROR closes
    // the receiver's CMD at the one that answers it.
    auto close = [](std::unordered_map<std::string, unsigned>& open, std::string_view who) {
        auto it = open.find(std::string(who));
        if (it != open.end() && --it->second == 0) open.erase(it);
    };
    if (code == wire::kCmd) {
        unsigned& open = outgoing ? remote_cmds_[std::string(remote)][local.address]
                                  : local.open_cmds[std::string(remote)];
        // The count stops at 2^30 so a flood of CMDs cannot wrap it around to zero.
        if (open < 1u << 30) ++open;
    } else if (code == wire::kDone || code == wire::kError) {
        if (outgoing) {
            close(local.open_cmds, remote);
        } else if (auto it = remote_cmds_.find(std::string(remote)); it != remote_cmds_.end()) {
            close(it->second, local.address);
        }
    }
}

// If the link refuses the bytes, the sender gets SRVR_ERR in the destination's name, except when
// it was itself sending SRVR_ERR, so two errors never answer each other. The destination also
// leaves its peers, so a later loss of that host is not reported for it.
void Router::forward_remote(Process& sender, std::string_view dest, std::string_view host,
                            const wire::PacketView& pkt, std::string_view bytes) {
    std::string error;
    if (!cluster_->send(host, LinkKind::packet, bytes, error)) {
        if (may_log(sender, "dead address"))
            Log::event("packet from %s to %s (%s) not sent: %s", sender.address.c_str(),
                       loggable(dest, kMaxEchoedName).c_str(),
                       loggable(pkt.category, kMaxEchoedName).c_str(), error.c_str());
        if (pkt.category != "SRVR_ERR")
            send_from_daemon(sender, echoed_address(dest), "SRVR_ERR", error);
        sender.peers.erase(std::string(dest));
        return;
    }
    log_route(sender, pkt, bytes.size(), false);
    sender.peers.insert(std::string(dest));
    // An unknown category becomes kNone, which note_remote_exchange ignores.
    note_remote_exchange(sender, dest, wire::category_code(pkt.category).value_or(wire::kNone),
                         true);
    // The packet already went out; congestion only stops the sender's further input until the
    // uncongested event resumes it.
    if (cluster_->congested(host)) pause_for_host(sender, host);
}

// A sender already paused, or one without a channel, is left alone, so an address sits in at most
// one paused list. `paused_on` records which host holds it.
void Router::pause_for_host(Process& sender, std::string_view host) {
    if (!sender.paused_on.empty() || !sender.channel) return;
    Log::packet("pausing %s: the link to host %.*s is congested", sender.address.c_str(),
                static_cast<int>(host.size()), host.data());
    sender.paused_on = "@" + std::string(host);
    sender.channel->set_reading(false);
    auto it = host_paused_.find(host);
    if (it == host_paused_.end())
        it = host_paused_.emplace(std::string(host), std::vector<std::string>{}).first;
    it->second.push_back(sender.address);
}

// Packets the daemon itself sends to another host. If append_packet refuses the fields, nothing is
// sent or logged. A failed send is only logged, rate-limited per host, and nobody is answered.
void Router::send_over_link(std::string_view host, std::string_view dest, std::string_view src,
                            std::string_view category, std::string_view body) {
    std::string bytes, error;
    if (!wire::append_packet(bytes, dest, src, category, body)) return;
    tap(src, dest, bytes);
    if (!cluster_->send(host, LinkKind::daemon, bytes, error) &&
        may_log_host(host, "unsent packet"))
        Log::event("%.*s from %s to %s not sent: %s", static_cast<int>(category.size()),
                   category.data(), loggable(src).c_str(), loggable(dest).c_str(), error.c_str());
}

// A local invoker is answered directly and a remote one over its host's link. If there is neither
// a local process nor a remote host, the answer is dropped.
void Router::answer(const Invoker& to, std::string_view src, std::string_view category,
                    std::string_view body) {
    if (to.local)
        send_from_daemon(*to.local, src, category, body);
    else if (std::string_view host = remote_host(to.address); !host.empty())
        send_over_link(host, to.address, src, category, body);
}

// The question is recorded only after the link accepts it, so host_lost answers only what was
// really sent. The record holds the asker, the source the answer is expected from, and the
// category that will settle it. A false return leaves the reply to the caller.
bool Router::relay_remote(Process& asker, std::string_view host, LinkKind kind, int answer,
                          std::string_view body, std::string_view source) {
    std::string error;
    if (!cluster_ || !cluster_->send(host, kind, body, error)) return false;
    pending_remote_.emplace(std::string(host), Pending{asker.address, std::string(source), answer});
    return true;
}

void Router::link_message(const std::string& host, LinkKind kind, std::string_view body) {
    switch (kind) {
    case LinkKind::packet:
    case LinkKind::daemon:
        link_packet(host, kind == LinkKind::daemon, body);
        return;
    case LinkKind::invoke:
        link_invoke(host, body);
        return;
    case LinkKind::query:
    case LinkKind::query_procs:
        link_question(host, kind, body);
        return;
    }
}

// Every path through here either tells the link the bytes were delivered or adds them to the
// destination's held_acks. That is what lets the sending daemon send more.
void Router::link_packet(const std::string& host, bool from_daemon, std::string_view bytes) {
    wire::Frame frame = wire::next_frame(bytes);
    wire::PacketView pkt;
    // The message must hold exactly one complete frame; trailing bytes make it malformed.
    if (frame.status != wire::FrameStatus::complete || frame.size != bytes.size() ||
        !wire::split_packet(bytes.substr(wire::kLengthDigits), pkt)) {
        if (may_log_host(host, "malformed packet"))
            Log::event("cluster: host %s sent a malformed packet (%zu bytes): dropped",
                       loggable(host).c_str(), bytes.size());
        cluster_->delivered(host, bytes.size());
        return;
    }
    std::string src(bare_address(pkt.src));
    std::string_view dest_address = bare_address(pkt.dest);
    auto code = wire::category_code(pkt.category).value_or(wire::kNone);
    // Only packets from processes are checked for a source on the sending host. A daemon's own
    // packets carry sources such as "dro".
    if (!from_daemon && host_of(src) != host) {
        if (may_log_host(host, "forged source"))
            Log::event("cluster: refused packet from host %s with source %s: not a process there",
                       loggable(host).c_str(), loggable(src, kMaxEchoedName).c_str());
        cluster_->delivered(host, bytes.size());
        return;
    }
    Process* dest = find(dest_address);
    // SRVR_ERR is not sent back for a daemon packet or for a SRVR_ERR, so two hosts cannot bounce
    // errors about a vanished process back and forth.
    if (!dest || dest->ending || !dest->channel) {
        cluster_->delivered(host, bytes.size());
        if (!from_daemon && code != wire::kSrvrErr)
            send_over_link(host, src, echoed_address(dest_address), "SRVR_ERR",
                           "process " + echoed_name(dest_address) + " is not running");
        return;
    }
    if (from_daemon) {
        // Answers to what this daemon relayed settle the waiting entry.
        for (auto [it, end] = pending_remote_.equal_range(host); it != end; ++it) {
            bool answers = it->second.answer == code ||
                           (it->second.answer == wire::kAccept && code == wire::kReject);
            if (answers && it->second.asker == dest->address && it->second.source == pkt.src) {
                pending_remote_.erase(it);
                break;
            }
        }
        // An ACCEPT's body is the new process's address. It becomes a peer only if it lies on the
        // answering host, so its end or that host's loss later reaches the asker.
        if (code == wire::kAccept && host_of(body_text(pkt)) == host)
            dest->peers.insert(std::string(body_text(pkt)));
        // The daemon there reports one of its processes gone, so every record of exchanges with it
        // is dropped here.
        if (code == wire::kSrvrErr && host_of(src) == host) {
            dest->peers.erase(src);
            dest->open_cmds.erase(src);
            if (auto it = remote_cmds_.find(src); it != remote_cmds_.end())
                it->second.erase(dest->address);
        }
    } else {
        // KILL comes only from the parent. INTR also comes from a process that has a CMD open with
        // the destination in either direction. Anything else is answered with NAK and not
        // delivered.
        if (code == wire::kKill || code == wire::kIntr) {
            bool allowed = dest->parent == src;
            if (!allowed && code == wire::kIntr) {
                auto it = remote_cmds_.find(src);
                allowed = dest->open_cmds.contains(src) ||
                          (it != remote_cmds_.end() && it->second.contains(dest->address));
            }
            if (!allowed) {
                cluster_->delivered(host, bytes.size());
                send_over_link(
                    host, src, dest->address, "NAK",
                    signal_refusal(src, *dest, code, may_log_host(host, "refused signal")));
                return;
            }
        }
        dest->peers.insert(src);
        note_remote_exchange(*dest, src, code, false);
    }
    tap(pkt.src, pkt.dest, bytes);
    if (Log::verbose())
        Log::packet("route %s (host %s) -> %s %s (%zu bytes)", loggable(src).c_str(),
                    loggable(host).c_str(), dest->address.c_str(),
                    loggable(pkt.category, kMaxEchoedName).c_str(), bytes.size());
    // A program outside the family is acknowledged at once, whether or not it reads what follows.
    if (!dest->family) {
        cluster_->delivered(host, bytes.size());
        link_to_foreign(host, src, *dest, code, pkt);
        return;
    }
    // While the destination's channel is over its high-water mark, the bytes are counted per host.
    // They are acknowledged later by release_held, or dropped by host_lost.
    forward(nullptr, *dest, std::string(bytes));
    // The sending daemon may send more once this is on its way out; while
    // the destination does not read, its acknowledgement waits.
    if (dest->channel && dest->channel->over_high_water())
        dest->held_acks[host] += bytes.size();
    else
        cluster_->delivered(host, bytes.size());
}

// Turns packets into what a plain program understands. DATA becomes a line on its input, with a
// newline added when missing: "hi" is written as "hi\n", an empty body as "\n". STATUS? is
// answered "BUSY running", CMD, BEGIN and END get NAK, and other categories are ignored.
void Router::link_to_foreign(const std::string& host, std::string_view src, Process& dest, int code,
                             const wire::PacketView& pkt) {
    switch (code) {
    case wire::kData: {
        std::string line(body_text(pkt));
        if (line.empty() || line.back() != '\n') line.push_back('\n');
        forward(nullptr, dest, std::move(line));
        return;
    }
    case wire::kKill:
        if (may_log_host(host, "KILL and INTR"))
            Log::event("KILL from %s: ending %s (%s)", loggable(src).c_str(), dest.address.c_str(),
                       dest.program.c_str());
        kill_process(dest, false);
        return;
    case wire::kIntr:
        ::kill(dest.pid, SIGINT);
        return;
    case wire::kStatusQuery:
        send_over_link(host, src, dest.address, "STATUS", "BUSY running");
        return;
    case wire::kCmd:
    case wire::kBegin:
    case wire::kEnd:
        send_over_link(host, src, dest.address, "NAK", "not a family program");
        return;
    default:
        return;
    }
}

// The category must be decimal with nothing after it and one of the five start categories, and the
// invoker must be on the sending host. Otherwise the request is dropped unanswered.
void Router::link_invoke(const std::string& host, std::string_view body) {
    // "CATEGORY\nINVOKER\nPROGRAM\nrequest body"
    std::string_view rest = body;
    std::string_view category_text = take_line(rest);
    // Each take_line consumes a line, and a braced initializer evaluates its elements left to
    // right, so the invoker comes before the program.
    Invoker invoker{std::string(take_line(rest)), std::string(take_line(rest)), nullptr};
    int category = 0;
    auto [end, ec] = std::from_chars(category_text.data(),
                                     category_text.data() + category_text.size(), category);
    bool valid =
        ec == std::errc() && end == category_text.data() + category_text.size() &&
        (category == wire::kInvoke || category == wire::kInvokeEx || category == wire::kInvokeR ||
         category == wire::kInvokeRE || category == wire::kInvokeRN);
    if (!valid || host_of(invoker.address) != host) {
        if (may_log_host(host, "malformed start request"))
            Log::event("cluster: malformed start request from host %s: dropped",
                       loggable(host).c_str());
        return;
    }
    if (!options_.accept_remote_invoke) {
        std::string reason;
        auto request = parse_invoke_body(rest, reason);
        std::string source = "dro";
        // For INVOKE_EX the REJECT comes from the requested target, cut to 2*kMaxEchoedName+1
        // characters; any other refusal comes from "dro".
        if (category == wire::kInvokeEx && request)
            source = request->target.substr(0, 2 * kMaxEchoedName + 1);
        std::string why =
            "host " + options_.host + " does not accept start requests from other hosts";
        if (may_log_host(host, "refused start"))
            Log::event("reject %s from %s: %s", loggable(rest).c_str(),
                       loggable(invoker.address).c_str(), why.c_str());
        answer(invoker, source, "REJECT", why);
        return;
    }
    invoke_for(invoker, category, rest);
}

// The first line names the asker, who must be on the sending host. QUERYP? is answered at once.
// QUERY? goes to its owner, the part before ':', and the asker is queued there. A missing or
// non-family owner, an overlong question or 64 waiting askers get an empty QUERY instead.
void Router::link_question(const std::string& host, LinkKind kind, std::string_view body) {
    std::string_view question = body;
    std::string asker(take_line(question));
    if (host_of(asker) != host) return;
    if (kind == LinkKind::query_procs) {
        send_over_link(host, asker, "dro", "QUERYP", query_records(question));
        return;
    }
    std::string_view owner = question.substr(0, question.find(':'));
    Process* q = find(bare_address(owner));
    if (!q || q->ending || !q->family || question.size() > 2 * kMaxEchoedName + 1 ||
        q->query_askers.size() >= 64) {
        send_over_link(host, asker, "dro", "QUERY", "");
        return;
    }
    q->query_askers.push_back(asker);
    send_from_daemon(*q, "dro", "QUERY?", question);
}

// The reason is cut to kMaxNoticeBody. A waiting start gets REJECT from its recorded source, a
// QUERY gets an empty answer, and a QUERYP gets a single NUL byte.
void Router::host_lost(const std::string& host, const std::string& why) {
    std::string text = "host " + host + ": " + why;
    if (text.size() > kMaxNoticeBody) text.resize(kMaxNoticeBody);
    // Starts and questions waiting for an answer from there get one now.
    for (auto [it, end] = pending_remote_.equal_range(host); it != end;) {
        Pending pending = it->second;
        it = pending_remote_.erase(it);
        Process* asker = find(pending.asker);
        if (!asker || asker->ending) continue;
        if (pending.answer == wire::kAccept)
            send_from_daemon(*asker, pending.source, "REJECT", text);
        else if (pending.answer == wire::kQuery)
            send_from_daemon(*asker, "dro", "QUERY", "");
        else
            send_from_daemon(*asker, "dro", "QUERYP", std::string_view("\0", 1));
    }
    // Addresses are copied first and each is looked up again, because sending notices may end
    // processes and change processes_ during the walk.
    std::vector<std::string> addresses;
    for (auto& [address, p] : processes_)
        addresses.push_back(address);
    for (const auto& address : addresses) {
        Process* p = find(address);
        if (!p) continue;
        std::vector<std::string> gone;
        for (const auto& peer : p->peers)
            if (host_of(peer) == host) gone.push_back(peer);
        std::erase_if(p->query_askers, [&](const std::string& a) { return host_of(a) == host; });
        // Held acknowledgements for that host are dropped, not delivered: the link they belonged
        // to is gone.
        if (auto held = p->held_acks.find(host); held != p->held_acks.end())
            p->held_acks.erase(held);
        for (const auto& peer : gone) {
            p->peers.erase(peer);
            p->open_cmds.erase(peer);
            // Only live family processes are told with SRVR_ERR; others simply forget the peer.
            if (p->family && !p->ending) send_from_daemon(*p, peer, "SRVR_ERR", text);
        }
    }
    // Counts of CMDs sent to processes on that host can no longer be answered, so they are
    // dropped.
    std::erase_if(remote_cmds_, [&](const auto& entry) { return host_of(entry.first) == host; });
}

// Acknowledges all bytes held back while this process's channel was over its high-water mark, host
// by host, and then forgets them.
void Router::release_held(Process& p) {
    if (!cluster_) return;
    for (auto& [host, bytes] : p.held_acks)
        cluster_->delivered(host, bytes);
    p.held_acks.clear();
}

} // namespace zelm::daemon
