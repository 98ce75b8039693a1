// Packet input, routing checks and delivery. The process table and the end
// of processes are in router_lifetime.cpp, requests addressed to "dro" in
// dro_requests.cpp; see router.h for the design.
#include "router.h"

#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>

#include "log.h"
#include "peer_text.h"
#include "wire/category.h"

namespace zelm::daemon {
namespace {

constexpr size_t kMaxForeignLine = 64 * 1024;
// A packet with at least this much of it still in the sender's pipe is
// spliced to the destination instead of being read.
constexpr size_t kSpliceMin = 32 * 1024;
// While large packets stream in, a read stops this far after the end of the
// packet being read, which is room for the next header.
constexpr size_t kHeaderRead = 1024;
// Reads from one channel per wake-up, at most (of up to an input block
// each): a process that floods the daemon with small packets holds up the
// others for no more than about a megabyte of them.
constexpr int kReadsPerWakeup = 4;
// What is read of a process's output after it exited: two channel pipes
// full. A descendant that still holds the pipe cannot keep the daemon
// reading (and queueing) for ever.
constexpr size_t kDrainLimit = 2u << 20;
constexpr double kStderrPerSecond = 10;
constexpr size_t kMaxStderrLine = 1024; // a longer line is logged in pieces
constexpr int kStderrReadsPerWakeup = 4;
// Hosts whose log lines are limited each on their own; a host name is the
// sender's claim, so past these the newcomers share one limit.
constexpr size_t kMaxLimitedHosts = 64;

} // namespace

std::string_view body_text(const wire::PacketView& pkt) {
    if (!pkt.body || pkt.body_len <= 0) return {};
    std::string_view body(pkt.body, static_cast<size_t>(pkt.body_len));
    if (size_t nul = body.find('\0'); nul != std::string_view::npos) body = body.substr(0, nul);
    return body;
}

Router::Router(EventLoop& loop, RouterOptions options)
    : loop_(loop), options_(std::move(options)), linger_(loop), log_limits_(loop, {}),
      host_log_limits_(loop, LogLimiter::Options::bounded(kMaxLimitedHosts, "other hosts")) {}

Router::~Router() = default;

// ---------------------------------------------------------------------------
// Input

void Router::on_readable(const std::string& address) {
    // Reading on while reads come back full (a stream) saves a trip through
    // epoll_wait per read; the budget keeps the other channels served.
    for (int reads = 0; reads < kReadsPerWakeup; ++reads) {
        Process* p = find(address);
        if (!p || !p->channel || !p->channel->reading() || p->channel->splice_pending()) return;
        if (reads > 0 && !p->channel->last_read_full()) return;
        switch (p->channel->read_some()) {
        case Channel::ReadResult::data:
            process_input(*p, false);
            break;
        case Channel::ReadResult::again:
            return;
        case Channel::ReadResult::eof:
        case Channel::ReadResult::error:
            p->input_eof = true;
            p->channel->set_reading(false);
            process_input(*p, false);
            return;
        }
    }
}

void Router::drain_input(Process& p) {
    const std::string address = p.address;
    size_t before = p.channel ? p.channel->input().size() : 0;
    size_t taken = 0;
    for (;;) {
        Process* q = find(address);
        if (!q || !q->channel || !q->channel->input_open()) return;
        auto result = Channel::ReadResult::eof;
        if (taken < kDrainLimit) {
            result = q->channel->read_some();
            size_t now = q->channel->input().size();
            if (result == Channel::ReadResult::data && now > before) taken += now - before;
        } else {
            Log::event("%s ended: the rest of its output (past %zu bytes) is discarded",
                       address.c_str(), kDrainLimit);
        }
        if (result != Channel::ReadResult::data) {
            q->input_eof = true;
            q->channel->set_reading(false);
            if (q->family)
                handle_frames(*q, true);
            else
                handle_foreign_output(*q, true);
            return;
        }
        if (q->family)
            handle_frames(*q, true);
        else
            handle_foreign_output(*q, true);
        if (Process* r = find(address); r && r->channel) before = r->channel->input().size();
    }
}

void Router::process_input(Process& p, bool draining) {
    const std::string address = p.address;
    if (p.family) {
        if (!handle_frames(p, draining)) return; // the connection was refused
    } else {
        handle_foreign_output(p, draining);
    }
    Process* q = find(address);
    if (!q || !q->input_eof || !q->paused_on.empty() || q->ending) return;
    if (q->family) {
        if (q->channel && !q->channel->input().empty())
            Log::event("%s: %zu bytes of an unfinished packet at end of input", address.c_str(),
                       q->channel->input().size());
        end_process(address, "channel closed");
    } else if (q->channel) {
        q->channel->close_input(); // its output ended; the process ends when it exits
    }
}

bool Router::handle_frames(Process& p, bool draining) {
    while (p.channel && (draining || p.paused_on.empty())) {
        std::string_view input = p.channel->input();
        wire::Frame frame = wire::next_frame(input);
        switch (frame.status) {
        case wire::FrameStatus::need_more:
            if (frame.size >= input.size() + kSpliceMin && splice_packet(p, input, frame.size)) {
                p.large_packets = true;
                break;
            }
            // While large packets come, a read takes the rest of this one
            // and the next header, so that the next body can be spliced.
            if (p.large_packets && frame.size > input.size())
                p.channel->limit_next_read(frame.size - input.size() + kHeaderRead);
            else if (p.large_packets)
                p.channel->limit_next_read(kHeaderRead);
            return true;
        case wire::FrameStatus::bad_length:
            refuse_connection(p, "packet length is not six digits");
            return false;
        case wire::FrameStatus::too_long:
            refuse_connection(p, "packet length over the limit");
            return false;
        case wire::FrameStatus::complete:
            p.large_packets = frame.size >= kSpliceMin;
            if (!handle_packet(p, input.substr(0, frame.size))) return false;
            if (p.channel) p.channel->consume(frame.size);
            break;
        }
    }
    return true;
}

void Router::handle_foreign_output(Process& p, bool draining) {
    if (!p.channel) return;
    Process* dest = find(p.parent);
    while (draining || p.paused_on.empty()) {
        std::string_view input = p.channel->input();
        if (input.empty()) return;
        size_t newline = input.find('\n');
        size_t take;
        std::string_view line;
        if (newline != std::string_view::npos) {
            line = input.substr(0, newline);
            take = newline + 1;
        } else if (p.input_eof || input.size() >= kMaxForeignLine) {
            line = input.substr(0, std::min(input.size(), kMaxForeignLine));
            take = line.size();
        } else {
            return; // wait for the rest of the line
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (dest && dest->family && !dest->ending) {
            std::string bytes;
            if (line.empty()) line = " "; // an empty body would be no body: keep the line
            wire::append_packet(bytes, dest->address, p.address, "DATA", line);
            tap(p.address, dest->address, bytes);
            Log::packet("route %s -> %s DATA (output line)", p.address.c_str(),
                        dest->address.c_str());
            forward(&p, *dest, std::move(bytes));
        }
        p.channel->consume(take);
    }
}

bool Router::handle_packet(Process& sender, std::string_view bytes) {
    wire::PacketView pkt;
    if (!wire::split_packet(bytes.substr(wire::kLengthDigits), pkt)) {
        refuse_connection(sender, "packet has fewer than three header words");
        return false;
    }
    if (sender.detaching) { // it has left; only a second DETACH is answered
        if (pkt.category == "DETACH") send_from_daemon(sender, "dro", "DNAK", "already detached");
        return true;
    }
    if (bare_address(pkt.src) != sender.address) {
        if (may_log(sender, "forged source"))
            Log::event("refused packet from %s: source %s is not its own (to %s, %s)",
                       sender.address.c_str(), loggable(pkt.src, kMaxEchoedName).c_str(),
                       loggable(pkt.dest, kMaxEchoedName).c_str(),
                       loggable(pkt.category, kMaxEchoedName).c_str());
        return true;
    }
    release_held_ack(sender); // nothing it sends overtakes its ACK
    tap(pkt.src, pkt.dest, bytes);
    route_packet(sender, pkt, bytes, true);
    return true;
}

void Router::route_packet(Process& sender, const wire::PacketView& pkt, std::string_view bytes,
                          bool in_input) {
    std::string_view dest_address = bare_address(pkt.dest);
    if (dest_address == "dro") {
        handle_dro(sender, pkt);
        return;
    }
    auto code = wire::category_code(pkt.category).value_or(wire::kNone);
    if (in_input && hold_ack(sender, code, dest_address, bytes)) return;
    log_route(sender, pkt, bytes.size(), false);
    Process* dest = find(dest_address);
    if (!dest) {
        if (std::string_view host = remote_host(dest_address); !host.empty()) {
            forward_remote(sender, dest_address, host, pkt, bytes);
            return;
        }
    }
    if (!dest || dest->ending) {
        // A destination that is only a server prefix ("!g") names nobody; the
        // notice then comes from it as written, so that its source is a word.
        answer_dead_destination(sender, dest_address.empty() ? pkt.dest : dest_address,
                                pkt.category);
        return;
    }
    if ((code == wire::kKill || code == wire::kIntr) && !may_signal(sender, *dest, code)) {
        refuse_signal(sender, *dest, code);
        return;
    }
    link_peers(sender, *dest);
    note_exchange(sender, *dest, code);
    if (!dest->family)
        deliver_to_foreign(sender, *dest, pkt, bytes);
    else if (in_input)
        forward_input(sender, *dest, bytes);
    else
        forward(&sender, *dest, std::string(bytes));
}

// A large packet whose header is buffered and whose rest waits in the pipe
// goes from the sender's pipe to the destination's without being read, when
// handle_packet would forward it unchanged to a running family program and
// nothing is queued for that one. Returns whether it was passed on; if not,
// the packet is read and handled whole as usual.
bool Router::splice_packet(Process& sender, std::string_view buffered, size_t size) {
    if (tapping()) return false; // a copy needs the whole packet
    release_held_ack(sender);
    wire::PacketView pkt;
    // All three header words must be here, the category ended by its space:
    // the whole packet then splits into the same words.
    std::string_view payload = buffered.substr(wire::kLengthDigits);
    if (!wire::split_packet(payload, pkt) || !pkt.body) return false;
    if (bare_address(pkt.src) != sender.address) return false;
    std::string_view dest_address = bare_address(pkt.dest);
    if (dest_address == "dro" || dest_address == sender.address) return false;
    Process* dest = find(dest_address);
    if (!dest || dest->ending || !dest->family || !dest->channel) return false;
    auto code = wire::category_code(pkt.category).value_or(wire::kNone);
    if (code == wire::kKill || code == wire::kIntr) return false; // checked when read whole
    size_t rest = size - buffered.size();
    if (!dest->channel->can_splice_into() || !sender.channel->pipe_holds(rest)) return false;
    log_route(sender, pkt, size, true);
    link_peers(sender, *dest);
    note_exchange(sender, *dest, code);
    dest->channel->send_spliced(*sender.channel, buffered, rest);
    sender.channel->consume(buffered.size());
    pause_if_full(&sender, *dest);
    return true;
}

bool Router::may_signal(const Process& sender, const Process& dest, int code) const {
    if (dest.parent == sender.address) return true;
    if (code != wire::kIntr) return false;
    // An open CMD either way: the client cancels its request, or the server
    // working on it interrupts the client that waits for the answer.
    return dest.open_cmds.contains(sender.address) || sender.open_cmds.contains(dest.address);
}

void Router::refuse_signal(Process& sender, const Process& dest, int code) {
    // A NAK from the target, as the target's library answers a KILL it
    // refuses: the sender's kill ends with an error and the sender keeps the
    // target, which lives on (an SRVR_ERR would make it forget a live
    // process).
    send_from_daemon(sender, dest.address, "NAK",
                     signal_refusal(sender.address, dest, code, may_log(sender, "refused signal")));
}

std::string Router::signal_refusal(std::string_view sender, const Process& dest, int code,
                                   bool log) const {
    bool kill = code == wire::kKill;
    if (log)
        Log::event("refused %s from %s to %s (%s): %s", kill ? "KILL" : "INTR",
                   loggable(sender).c_str(), dest.address.c_str(), loggable(dest.program).c_str(),
                   kill ? "not its invoker" : "not its invoker and no CMD open between them");
    if (kill) return "KILL refused: only the invoker of " + dest.address + " may end it";
    return "INTR refused: neither the invoker of " + dest.address +
           " nor in a CMD exchange with it";
}

void Router::note_exchange(Process& sender, Process& dest, int code) {
    if (code == wire::kCmd) {
        unsigned& open = dest.open_cmds[sender.address];
        if (open < 1u << 30) ++open;
    } else if (code == wire::kDone || code == wire::kError) {
        auto it = sender.open_cmds.find(dest.address);
        if (it != sender.open_cmds.end() && --it->second == 0) sender.open_cmds.erase(it);
    }
}

bool Router::may_log(const Process& p, const char* cause) {
    return log_limits_.allow(p.address, cause);
}

bool Router::may_log_host(std::string_view host, const char* cause) {
    return host_log_limits_.allow("host " + std::string(host), cause);
}

void Router::log_stderr(Process& p, std::string_view line, const char* kind) {
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - p.stderr_refill).count();
    p.stderr_refill = now;
    p.stderr_tokens = std::min(kStderrBurst, p.stderr_tokens + elapsed * kStderrPerSecond);
    if (p.stderr_tokens < 1) {
        ++p.stderr_dropped;
        return;
    }
    p.stderr_tokens -= 1;
    if (p.stderr_dropped) {
        Log::event("%s: %zu lines of standard error dropped (more than %g a second)",
                   p.address.c_str(), p.stderr_dropped, kStderrPerSecond);
        p.stderr_dropped = 0;
    }
    Log::event("%s %s: %s", kind, p.address.c_str(), loggable(line).c_str());
}

void Router::read_stderr(Process& p, bool at_end) {
    char buf[16 * 1024];
    for (int reads = 0; p.stderr_fd && reads < kStderrReadsPerWakeup; ++reads) {
        ssize_t n = ::read(p.stderr_fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            at_end = true;
            break;
        }
        p.stderr_line.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = p.stderr_line.find('\n', start)) != std::string::npos;
             start = nl + 1) {
            std::string_view line(p.stderr_line.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            log_stderr(p, line, "stderr");
        }
        p.stderr_line.erase(0, start);
        while (p.stderr_line.size() >= kMaxStderrLine) {
            log_stderr(p, std::string_view(p.stderr_line).substr(0, kMaxStderrLine), "stderr");
            p.stderr_line.erase(0, kMaxStderrLine);
        }
    }
    if (!at_end) return;
    if (p.stderr_fd) {
        loop_.remove(p.stderr_fd.get());
        p.stderr_fd.reset();
    }
    if (!p.stderr_line.empty()) log_stderr(p, p.stderr_line, "stderr");
    p.stderr_line.clear();
    if (p.stderr_dropped)
        Log::event("%s: %zu lines of standard error dropped (more than %g a second)",
                   p.address.c_str(), p.stderr_dropped, kStderrPerSecond);
    p.stderr_dropped = 0;
}

void Router::log_route(const Process& sender, const wire::PacketView& pkt, size_t size,
                       bool spliced) {
    if (!Log::verbose()) return; // the escaping below is not free
    Log::packet("route %s -> %s %s (%zu bytes%s)", sender.address.c_str(),
                loggable(pkt.dest, kMaxEchoedName).c_str(),
                loggable(pkt.category, kMaxEchoedName).c_str(), size, spliced ? ", spliced" : "");
}

// Both learn of each other's end.
void Router::link_peers(Process& a, Process& b) {
    if (!a.peers.contains(b.address)) a.peers.insert(b.address);
    if (!b.peers.contains(a.address)) b.peers.insert(a.address);
}

void Router::refuse_connection(Process& p, const char* what) {
    Log::event("closing connection of %s (%s): %s", p.address.c_str(), p.program.c_str(), what);
    const std::string address = p.address;
    bury(std::move(p.channel));
    on_drained(address); // its queue is gone: the senders it paused read on
    end_process(address, what);
}

// ---------------------------------------------------------------------------
// Delivery

void Router::forward(Process* sender, Process& dest, std::string bytes) {
    if (!dest.channel) return;
    dest.channel->send(std::move(bytes));
    pause_if_full(sender, dest);
}

void Router::forward_input(Process& sender, Process& dest, std::string_view bytes) {
    if (!dest.channel || !sender.channel) return;
    dest.channel->send_input(*sender.channel, bytes);
    pause_if_full(&sender, dest);
}

// The sender may be the destination itself: a process that fills its own
// queue (packets to itself, answers it does not read) is not read either.
void Router::pause_if_full(Process* sender, Process& dest) {
    if (Channel::total_queued() > options_.memory_ceiling && !memory_check_pending_) {
        memory_check_pending_ = true;
        loop_.defer([this] { check_memory(); });
    }
    if (sender && sender->channel && sender->paused_on.empty() && dest.channel->over_high_water()) {
        Log::packet("pausing %s: queue of %s holds %zu bytes", sender->address.c_str(),
                    dest.address.c_str(), dest.channel->queued());
        sender->paused_on = dest.address;
        sender->channel->set_reading(false);
        dest.paused_senders.push_back(sender->address);
    }
}

void Router::send_from_daemon(Process& dest, std::string_view src, std::string_view category,
                              std::string_view body, Process* cause) {
    std::string bytes;
    if (!wire::append_packet(bytes, dest.address, src, category, body)) return;
    tap(src, dest.address, bytes);
    if (Log::verbose())
        Log::packet("send %s -> %s %.*s", loggable(src, kMaxEchoedName).c_str(),
                    dest.address.c_str(), static_cast<int>(category.size()), category.data());
    forward(cause ? cause : &dest, dest, std::move(bytes));
}

// Over the ceiling: the process whose unread queue is largest holds the most
// memory; it is closed, and the next, until the total is under the ceiling.
void Router::check_memory() {
    memory_check_pending_ = false;
    while (Channel::total_queued() > options_.memory_ceiling) {
        Process* largest = nullptr;
        for (auto& [address, p] : processes_)
            if (p->channel && (!largest || p->channel->queued() > largest->channel->queued()))
                largest = p.get();
        if (!largest || largest->channel->queued() == 0) return; // nothing of it is ours to free
        Log::event("memory ceiling of %zu bytes reached (%zu queued): closing %s (%s), whose "
                   "unread queue holds %zu bytes",
                   options_.memory_ceiling, Channel::total_queued(), largest->address.c_str(),
                   loggable(largest->program).c_str(), largest->channel->queued());
        refuse_connection(*largest, "memory ceiling reached");
    }
}

void Router::answer_dead_destination(Process& sender, std::string_view dest,
                                     std::string_view category) {
    if (may_log(sender, "dead address"))
        Log::event("packet from %s to %s (%s): no such process", sender.address.c_str(),
                   loggable(dest, kMaxEchoedName).c_str(),
                   loggable(category, kMaxEchoedName).c_str());
    if (category == "SRVR_ERR") return; // never answer a notice with a notice
    // The notice comes from the address the packet went to; a longer one
    // than any process has is cut, and the text says how long it was. A
    // process that ended lately: how it ended follows in parentheses.
    std::string text = "process " + echoed_name(dest) + " is not running";
    if (const std::string* ended = recent_ends_.notice(dest)) text += " (" + *ended + ")";
    if (text.size() > kMaxNoticeBody) text.resize(kMaxNoticeBody);
    send_from_daemon(sender, echoed_address(dest), "SRVR_ERR", text);
}

void Router::deliver_to_foreign(Process& sender, Process& dest, const wire::PacketView& pkt,
                                std::string_view) {
    auto code = wire::category_code(pkt.category).value_or(wire::kNone);
    switch (code) {
    case wire::kData: {
        std::string line(body_text(pkt));
        if (line.empty() || line.back() != '\n') line.push_back('\n');
        forward(&sender, dest, std::move(line));
        return;
    }
    case wire::kKill:
        if (may_log(sender, "KILL and INTR"))
            Log::event("KILL from %s: ending %s (%s)", sender.address.c_str(), dest.address.c_str(),
                       dest.program.c_str());
        kill_process(dest, false);
        return;
    case wire::kIntr:
        if (may_log(sender, "KILL and INTR"))
            Log::event("INTR from %s: SIGINT to %s", sender.address.c_str(), dest.address.c_str());
        ::kill(dest.pid, SIGINT);
        return;
    case wire::kStatusQuery:
        send_from_daemon(sender, dest.address, "STATUS", "BUSY running");
        return;
    case wire::kCmd:
    case wire::kBegin:
    case wire::kEnd:
        send_from_daemon(sender, dest.address, "NAK", "not a family program");
        return;
    default:
        if (Log::verbose())
            Log::packet("dropped %s to %s: not a family program",
                        loggable(pkt.category, kMaxEchoedName).c_str(), dest.address.c_str());
        return;
    }
}

void Router::on_drained(const std::string& address) {
    Process* p = find(address);
    if (!p) return;
    release_held(*p);
    std::vector<std::string> senders;
    senders.swap(p->paused_senders);
    for (const auto& sender : senders)
        resume(sender);
}

void Router::resume(const std::string& address) {
    Process* p = find(address);
    if (!p || p->paused_on.empty()) return;
    Log::packet("resuming %s", address.c_str());
    p->paused_on.clear();
    if (p->channel && !p->input_eof) p->channel->set_reading(true);
    // Packets already buffered are handled now, not at the next read.
    loop_.defer([this, address] {
        if (Process* q = find(address); q && q->paused_on.empty()) process_input(*q, false);
    });
}

} // namespace zelm::daemon
