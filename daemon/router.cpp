// Process table, packet input and delivery, and the end of processes.
// Requests addressed to "dro" are in dro_requests.cpp; see router.h for the
// design.
#include "router.h"

#include <dirent.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "log.h"
#include "peer_text.h"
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
// Reads from one channel per wake-up, at most (of up to an input block
// each): a process that floods the daemon with small packets holds up the
// others for no more than about a megabyte of them.
constexpr int kReadsPerWakeup = 4;
// What is read of a process's output after it exited: two channel pipes
// full. A descendant that still holds the pipe cannot keep the daemon
// reading (and queueing) for ever.
constexpr size_t kDrainLimit = 2u << 20;
// Log lines per process from STDERR packets and its standard error.
constexpr double kStderrBurst = 50;
constexpr double kStderrPerSecond = 10;
constexpr size_t kMaxStderrLine = 1024; // a longer line is logged in pieces
constexpr int kStderrReadsPerWakeup = 4;

// Every process that descends from `root`, alive (not a zombie), from /proc.
std::vector<pid_t> living_descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children; // parent -> child
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return {};
    while (dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
        char state = stat[paren + 2];
        long ppid = std::strtol(stat.c_str() + paren + 4, nullptr, 10);
        if (state != 'Z' && state != 'X')
            children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        pid_t parent = todo.back();
        todo.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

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
    : loop_(loop), options_(std::move(options)), linger_(loop) {}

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
    p->shown_pid = child.pid;
    bool has_input = child.read_end.valid();
    p->channel =
        std::make_unique<Channel>(loop_, std::move(child.read_end), std::move(child.write_end));
    const std::string address = p->address;
    evict_attached(address);
    set_callbacks(*p);
    if (has_input) {
        p->channel->set_reading(true);
    } else {
        p->input_eof = true; // output discarded: nothing to read
    }
    p->stderr_tokens = kStderrBurst;
    p->stderr_refill = std::chrono::steady_clock::now();
    if (child.err_read) {
        p->stderr_fd = std::move(child.err_read);
        if (!loop_.add(p->stderr_fd.get(), EPOLLIN, [this, address](uint32_t) {
                if (Process* q = find(address)) read_stderr(*q, false);
            }))
            p->stderr_fd.reset();
    }
    children_[child.pid] = address;
    Process& ref = *p;
    processes_[address] = std::move(p);
    return ref;
}

const std::string& Router::adopt(pid_t pid, std::string program, std::string parent, UniqueFd in,
                                 UniqueFd out) {
    SpawnedChild child;
    child.pid = pid;
    child.read_end = std::move(in);
    child.write_end = std::move(out);
    return add_process(std::move(child), std::move(program), std::move(parent), true, 0).address;
}

void Router::bury(std::unique_ptr<Channel> channel) {
    if (!channel) return;
    // A channel may be closed from inside one of its own callbacks; it is
    // freed only after the current round. Its queue goes now: the memory
    // ceiling counts what is still to be delivered.
    channel->set_reading(false);
    channel->discard_queue();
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
    if (p->attached || exit_statuses_.count(p->pid)) {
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
    Process* found = find(address);
    if (!found) return;
    std::string text = end_text(*found);
    if (found->attached)
        Log::event("exit %s (%s, attached from %s): %s", found->address.c_str(),
                   loggable(found->program).c_str(), found->peer.c_str(), loggable(text).c_str());
    else
        Log::event("exit %s (%s): %s", found->address.c_str(), found->program.c_str(),
                   loggable(text).c_str());
    std::unique_ptr<Process> owned = retire(address, text);
    bury(std::move(owned->channel));
    exit_statuses_.erase(owned->pid);
    check_session_done();
}

std::unique_ptr<Process> Router::retire(const std::string& address, const std::string& text) {
    auto it = processes_.find(address);
    std::unique_ptr<Process> owned = std::move(it->second);
    processes_.erase(it);
    Process& p = *owned;
    if (p.end_timer) loop_.cancel_timer(p.end_timer);
    if (files_) files_->process_ended(p.address);
    read_stderr(p, true); // what it wrote last, and how much was dropped

    // Questions it will never answer are answered first: they are older.
    for (const auto& asker : p.query_askers) {
        if (Process* a = find(asker))
            send_from_daemon(*a, "dro", "QUERY", "");
        else if (std::string_view host = remote_host(asker); !host.empty())
            send_over_link(host, asker, "dro", "QUERY", "");
    }
    release_held(p);
    if (p.monitor) monitors_.erase(p.address);
    AddressSet notify = std::move(p.peers);
    if (p.parent != "dro") notify.insert(p.parent);
    for (const auto& peer : notify) {
        Process* q = find(peer);
        if (!q) {
            // A peer on another host hears of the end from its own daemon.
            if (std::string_view host = remote_host(peer); !host.empty()) {
                if (auto it = remote_cmds_.find(peer); it != remote_cmds_.end())
                    it->second.erase(p.address);
                send_over_link(host, peer, p.address, "SRVR_ERR", text);
            }
            continue;
        }
        q->peers.erase(p.address);
        q->open_cmds.erase(p.address);
        if (q->family && !q->ending) send_from_daemon(*q, p.address, "SRVR_ERR", text);
    }
    for (const auto& sender : p.paused_senders)
        resume(sender);
    return owned;
}

void Router::child_exited(pid_t pid, int status) {
    auto it = children_.find(pid);
    if (it == children_.end()) { // a reparented orphan
        check_session_done();
        return;
    }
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
    if (shutting_down_ && children_.empty()) end_descendants();
}

// The children are gone; what they started may not be (a process that left
// their process group or session, a daemon of theirs). Those are ended too:
// SIGTERM, then SIGKILL after the grace period, and again until none is left.
// Orphans are reparented to the daemon as subreaper, so their ends come back
// as SIGCHLD and bring the daemon here again.
void Router::end_descendants() {
    std::vector<pid_t> left = living_descendants(::getpid());
    if (left.empty()) {
        loop_.stop();
        return;
    }
    if (ending_descendants_) return; // the timer below is on its way
    ending_descendants_ = true;
    Log::event("ending %zu further descendants", left.size());
    for (pid_t pid : left)
        ::kill(pid, SIGTERM);
    loop_.add_timer(options_.grace, [this] {
        ending_descendants_ = false;
        std::vector<pid_t> stubborn = living_descendants(::getpid());
        for (pid_t pid : stubborn)
            ::kill(pid, SIGKILL);
        if (stubborn.empty()) {
            loop_.stop();
        } else {
            ending_descendants_ = true;
            loop_.add_timer(options_.grace, [this] {
                ending_descendants_ = false;
                end_descendants();
            });
        }
    });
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
        Log::event("refused packet from %s: source %s is not its own (to %s, %s)",
                   sender.address.c_str(), loggable(pkt.src, kMaxEchoedName).c_str(),
                   loggable(pkt.dest, kMaxEchoedName).c_str(),
                   loggable(pkt.category, kMaxEchoedName).c_str());
        return true;
    }
    tap(pkt.src, pkt.dest, bytes);
    std::string_view dest_address = bare_address(pkt.dest);
    if (dest_address == "dro") {
        handle_dro(sender, pkt);
        return true;
    }
    log_route(sender, pkt, bytes.size(), false);
    Process* dest = find(dest_address);
    if (!dest) {
        if (std::string_view host = remote_host(dest_address); !host.empty()) {
            forward_remote(sender, dest_address, host, pkt, bytes);
            return true;
        }
    }
    if (!dest || dest->ending) {
        // A destination that is only a server prefix ("!g") names nobody; the
        // notice then comes from it as written, so that its source is a word.
        answer_dead_destination(sender, dest_address.empty() ? pkt.dest : dest_address,
                                pkt.category);
        return true;
    }
    auto code = wire::category_code(pkt.category).value_or(wire::kNone);
    if ((code == wire::kKill || code == wire::kIntr) && !may_signal(sender, *dest, code)) {
        refuse_signal(sender, *dest, code);
        return true;
    }
    link_peers(sender, *dest);
    note_exchange(sender, *dest, code);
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
    if (tapping()) return false; // a copy needs the whole packet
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
    const char* what = code == wire::kKill ? "KILL" : "INTR";
    Log::event("refused %s from %s to %s (%s): %s", what, sender.address.c_str(),
               dest.address.c_str(), loggable(dest.program).c_str(),
               code == wire::kKill ? "not its invoker"
                                   : "not its invoker and no CMD open between them");
    if (code == wire::kKill) {
        // A NAK from the target, as the target's library answers a KILL it
        // refuses: the sender's kill ends with an error and the sender keeps
        // the target, which lives on (an SRVR_ERR would make it forget a
        // live process).
        send_from_daemon(sender, dest.address, "NAK",
                         "KILL refused: only the invoker of " + dest.address + " may end it");
    } else {
        send_from_daemon(sender, dest.address, "NAK",
                         "INTR refused: neither the invoker of " + dest.address +
                             " nor in a CMD exchange with it");
    }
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
    Log::event("packet from %s to %s (%s): no such process", sender.address.c_str(),
               loggable(dest, kMaxEchoedName).c_str(), loggable(category, kMaxEchoedName).c_str());
    if (category == "SRVR_ERR") return; // never answer a notice with a notice
    // The notice comes from the address the packet went to; a longer one
    // than any process has is cut, and the text says how long it was.
    std::string text = "process " + echoed_name(dest) + " is not running";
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
    spec.capture_stderr = !options_.child_stderr_inherit;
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
