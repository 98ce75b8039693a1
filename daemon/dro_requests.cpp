// Packets addressed to the daemon itself ("dro"): invocation requests, exit
// notices, status reports, daemon commands, broadcasts and notifications,
// and the two directory questions (QUERY? for a server's address, QUERYP?
// for the list of processes).
//
// Every answer goes back on the asker's channel from "dro", except the
// answer to INVOKE_EX, which comes from the target text of the request: the
// invoker waits for it under that address.
#include <algorithm>
#include <charconv>

#include "log.h"
#include "peer_text.h"
#include "router.h"
#include "wire/category.h"

namespace zelm::daemon {
namespace {

// Options that the daemon itself gives a child; an argument string may not
// set them, or it could point the child at another parent or descriptor.
constexpr std::string_view kReservedOptions[] = {"-dro_parentid", "-dro_parentname", "-dro_sockfd"};
// A SRVR_ERR body is kept below the 1024 bytes of a peer's signal buffer.
constexpr size_t kMaxNotice = 1000;
// QUERY? questions waiting at one owner; more are answered empty at once.
constexpr size_t kMaxQueryAskers = 64;
// "owner:program", both within the echo bounds.
constexpr size_t kMaxQueryBody = 2 * kMaxEchoedName + 1;

std::string_view first_word(std::string_view text, std::string_view& rest) {
    size_t space = text.find(' ');
    if (space == std::string_view::npos) {
        rest = {};
        return text;
    }
    rest = text.substr(space + 1);
    return text.substr(0, space);
}

} // namespace

void Router::handle_dro(Process& sender, const wire::PacketView& pkt) {
    std::string_view body = body_text(pkt);
    auto code = wire::category_code(pkt.category).value_or(wire::kNone);
    if (Log::verbose())
        Log::packet("%s -> dro %s (%zu bytes of body)", sender.address.c_str(),
                    loggable(pkt.category, kMaxEchoedName).c_str(), body.size());
    switch (code) {
    case wire::kInvoke:
    case wire::kInvokeEx:
    case wire::kInvokeR:
    case wire::kInvokeRE:
    case wire::kInvokeRN:
        invoke(sender, code, body);
        return;
    case wire::kSrvrErr:
        sender.exit_notice = std::string(body.substr(0, kMaxNotice));
        if (may_log(sender, "exit notice"))
            Log::event("exit notice from %s (%s): %s", sender.address.c_str(),
                       loggable(sender.program).c_str(), loggable(body).c_str());
        send_from_daemon(sender, "dro", "ACK", "");
        return;
    case wire::kStatus: {
        // The word goes into every process listing: only a short printable
        // word is taken; anything else leaves the status as it was.
        std::string_view text;
        std::string_view word = first_word(body, text);
        if (!valid_status_word(word)) {
            if (may_log(sender, "bad status word"))
                Log::event("refused status from %s: \"%s\" is not a status word",
                           sender.address.c_str(), loggable(word, 64).c_str());
            return;
        }
        sender.status_word = std::string(word);
        sender.status_text = printable(text, kMaxStatusText);
        return;
    }
    case wire::kStderr: {
        std::string_view text = body;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.remove_suffix(1);
        log_stderr(sender, text, "STDERR");
        return;
    }
    case wire::kCmd: {
        std::string_view arg;
        std::string_view command = first_word(body, arg);
        if (monitor_command(sender, command, arg)) return;
        int mode = 0;
        auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), mode);
        bool ok = command == "set_chan_mode" && !arg.empty() && ec == std::errc() &&
                  end == arg.data() + arg.size();
        if (ok) sender.chan_mode = mode;
        if (may_log(sender, "daemon command"))
            Log::event("command from %s: \"%s\" -> %s", sender.address.c_str(),
                       loggable(body).c_str(), ok ? "EDONE" : "ENAK");
        if (ok)
            send_from_daemon(sender, "dro", "EDONE", "");
        else
            send_from_daemon(sender, "dro", "ENAK", "unknown daemon command");
        return;
    }
    case wire::kBroadcast:
    case wire::kNotify:
        forward_to_all(sender, pkt.category, body);
        return;
    case wire::kQueryQuery:
        relay_query(sender, body);
        return;
    case wire::kQuery:
        relay_query_answer(sender, body);
        return;
    case wire::kQueryPQuery:
        answer_query_processes(sender, body);
        return;
    case wire::kFOpen:
    case wire::kFClose:
    case wire::kFRead:
    case wire::kFWrite:
    case wire::kFRewind:
    case wire::kFUnlink:
    case wire::kFStat:
    case wire::kFEof:
    case wire::kFSeek:
    case wire::kFTell:
        file_request(sender, code, pkt);
        return;
    case wire::kAttach:
        // Only a connection to the TCP port attaches (tcp_port.cpp).
        send_from_daemon(sender, "dro", "ANAK", "already attached to this daemon");
        return;
    case wire::kDetach:
        detach(sender, body);
        return;
    default:
        // ACK of a daemon message, ASYNC_ENABLE/DISABLE, PING: nothing to do.
        return;
    }
}

bool Router::target_host_is_local(std::string_view host) const {
    return host.empty() || host == options_.host || host == "localhost";
}

void Router::invoke(Process& invoker, int category, std::string_view body) {
    invoke_for(Invoker{invoker.address, invoker.program, &invoker}, category, body);
}

void Router::invoke_for(const Invoker& invoker, int category, std::string_view body) {
    std::string reason;
    auto request = parse_invoke_body(body, reason);
    // INVOKE_EX is answered from the target text; the others from "dro".
    // (cut like any address it repeats)
    std::string answer_source = "dro";
    if (category == wire::kInvokeEx && request)
        answer_source = request->target.substr(0, 2 * kMaxEchoedName + 1);
    auto reject = [&](const std::string& why) {
        if (invoker.local ? may_log(*invoker.local, "refused start")
                          : may_log_host(remote_host(invoker.address), "refused start"))
            Log::event("reject %s from %s: %s", loggable(body).c_str(),
                       loggable(invoker.address).c_str(), loggable(why).c_str());
        answer(invoker, answer_source, "REJECT", why);
    };
    if (!request) return reject(reason);
    if (shutting_down_) return reject("the daemon is shutting down");
    if (!target_host_is_local(request->host)) {
        if (!invoker.local || !cluster_)
            return reject("host " + echoed_name(request->host) +
                          " is not this host and no daemon link reaches it");
        // That host's daemon starts it and answers across the link.
        std::string relayed = std::to_string(category) + "\n" + invoker.address + "\n" +
                              invoker.program + "\n" + std::string(body);
        if (!relay_remote(*invoker.local, request->host, LinkKind::invoke, wire::kAccept, relayed,
                          answer_source))
            return reject("host " + echoed_name(request->host) +
                          ": no daemon answers for it on the cluster link");
        if (may_log(*invoker.local, "remote start"))
            Log::event("start request %s from %s passed to host %s", loggable(body).c_str(),
                       invoker.address.c_str(), loggable(request->host).c_str());
        return;
    }
    auto file = options_.path.resolve(request->program, reason);
    if (!file) return reject(reason + ": " + echoed_name(request->program));
    auto args = split_arguments(request->args, reason);
    if (!args) return reject(reason);
    // No program started by the daemon gets these from the invoker, whether
    // it is started as a family program or not: a family program started
    // with INVOKER would take them as its channel.
    for (const auto& arg : *args)
        if (std::find(std::begin(kReservedOptions), std::end(kReservedOptions), arg) !=
            std::end(kReservedOptions))
            return reject("the argument string may not set " + arg);

    bool family = category == wire::kInvoke || category == wire::kInvokeEx;
    SpawnSpec spec;
    spec.file = *file;
    spec.work_dir = request->work_dir;
    spec.argv.push_back(request->program);
    int mode = 0;
    spec.capture_stderr = !options_.child_stderr_inherit;
    spec.normal_policy = options_.batch_scheduling;
    if (family) {
        spec.argv.insert(spec.argv.end(),
                         {"-dro_parentid", invoker.address, "-dro_parentname", invoker.program});
        if (options_.socket_channel) {
            spec.io = ChildIo::family_socket;
            spec.argv.insert(spec.argv.end(), {"-dro_sockfd", std::to_string(kSocketFd)});
        }
    } else {
        mode = category == wire::kInvokeR ? 0 : category == wire::kInvokeRE ? 1 : 3;
        spec.io = mode == 0   ? ChildIo::foreign_stdout
                  : mode == 1 ? ChildIo::foreign_merged
                              : ChildIo::foreign_discard;
    }
    spec.argv.insert(spec.argv.end(), args->begin(), args->end());

    auto child = spawn_child(spec, reason);
    if (!child) return reject(reason);
    Process& p = add_process(std::move(*child), std::string(program_basename(request->program)),
                             invoker.address, family, mode);
    p.work_dir = request->work_dir;
    if (invoker.local)
        link_peers(p, *invoker.local);
    else
        p.peers.insert(invoker.address);
    Log::event("start %s (%s) for %s in %s%s", p.address.c_str(), loggable(spec.file).c_str(),
               loggable(invoker.address).c_str(), loggable(request->work_dir).c_str(),
               family      ? ""
               : mode == 0 ? ", outside the family, output back"
               : mode == 1 ? ", outside the family, output and errors back"
                           : ", outside the family, output discarded");
    answer(invoker, answer_source, "ACCEPT", p.address);
}

void Router::relay_query(Process& asker, std::string_view body) {
    // "owner:server": the owner's library knows which of its peers serves it.
    // The question goes into the owner's queue, so it is short, the askers
    // waiting at one owner are few, and the asker is paused when the owner's
    // queue is full.
    std::string_view owner = body.substr(0, body.find(':'));
    Process* q = find(bare_address(owner));
    if (!q && body.size() <= kMaxQueryBody) {
        std::string_view host = remote_host(bare_address(owner));
        if (!host.empty() && relay_remote(asker, host, LinkKind::query, wire::kQuery,
                                          asker.address + "\n" + std::string(body), "dro"))
            return;
    }
    if (!q || q->ending || !q->family || q == &asker || body.size() > kMaxQueryBody ||
        q->query_askers.size() >= kMaxQueryAskers) {
        if (q && q->query_askers.size() >= kMaxQueryAskers && may_log(asker, "QUERY?"))
            Log::event("QUERY? from %s answered empty: %zu questions wait at %s",
                       asker.address.c_str(), q->query_askers.size(), q->address.c_str());
        send_from_daemon(asker, "dro", "QUERY", "");
        return;
    }
    q->query_askers.push_back(asker.address);
    send_from_daemon(*q, "dro", "QUERY?", body, &asker);
}

void Router::relay_query_answer(Process& owner, std::string_view body) {
    while (!owner.query_askers.empty()) {
        std::string asker = std::move(owner.query_askers.front());
        owner.query_askers.pop_front();
        if (Process* a = find(asker)) {
            send_from_daemon(*a, "dro", "QUERY", echoed_address(body));
            return;
        }
        if (std::string_view host = remote_host(asker); !host.empty()) {
            send_over_link(host, asker, "dro", "QUERY", echoed_address(body));
            return;
        }
    }
    if (may_log(owner, "stray QUERY"))
        Log::event("QUERY from %s answers no question", owner.address.c_str());
}

void Router::answer_query_processes(Process& asker, std::string_view body) {
    // "pid@host ...": a daemon of another host answers for its processes.
    std::string_view daemon = body.substr(0, body.find(' '));
    if (std::string_view host = remote_host(daemon); !host.empty() && host != "NULL") {
        if (!relay_remote(asker, host, LinkKind::query_procs, wire::kQueryP,
                          asker.address + "\n" + std::string(body), "dro"))
            send_from_daemon(asker, "dro", "QUERYP", std::string_view("\0", 1));
        return;
    }
    send_from_daemon(asker, "dro", "QUERYP", query_records(body));
}

// An answer without records is one NUL byte: a body that reads as empty
// text, whatever the padding. A packet without body would read as no body
// at all or, with two or three padding bytes, as an empty text, and a
// reader that keeps the last answer it stored could then walk old records.
std::string Router::query_records(std::string_view body) const {
    // "daemon name address selector ByName|ByAddr"
    std::string_view rest = body, words[5];
    for (auto& word : words)
        word = first_word(rest, rest);
    std::string_view name = words[1], address = bare_address(words[2]), selector = words[3];
    bool by_addr = words[4] == "ByAddr";
    bool first_only = selector.starts_with("First");
    bool family_only = selector.ends_with("Pzelm");

    std::vector<const Process*> listed;
    for (const auto& [addr, p] : processes_) {
        if (p->ending || p->detaching) continue;
        if (family_only && !p->family) continue;
        if (!by_addr && !name.empty() && name != "NULL" && p->program != name) continue;
        if (by_addr && address != "NULL" && p->address != address) continue;
        listed.push_back(p.get());
    }
    std::sort(listed.begin(), listed.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
    if (first_only && listed.size() > 1) listed.resize(1);
    std::string records;
    for (const Process* p : listed) {
        std::string record = p->program + " " + p->address + " " + p->status_word + " " +
                             std::to_string(p->shown_pid);
        if (records.size() + record.size() + 1 > wire::kPacketLimit / 2) break;
        if (!records.empty()) records.push_back(' ');
        records += record;
    }
    if (records.empty()) records.push_back('\0');
    return records;
}

void Router::forward_to_all(Process& sender, std::string_view category, std::string_view body) {
    Log::packet("%.*s from %s to %zu processes", static_cast<int>(category.size()), category.data(),
                sender.address.c_str(), processes_.size() - 1);
    // One copy per process: refused as a whole when the copies would take
    // the queues past the memory ceiling.
    size_t copies = 0;
    for (auto& [address, p] : processes_)
        if (p.get() != &sender && p->family && !p->ending) ++copies;
    size_t bytes_each = body.size() + category.size() + 2 * sender.address.size() + 16;
    if (Channel::total_queued() + copies * bytes_each > options_.memory_ceiling) {
        if (may_log(sender, "refused broadcast"))
            Log::event(
                "refused %.*s of %zu bytes from %s to %zu processes: over the memory ceiling",
                static_cast<int>(category.size()), category.data(), body.size(),
                sender.address.c_str(), copies);
        return;
    }
    for (auto& [address, p] : processes_) {
        if (p.get() == &sender || !p->family || p->ending) continue;
        std::string bytes;
        if (!wire::append_packet(bytes, p->address, sender.address, category, body)) return;
        tap(sender.address, p->address, bytes);
        forward(&sender, *p, std::move(bytes));
    }
}

} // namespace zelm::daemon
