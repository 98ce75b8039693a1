// Process table, packet input and delivery, and the end of processes.
// Requests addressed to "dro" are in dro_requests.cpp; see router.h for the
// design.
#include "router.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "log.h"
#include "wire/category.h"

namespace zelm::daemon {
namespace {

constexpr size_t kMaxNoticeBody = 1000; // a peer keeps SRVR_ERR bodies below 1024 bytes
constexpr size_t kMaxForeignLine = 64 * 1024;
constexpr std::chrono::milliseconds kExitWait{1000}; // channel closed, exit status not yet in
// A packet with at least this much of it still in the sender's pipe is
// spliced to the destination instead of being read.
constexpr size_t kSpliceMin = 32 * 1024;
// While large packets stream in, a read stops this far after the end of the
// packet being read, which is room for the next header.
constexpr size_t kHeaderRead = 1024;
constexpr int kReadsPerWakeup = 16; // reads from one channel per wake-up, at most

std::string describe_status(int status) {
    char text[64];
    if (WIFEXITED(status)) {
        std::snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        std::snprintf(text, sizeof text, "killed by signal %d (%s)", WTERMSIG(status),
                      sigabbrev_np(WTERMSIG(status)) ? sigabbrev_np(WTERMSIG(status)) : "?");
    } else {
        std::snprintf(text, sizeof text, "ended (wait status %d)", status);
    }
    return text;
}

} // namespace

std::string_view body_text(const wire::PacketView& pkt) {
    if (!pkt.body || pkt.body_len <= 0) return {};
    std::string_view body(pkt.body, static_cast<size_t>(pkt.body_len));
    if (size_t nul = body.find('\0'); nul != std::string_view::npos) body = body.substr(0, nul);
    return body;
}

Router::Router(EventLoop& loop, RouterOptions options)
    : loop_(loop), options_(std::move(options)) {}

Router::~Router() = default;

// ---------------------------------------------------------------------------
// Process table

Process* Router::find(std::string_view address) {
    auto it = processes_.find(address);
    return it == processes_.end() ? nullptr : it->second.get();
}

Process* Router::find_pid(pid_t pid) {
    auto it = children_.find(pid);
    if (it == children_.end()) return nullptr;
    Process* p = find(it->second);
    return p && p->pid == pid ? p : nullptr;
}

Process& Router::add_process(SpawnedChild child, std::string program, std::string parent,
                             bool family, int foreign_mode) {
    auto p = std::make_unique<Process>();
    p->address = std::to_string(child.pid) + "@" + options_.host;
    p->seq = next_seq_++;
    p->program = std::move(program);
    p->pid = child.pid;
    p->parent = std::move(parent);
    p->family = family;
    p->foreign_mode = foreign_mode;
    bool has_input = child.read_end.valid();
    p->channel =
        std::make_unique<Channel>(loop_, std::move(child.read_end), std::move(child.write_end));
    const std::string address = p->address;
    p->channel->on_readable = [this, address] { on_readable(address); };
    p->channel->on_drained = [this, address] { on_drained(address); };
    p->channel->on_write_error = [this, address, family] {
        if (family) {
            end_process(address, "channel write failed");
        } else {
            Log::event("standard input of %s closed", address.c_str());
        }
    };
    if (has_input) {
        p->channel->set_reading(true);
    } else {
        p->input_eof = true; // output discarded: nothing to read
    }
    children_[child.pid] = address;
    Process& ref = *p;
    processes_[address] = std::move(p);
    return ref;
}

void Router::bury(std::unique_ptr<Channel> channel) {
    if (!channel) return;
    // A channel may be closed from inside one of its own callbacks; it is
    // freed only after the current round.
    channel->set_reading(false);
    if (graveyard_.empty()) loop_.defer([this] { graveyard_.clear(); });
    graveyard_.push_back(std::move(channel));
}

std::string Router::end_text(const Process& p) const {
    std::string text;
    if (p.exit_notice && !p.exit_notice->empty()) {
        text = *p.exit_notice;
    } else if (auto it = exit_statuses_.find(p.pid); it != exit_statuses_.end()) {
        text = describe_status(it->second);
    } else {
        text = "connection closed";
    }
    if (text.size() > kMaxNoticeBody) text.resize(kMaxNoticeBody);
    return text;
}

void Router::end_process(const std::string& address, const std::string& why) {
    Process* p = find(address);
    if (!p || p->ending) return;
    p->ending = true;
    p->input_eof = true;
    if (p->channel) p->channel->set_reading(false);
    if (exit_statuses_.count(p->pid)) {
        finish_end(address);
        return;
    }
    // The channel is gone but the child has not been reaped yet: wait a
    // moment for its exit status, so that the notice can carry it.
    Log::packet("%s: %s, waiting for its exit", address.c_str(), why.c_str());
    p->end_timer = loop_.add_timer(kExitWait, [this, address] {
        if (Process* q = find(address)) {
            q->end_timer = 0;
            finish_end(address);
        }
    });
}

void Router::finish_end(const std::string& address) {
    auto it = processes_.find(address);
    if (it == processes_.end()) return;
    std::unique_ptr<Process> owned = std::move(it->second);
    processes_.erase(it);
    Process& p = *owned;
    if (p.end_timer) loop_.cancel_timer(p.end_timer);
    if (files_) files_->process_ended(p.address);
    std::string text = end_text(p);
    Log::event("exit %s (%s): %s", p.address.c_str(), p.program.c_str(), text.c_str());

    // Questions it will never answer are answered first: they are older.
    for (const auto& asker : p.query_askers) {
        if (Process* a = find(asker)) send_from_daemon(*a, "dro", "QUERY", "");
    }
    AddressSet notify = std::move(p.peers);
    if (p.parent != "dro") notify.insert(p.parent);
    for (const auto& peer : notify) {
        Process* q = find(peer);
        if (!q) continue;
        q->peers.erase(p.address);
        if (q->family && !q->ending) send_from_daemon(*q, p.address, "SRVR_ERR", text);
    }
    for (const auto& sender : p.paused_senders)
        resume(sender);
    bury(std::move(p.channel));
    exit_statuses_.erase(p.pid);
    check_session_done();
}

void Router::child_exited(pid_t pid, int status) {
    auto it = children_.find(pid);
    if (it == children_.end()) return; // a reparented orphan
    std::string address = it->second;
    children_.erase(it);
    if (pid == session_pid_) {
        exit_status_ = WIFEXITED(status)     ? WEXITSTATUS(status)
                       : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                             : 1;
    }
    Process* p = find(address);
    if (p && p->pid == pid) {
        exit_statuses_[pid] = status;
        if (!p->ending) {
            // Whatever it wrote before it exited is delivered before the notice.
            drain_input(*p);
            p = find(address);
        }
        if (p) {
            p->ending = true;
            finish_end(address);
        }
    } else {
        Log::packet("reaped %d (%s): %s", static_cast<int>(pid), address.c_str(),
                    describe_status(status).c_str());
    }
    if (pid == session_pid_) shut_down("the session program ended");
    check_session_done();
}

void Router::check_session_done() {
    if (shutting_down_ && children_.empty()) loop_.stop();
}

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
    for (;;) {
        Process* q = find(address);
        if (!q || !q->channel || !q->channel->input_open()) return;
        auto result = q->channel->read_some();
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
    if (bare_address(pkt.src) != sender.address) {
        Log::event("refused packet from %s: source %.*s is not its own (to %.*s, %.*s)",
                   sender.address.c_str(), static_cast<int>(pkt.src.size()), pkt.src.data(),
                   static_cast<int>(pkt.dest.size()), pkt.dest.data(),
                   static_cast<int>(pkt.category.size()), pkt.category.data());
        return true;
    }
    std::string_view dest_address = bare_address(pkt.dest);
    if (dest_address == "dro") {
        handle_dro(sender, pkt);
        return true;
    }
    log_route(sender, pkt, bytes.size(), false);
    Process* dest = find(dest_address);
    if (!dest || dest->ending) {
        answer_dead_destination(sender, dest_address, pkt.category);
        return true;
    }
    link_peers(sender, *dest);
    if (dest->family) {
        forward_input(sender, *dest, bytes);
    } else {
        deliver_to_foreign(sender, *dest, pkt, bytes);
    }
    return true;
}

// A large packet whose header is buffered and whose rest waits in the pipe
// goes from the sender's pipe to the destination's without being read, when
// handle_packet would forward it unchanged to a running family program and
// nothing is queued for that one. Returns whether it was passed on; if not,
// the packet is read and handled whole as usual.
bool Router::splice_packet(Process& sender, std::string_view buffered, size_t size) {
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
    size_t rest = size - buffered.size();
    if (!dest->channel->can_splice_into() || !sender.channel->pipe_holds(rest)) return false;
    log_route(sender, pkt, size, true);
    link_peers(sender, *dest);
    dest->channel->send_spliced(*sender.channel, buffered, rest);
    sender.channel->consume(buffered.size());
    pause_if_full(&sender, *dest);
    return true;
}

void Router::log_route(const Process& sender, const wire::PacketView& pkt, size_t size,
                       bool spliced) {
    Log::packet("route %s -> %.*s %.*s (%zu bytes%s)", sender.address.c_str(),
                static_cast<int>(pkt.dest.size()), pkt.dest.data(),
                static_cast<int>(pkt.category.size()), pkt.category.data(), size,
                spliced ? ", spliced" : "");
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

void Router::pause_if_full(Process* sender, Process& dest) {
    if (sender && sender != &dest && sender->channel && sender->paused_on.empty() &&
        dest.channel->over_high_water()) {
        Log::packet("pausing %s: queue of %s holds %zu bytes", sender->address.c_str(),
                    dest.address.c_str(), dest.channel->queued());
        sender->paused_on = dest.address;
        sender->channel->set_reading(false);
        dest.paused_senders.push_back(sender->address);
    }
}

void Router::send_from_daemon(Process& dest, std::string_view src, std::string_view category,
                              std::string_view body) {
    std::string bytes;
    if (!wire::append_packet(bytes, dest.address, src, category, body)) return;
    Log::packet("send %.*s -> %s %.*s", static_cast<int>(src.size()), src.data(),
                dest.address.c_str(), static_cast<int>(category.size()), category.data());
    forward(nullptr, dest, std::move(bytes));
}

void Router::answer_dead_destination(Process& sender, std::string_view dest,
                                     std::string_view category) {
    Log::event("packet from %s to %.*s (%.*s): no such process", sender.address.c_str(),
               static_cast<int>(dest.size()), dest.data(), static_cast<int>(category.size()),
               category.data());
    if (category == "SRVR_ERR") return; // never answer a notice with a notice
    std::string text = "process " + std::string(dest) + " is not running";
    send_from_daemon(sender, dest, "SRVR_ERR", text);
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
        Log::event("KILL from %s: ending %s (%s)", sender.address.c_str(), dest.address.c_str(),
                   dest.program.c_str());
        kill_process(dest, false);
        return;
    case wire::kIntr:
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
        Log::packet("dropped %.*s to %s: not a family program",
                    static_cast<int>(pkt.category.size()), pkt.category.data(),
                    dest.address.c_str());
        return;
    }
}

void Router::on_drained(const std::string& address) {
    Process* p = find(address);
    if (!p) return;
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

// ---------------------------------------------------------------------------
// Ending processes by signal

void Router::kill_process(Process& p, bool by_packet_first) {
    pid_t pid = p.pid;
    if (p.family && by_packet_first && p.channel && !p.ending) {
        send_from_daemon(p, "dro", "KILL", "");
        loop_.add_timer(options_.grace, [this, pid] { escalate(pid, SIGTERM); });
    } else {
        escalate(pid, SIGTERM);
    }
}

void Router::escalate(pid_t pid, int sig) {
    if (!children_.count(pid)) return; // already reaped
    ::kill(pid, sig);
    ::killpg(pid, sig);
    if (sig == SIGTERM) loop_.add_timer(options_.grace, [this, pid] { escalate(pid, SIGKILL); });
}

void Router::shut_down(const char* why) {
    if (shutting_down_) return;
    shutting_down_ = true;
    Log::event("shutting down: %s; ending %zu processes", why, children_.size());
    std::vector<std::string> addresses;
    for (auto& [address, p] : processes_)
        addresses.push_back(address);
    for (const auto& address : addresses)
        if (Process* p = find(address)) kill_process(*p, true);
    // Children whose channel already ended but that still run.
    for (auto& [pid, address] : children_)
        if (!find_pid(pid)) escalate(pid, SIGTERM);
    check_session_done();
}

} // namespace zelm::daemon

namespace zelm::daemon {

bool Router::start_session(const std::vector<std::string>& command) {
    const std::string& name = command.front();
    SpawnSpec spec;
    std::string reason;
    if (name.find('/') != std::string::npos) {
        spec.file = name;
    } else if (auto file = options_.path.resolve(name, reason)) {
        spec.file = *file;
    } else {
        spec.file = name;
        spec.search_path = true;
    }
    spec.argv = {name, "-dro_parentid", "dro", "-dro_parentname", "vldaemon"};
    if (options_.socket_channel) {
        spec.io = ChildIo::family_socket;
        spec.argv.insert(spec.argv.end(), {"-dro_sockfd", std::to_string(kSocketFd)});
    }
    spec.argv.insert(spec.argv.end(), command.begin() + 1, command.end());
    auto child = spawn_child(spec, reason);
    if (!child) {
        Log::event("cannot start %s: %s", name.c_str(), reason.c_str());
        return false;
    }
    Process& p =
        add_process(std::move(*child), std::string(program_basename(name)), "dro", true, 0);
    p.session = true;
    session_pid_ = p.pid;
    Log::event("start %s (%s) as the session program", p.address.c_str(), spec.file.c_str());
    return true;
}

} // namespace zelm::daemon
