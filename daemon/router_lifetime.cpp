// The process table and the end of processes: adding and adopting
// processes, exit notices, reaping, the session's end and its descendants,
// and ending processes by signal. See router.h for the design.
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

constexpr std::chrono::milliseconds kExitWait{1000}; // channel closed, exit status not yet in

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
    release_held_ack(*p); // it was read: it goes before the notices of the end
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
    // An exit seen before the end of its channel comes here directly, after
    // the last packets were read: an ACK among them still goes first.
    release_held_ack(*found);
    std::string text = end_text(*found);
    if (found->attached)
        Log::event("exit %s (%s, attached from %s): %s", found->address.c_str(),
                   loggable(found->program).c_str(), found->peer.c_str(), loggable(text).c_str());
    else
        Log::event("exit %s (%s): %s", found->address.c_str(), found->program.c_str(),
                   loggable(text).c_str());
    recent_ends_.remember(address, text);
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
    log_limits_.forget(p.address);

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
    spec.normal_policy = options_.batch_scheduling;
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
