// The router: the daemon's table of processes and what it does with every
// packet that reaches it.
//
// A process is one child of the daemon with its channel. Family programs (the
// ones that link the library) speak packets; the router frames their input,
// checks that each packet's source is the sender's own address, and either
// forwards the exact bytes to the destination process or, for "dro", acts on
// the request itself (dro_requests.cpp). Programs outside the family speak
// plain bytes: DATA bodies become their standard input and their output lines
// become DATA packets to the process that started them.
//
// Ending. A process ends when its channel closes or breaks, when it breaks the
// protocol, or when the child exits (its remaining input is read first, so
// nothing it sent before exiting is lost). Every process that exchanged
// packets with it, its parent and its children then receive SRVR_ERR with its
// address as source and its exit notice (or exit status) as body. A packet
// to an address that is not running is answered the same way.
//
// Backpressure. Forwarding never drops a packet. When a destination's output
// queue passes the high-water mark, whoever filled it is paused (its channel
// stops reading, its already buffered packets wait) until the destination
// drains to the low mark: the sender of a forwarded packet, also when it
// sent the packet to itself; the asker whose QUERY? was relayed; and for the
// daemon's own answers and notices, the destination itself, so a process
// that does not read its channel is not read either.
//
// Memory ceiling. The queues of all processes together are held under a
// ceiling (--memory-ceiling). A broadcast that would pass it is refused as a
// whole. If the queues pass it anyway (many processes that stop reading at
// once), the process with the largest unread queue is closed, as if it had
// broken the protocol, until the total is below the ceiling; its peers get
// SRVR_ERR as for any end. The daemon itself never stops for it. At a
// process's end its remaining output is read up to a bound (kDrainLimit) and
// the rest is discarded.
//
// Who may stop whom. KILL to a process is forwarded (or, for a program
// outside the family, carried out) only when it comes from the process's
// invoker; INTR only from the invoker or from a peer with a CMD open between
// the two, in either direction: sent and not yet answered by DONE or ERROR
// (counted per pair as the packets pass). So a client may interrupt the
// request it sent, and the server working on it may interrupt the client
// that waits for it. The daemon itself ends processes only at the end of the session.
// Anything else is refused and logged, and answered with NAK from the
// target, as the target's library answers a KILL it refuses: the sender's
// kill fails and it keeps the target, which lives on.
//
// Standard error. STDERR packets and the lines a child writes to its
// standard error (process_spawn.h) go to the log, escaped, at most
// kStderrBurst lines at once and kStderrPerSecond on average per process;
// lines over that are dropped and their number logged with the next line
// that is let through.
//
// The log. Every other line that a process can cause (a packet refused, a
// request rejected, a notice nobody needs) goes through a limit per cause
// and process (log_limit.h), and the lines that a host on the cluster link
// causes through one per cause and host: a process that repeats a fault
// gets the first lines and then a count once a period. A process's limits
// end with it. Lines of a process's start, end, attach and detach are not
// limited: each is paid for with a process.
//
// Descendants. The daemon is the subreaper of everything its children start.
// When it shuts down it ends its children and then every remaining
// descendant, also those that left the child's process group or session.
//
// Large packets. Once a large packet's header is read and the rest of it
// waits in the sender's pipe, a packet that would be forwarded unchanged to a
// family program goes on pipe to pipe by splice (channel.h), after the same
// checks. While a sender's packets are large, a read stops soon after the
// next header so that the next body is left in the pipe for that.
//
// Attached processes. A process that the daemon did not start may attach
// through the TCP port (tcp_port.h): after AACK its connection is its
// channel and it is routed like a started family program on a socket, with
// "dro" as its parent, so no peer may KILL it (INTR only with a CMD open
// between the two). Its pid is the one its address claims, shown in
// process listings, never signalled. DETACH (from any process) is answered
// DACK; the process then leaves routing as if it had ended (its peers get
// SRVR_ERR "detached") and its channel closes once the DACK is written. A
// detached child is still reaped, without a second notice.
//
// Looking at traffic (router_tap.cpp). Every packet the router handles from
// a family program (also those to "dro") and every packet it makes itself
// (answers, notices, broadcast copies, output lines of programs outside the
// family) is a routed packet. With --capture each goes to the capture file
// (capture_file.h); while a capture or a monitor is on, large packets are
// read rather than spliced, so the copies hold every byte. A monitor is a
// process that sent the daemon command "monitor" (a CMD to "dro"): a child
// of the daemon or a process attached as the daemon's user or root, never
// one let in by the token alone, since it would see everybody's traffic.
// It then gets a copy of every routed packet that is neither from nor to a
// monitor, as a DATA packet from "dro" (no process can send from "dro", and
// the daemon sends DATA from nowhere else) with the body "SECONDS NANOS
// LENGTH DROPPED HEX": time, the packet's length, copies dropped before this
// one, and the packet's bytes in hex (at most kMonitorCopy of them). Copies
// go straight onto the monitor's queue and never pause anybody: one that
// would take it past the high-water mark, or all queues past the memory
// ceiling, is dropped and counted. "monitor off" ends the copies.
//
// Acknowledgements. An ACK that answers a CMD from another host still open
// waits a moment (--ack-hold) for the sender's next packet, which for a quick
// request is its DONE: the two then cross the link as one NATS message. Any
// packet of the sender, its end, or the end of the moment passes the ACK on
// first, so nothing overtakes it and it is never lost. ACKs to clients here
// are passed on at once unless --ack-hold is given: the timer would cost
// more than the client's wake-up it saves.
//
// The router owns no thread and never blocks; all of it runs in event-loop
// callbacks. Callbacks hold addresses or pids, never pointers, because a
// process may be gone by the time a deferred callback runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture_file.h"
#include "channel.h"
#include "cluster_link.h"
#include "event_loop.h"
#include "file_service.h"
#include "invocation.h"
#include "linger.h"
#include "log_limit.h"
#include "process_spawn.h"
#include "recent_ends.h"
#include "wire/packet.h"

namespace zelm::daemon {

struct RouterOptions {
    ProgramPath path;
    bool socket_channel = false;           // --channel socket
    std::chrono::milliseconds grace{2000}; // KILL -> SIGTERM -> SIGKILL steps
    std::string host;                      // this host's name (gethostname)
    size_t memory_ceiling = 32u << 20;     // all output queues together
    bool child_stderr_inherit = false;     // --child-stderr inherit
    FileServiceOptions files;              // the file service (file_service.h)
    bool accept_remote_invoke = false;     // start requests from other hosts
    // How long an ACK that answers an open CMD may wait for the sender's
    // next packet (router_ack_hold.cpp), to a client on another host and
    // to one here; zero: never held.
    std::chrono::microseconds ack_hold_remote{200};
    std::chrono::microseconds ack_hold_local{0};
    // The daemon runs as a batch thread (--sched batch); what it starts gets
    // the normal policy.
    bool batch_scheduling = false;
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using AddressSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Log lines a process may have at once from STDERR packets and its
// standard error (the bucket refills at kStderrPerSecond, router.cpp).
inline constexpr double kStderrBurst = 50;

// The longest SRVR_ERR body the daemon sends: a peer keeps them below 1024 bytes.
inline constexpr size_t kMaxNoticeBody = 1000;

struct Process {
    std::string address; // "pid@host"
    uint64_t seq = 0;    // start order, for listings
    std::string program; // program name as requested
    pid_t pid = -1;
    std::string parent;   // the invoker's address, or "dro"
    std::string work_dir; // the INVOKE directory; empty: the daemon's own
    bool family = true;   // links the library and speaks packets
    int foreign_mode = 0; // 0, 1 or 3 for programs outside the family
    bool session = false; // the program given after "--"
    std::unique_ptr<Channel> channel;

    std::string status_word = "IDLE";
    std::string status_text;
    std::optional<std::string> exit_notice; // text of its SRVR_ERR to "dro"
    int chan_mode = 0;

    AddressSet peers;                                    // every process it exchanged packets with
    std::string paused_on;                               // destination whose full queue pauses it
    std::vector<std::string> paused_senders;             // senders paused on this one's queue
    std::deque<std::string> query_askers;                // QUERY? relayed to it, oldest first
    std::unordered_map<std::string, unsigned> open_cmds; // per peer: its CMDs not yet answered
    UniqueFd stderr_fd;                                  // its standard error, when captured
    std::string stderr_line;                             // an unfinished line of it
    double stderr_tokens = 0;                            // log lines it may have now (rate limit)
    std::chrono::steady_clock::time_point stderr_refill{};
    size_t stderr_dropped = 0;  // lines dropped since the last one logged
    bool input_eof = false;     // end of input seen (still draining buffer)
    bool large_packets = false; // its last packet was large: read up to the next header
    bool ending = false;        // waiting for the exit status after the channel closed
    bool detaching = false;     // DETACH answered; leaves routing at the end of the round
    bool attached = false;      // came in through the TCP port (pid is then -1)
    pid_t shown_pid = -1;       // the pid listed: its own, or the one its address claims
    std::string peer;           // "ip:port" of an attached process's connection
    bool own_user = false;      // attached as the daemon's user or root
    bool monitor = false;       // gets copies of the routed packets
    size_t monitor_dropped = 0; // copies dropped since the last one it got
    EventLoop::TimerId end_timer = 0;
    // An ACK it sent for an open CMD, not yet passed on (router_ack_hold.cpp).
    std::string held_ack;
    EventLoop::TimerId held_ack_timer = 0;
    // Bytes of packets from other hosts not acknowledged to their daemons
    // while its queue is over the high-water mark (cluster_link.h).
    std::map<std::string, size_t, std::less<>> held_acks;
};

// An address as a packet may carry it: a leading "!" and a server-kind letter
// are not part of the process's address.
inline std::string_view bare_address(std::string_view address) {
    if (address.size() >= 2 && address[0] == '!') address.remove_prefix(2);
    return address;
}

// A packet's body as text: up to its first NUL, so without the padding.
std::string_view body_text(const wire::PacketView& pkt);

class Router {
  public:
    Router(EventLoop& loop, RouterOptions options);
    ~Router();

    // Starts the operator's program as a child of the daemon ("-dro_parentid dro").
    bool start_session(const std::vector<std::string>& command);
    // The child with this pid exited (called by the signal handling in main).
    void child_exited(pid_t pid, int wait_status);
    // SIGTERM/SIGINT: ends every process, then stops the loop.
    void shut_down(const char* why);
    // Exit status for the daemon once the loop has stopped.
    int exit_status() const { return exit_status_; }

    size_t process_count() const { return processes_.size(); }
    bool shutting_down() const { return shutting_down_; }

    // The records of a QUERYP answer to the question `body` (never empty:
    // see dro_requests.cpp).
    std::string query_records(std::string_view body) const;
    // Why a process may not attach under `address`; empty when it may.
    std::string attach_refusal(std::string_view address) const;
    // Takes an accepted connection as the channel of a process at `address`
    // (checked with attach_refusal) and answers AACK. Bytes already read
    // behind the ATTACH stay in the channel and are handled next.
    void attach(std::unique_ptr<Channel> channel, std::string address, std::string program,
                std::string peer, bool own_user);
    // Links this daemon to the daemons of other hosts (cluster_link.h).
    bool open_cluster(ClusterOptions options, std::string& error);
    // Every routed packet also goes to this file (not owned; null: none).
    void set_capture(CaptureFile* capture) { capture_ = capture; }

    // Takes a family process on descriptors made by the caller (a socket
    // when `out` is empty) with this pid and parent address, as if it had
    // been started; for fuzzing the router without starting programs.
    const std::string& adopt(pid_t pid, std::string program, std::string parent, UniqueFd in,
                             UniqueFd out);

  private:
    friend class DroRequests;

    // --- process table (router.cpp)
    Process* find(std::string_view address);
    Process* find_pid(pid_t pid);
    Process& add_process(SpawnedChild child, std::string program, std::string parent, bool family,
                         int foreign_mode);
    void end_process(const std::string& address, const std::string& why);
    void finish_end(const std::string& address);
    // Takes the process out of routing and tells its peers, with `text` as
    // the notice; the caller closes what is left of it.
    std::unique_ptr<Process> retire(const std::string& address, const std::string& text);
    // An attached process at the address a new child takes can only be a
    // stale or false claim: it is ended first.
    void evict_attached(const std::string& address);
    // --- attach and detach (router_attach.cpp)
    void set_callbacks(Process& p);
    void detach(Process& sender, std::string_view body);
    void complete_detach(const std::string& address);
    std::string end_text(const Process& p) const;
    void check_session_done();
    void end_descendants();
    void check_memory();

    // --- input (router.cpp)
    void on_readable(const std::string& address);
    void drain_input(Process& p);
    void process_input(Process& p, bool draining);
    bool handle_frames(Process& p, bool draining);
    void handle_foreign_output(Process& p, bool draining);
    bool handle_packet(Process& sender, std::string_view bytes);
    // Where a checked packet goes: to "dro", a local process or another
    // host. `in_input`: the bytes lie in the sender's current input.
    void route_packet(Process& sender, const wire::PacketView& pkt, std::string_view bytes,
                      bool in_input);
    // --- acknowledgements held for the answer behind them (router_ack_hold.cpp)
    bool hold_ack(Process& sender, int code, std::string_view dest, std::string_view bytes);
    void release_held_ack(Process& sender);
    bool splice_packet(Process& sender, std::string_view buffered, size_t size);
    // KILL and INTR: whether `sender` may stop `dest` (see the design note).
    bool may_signal(const Process& sender, const Process& dest, int code) const;
    void refuse_signal(Process& sender, const Process& dest, int code);
    // The text of the NAK that answers `code` from `sender` (here or on
    // another host) to `dest`; the refusal is logged when `log`.
    std::string signal_refusal(std::string_view sender, const Process& dest, int code,
                               bool log) const;
    // Keeps the count of open CMDs per pair as a packet passes.
    void note_exchange(Process& sender, Process& dest, int code);
    // Whether a line of `cause` that `p`, or a host on the cluster link,
    // caused may be written now (log_limit.h).
    bool may_log(const Process& p, const char* cause);
    bool may_log_host(std::string_view host, const char* cause);
    // One line of standard error or of a STDERR packet, under the rate limit.
    void log_stderr(Process& p, std::string_view line, const char* kind);
    // Reads the captured standard error; at the end also its unfinished
    // line and the count of dropped lines.
    void read_stderr(Process& p, bool at_end);
    void log_route(const Process& sender, const wire::PacketView& pkt, size_t size, bool spliced);
    void link_peers(Process& a, Process& b);
    void refuse_connection(Process& p, const char* what);
    void bury(std::unique_ptr<Channel> channel);

    // --- delivery (router.cpp)
    void forward(Process* sender, Process& dest, std::string bytes);
    // Forwards bytes of the sender's current input (a packet, unchanged).
    void forward_input(Process& sender, Process& dest, std::string_view bytes);
    void pause_if_full(Process* sender, Process& dest);
    void deliver_to_foreign(Process& sender, Process& dest, const wire::PacketView& pkt,
                            std::string_view bytes);
    // An answer or notice from the daemon; `cause` (default: `dest`) is
    // paused when the queue is over the high-water mark.
    void send_from_daemon(Process& dest, std::string_view src, std::string_view category,
                          std::string_view body, Process* cause = nullptr);
    void answer_dead_destination(Process& sender, std::string_view dest, std::string_view category);
    void on_drained(const std::string& address);
    void resume(const std::string& address);

    // --- messages to "dro" (dro_requests.cpp)
    void handle_dro(Process& sender, const wire::PacketView& pkt);
    void invoke(Process& invoker, int category, std::string_view body);
    void answer_query_processes(Process& asker, std::string_view body);
    void relay_query(Process& asker, std::string_view body);
    void relay_query_answer(Process& owner, std::string_view body);
    void forward_to_all(Process& sender, std::string_view category, std::string_view body);
    bool target_host_is_local(std::string_view host) const;

    // --- other hosts (router_cluster.cpp)
    struct Invoker {
        std::string address, program;
        Process* local = nullptr; // null: on another host
    };
    void invoke_for(const Invoker& invoker, int category, std::string_view body);
    // The host of an address that another daemon answers for; empty when
    // it is this one's or there is no link.
    std::string_view remote_host(std::string_view address) const;
    void forward_remote(Process& sender, std::string_view dest, std::string_view host,
                        const wire::PacketView& pkt, std::string_view bytes);
    // A packet made by this daemon for a process on another host.
    void send_over_link(std::string_view host, std::string_view dest, std::string_view src,
                        std::string_view category, std::string_view body);
    // An answer to a local or remote process.
    void answer(const Invoker& to, std::string_view src, std::string_view category,
                std::string_view body);
    // A question for another host's daemon; false when no daemon answers for it.
    bool relay_remote(Process& asker, std::string_view host, LinkKind kind, int answer,
                      std::string_view body, std::string_view source);
    void link_message(const std::string& host, LinkKind kind, std::string_view body);
    void link_packet(const std::string& host, bool from_daemon, std::string_view bytes);
    void link_to_foreign(const std::string& host, std::string_view src, Process& dest, int code,
                         const wire::PacketView& pkt);
    void link_invoke(const std::string& host, std::string_view body);
    void link_question(const std::string& host, LinkKind kind, std::string_view body);
    void host_lost(const std::string& host, const std::string& why);
    void release_held(Process& p);
    void pause_for_host(Process& sender, std::string_view host);
    void note_remote_exchange(Process& local, std::string_view remote, int code, bool outgoing);

    // --- looking at traffic (router_tap.cpp)
    bool tapping() const { return capture_ || !monitors_.empty(); }
    // A routed packet's bytes, to the capture file and the monitors.
    void tap(std::string_view src, std::string_view dest, std::string_view bytes);
    // The daemon command "monitor [on|off]"; false when it is not one.
    bool monitor_command(Process& sender, std::string_view command, std::string_view arg);

    // --- the file service (router_files.cpp)
    void file_request(Process& sender, int category, const wire::PacketView& pkt);
    void file_answer(FileService::Answer& answer);

    // --- ending processes by signal (router.cpp)
    void kill_process(Process& p, bool by_packet_first);
    void escalate(pid_t pid, int step);

    EventLoop& loop_;
    RouterOptions options_;
    std::unordered_map<std::string, std::unique_ptr<Process>, StringHash, std::equal_to<>>
        processes_;
    // Every child not yet reaped, with its address; outlives the Process entry.
    std::map<pid_t, std::string> children_;
    // Exit statuses that arrived before the process ended on its channel.
    std::map<pid_t, int> exit_statuses_;
    RecentEnds recent_ends_; // how the last processes ended (router_lifetime.cpp)
    std::vector<std::unique_ptr<Channel>> graveyard_; // closed channels, freed after the round
    uint64_t next_seq_ = 1;
    pid_t session_pid_ = -1;
    bool shutting_down_ = false;
    bool memory_check_pending_ = false;
    bool ending_descendants_ = false;
    int exit_status_ = 0;
    std::unique_ptr<FileService> files_; // started by the first file request
    Linger linger_;                      // channels of detached processes
    CaptureFile* capture_ = nullptr;     // --capture
    AddressSet monitors_;                // processes that get copies
    LogLimiter log_limits_;              // lines processes cause, by address
    LogLimiter host_log_limits_;         // lines hosts on the link cause, by host

    struct Pending {
        std::string asker, source;
        int answer; // the category that answers it (ACCEPT for a start)
    };
    std::unique_ptr<ClusterLink> cluster_; // --cluster
    // Per remote process, the CMDs local processes sent it and it has not
    // answered (as Process::open_cmds).
    std::unordered_map<std::string, std::unordered_map<std::string, unsigned>> remote_cmds_;
    // Questions and starts waiting for another host's answer, by host.
    std::multimap<std::string, Pending, std::less<>> pending_remote_;
    // Processes paused while the link to a host is congested.
    std::map<std::string, std::vector<std::string>, std::less<>> host_paused_;
};

} // namespace zelm::daemon
