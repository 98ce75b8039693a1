// Accepting, bounding and serving connections of the TCP port until they
// attach; see tcp_port.h for the rules.
#include "tcp_port.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "peer_owner.h"
#include "peer_text.h"
#include "router.h"
#include "wire/category.h"
#include "wire/packet.h"

namespace zelm::daemon {
namespace {

// A wakeup accepts at most this many; any still queued wake the level-triggered listener again, so
// one burst does not hold up the other descriptors.
constexpr int kAcceptsPerWakeup = 64;
// Reads per readable event on one connection, bounded for the same reason.
constexpr int kReadsPerWakeup = 4;
constexpr std::chrono::seconds kRefusalLogEvery{1};
// After the daemon ran out of descriptors, the listener rests this long
// (a level-triggered listener would wake the loop for ever).
constexpr std::chrono::milliseconds kAcceptRest{100};
// Peers whose log lines are limited each on their own; past these (a host
// with many addresses) the newcomers share one limit.
constexpr size_t kMaxLimitedPeers = 64;

// Splits off the text before the first blank: with rest "prog tok" it returns "prog" and leaves
// "tok"; with no blank it returns all and leaves rest empty. Two blanks in a row yield an empty
// word.
std::string_view word(std::string_view& rest) {
    size_t space = rest.find(' ');
    std::string_view w = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return w;
}

// A program name as an attaching process gives it: printable, no blank.
bool valid_program(std::string_view name) {
    return !name.empty() && name.size() <= kMaxEchoedName &&
           printable(name, kMaxEchoedName) == name && name.find(' ') == std::string_view::npos;
}

} // namespace

// The effective uid is read once here; take compares loopback owners with it.
TcpPort::TcpPort(EventLoop& loop, Router& router, PortOptions options)
    : loop_(loop), router_(router), options_(std::move(options)), own_uid_(::geteuid()),
      linger_(loop),
      log_limits_(loop, LogLimiter::Options::bounded(kMaxLimitedPeers, "port: other peers")) {}

// While accepting is paused the listener is not registered with the loop, so it is removed only
// otherwise.
TcpPort::~TcpPort() {
    if (listen_fd_ && !accept_paused_) loop_.remove(listen_fd_.get());
    for (auto& [id, conn] : conns_)
        if (conn.timer) loop_.cancel_timer(conn.timer);
    if (over_bound_timer_) loop_.cancel_timer(over_bound_timer_);
}

bool TcpPort::open(std::string& error) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = options_.listen;
    // Port 0 lets the kernel choose one; serve reads the chosen port back.
    addr.sin_port = htons(static_cast<uint16_t>(options_.port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        // errno is saved across strerror so the caller still sees the bind or listen failure.
        int saved = errno;
        error = std::strerror(saved);
        errno = saved;
        return false;
    }
    return serve(std::move(fd), error);
}

bool TcpPort::adopt(UniqueFd fd, std::string& error) {
    return serve(std::move(fd), error);
}

bool TcpPort::serve(UniqueFd fd, std::string& error) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // The address and port are read from the socket itself, so a handed-over socket or port 0
    // yields the real values.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET) {
        error = "not an IPv4 socket";
        return false;
    }
    options_.listen = addr.sin_addr.s_addr;
    bound_port_ = ntohs(addr.sin_port);
    if (!loop_.add(fd.get(), EPOLLIN, [this](uint32_t) { on_accept(); })) {
        error = std::strerror(errno);
        return false;
    }
    // The descriptor is kept only once the loop watches it; on failure it closes as fd goes out of
    // scope.
    listen_fd_ = std::move(fd);
    return true;
}

void TcpPort::on_accept() {
    for (int i = 0; i < kAcceptsPerWakeup; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        UniqueFd fd(::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            // These concern one connection only, so accepting goes on; each still counts toward
            // the limit per wakeup.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Out of descriptors or memory: the listener rests instead of waking the loop again at
            // once; pause_accepting registers it again after kAcceptRest.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                refuse_over_bound(peer, "no descriptors left");
                pause_accepting();
            }
            return; // EAGAIN: nothing more waits
        }
        if (peer.sin_family != AF_INET) continue;
        // Over a bound the connection has already been accepted; continue closes it at once
        // through fd's destructor, and it is counted for the log.
        if (conns_.size() >= options_.pending) {
            refuse_over_bound(peer, "too many connections not attached");
            continue;
        }
        // operator[] makes a zero entry for a new address; take increments it and release erases
        // it when it drops back to zero.
        if (per_peer_[peer.sin_addr.s_addr] >= options_.per_peer) {
            refuse_over_bound(peer, "too many connections from this address");
            continue;
        }
        take(std::move(fd), peer);
    }
}

void TcpPort::pause_accepting() {
    // The flag keeps a second exhaustion from removing the listener twice or starting a second
    // timer.
    if (accept_paused_) return;
    accept_paused_ = true;
    loop_.remove(listen_fd_.get());
    loop_.add_timer(kAcceptRest, [this] {
        accept_paused_ = false;
        loop_.add(listen_fd_.get(), EPOLLIN, [this](uint32_t) { on_accept(); });
    });
}

// One line a second at most, however many connections come.
void TcpPort::refuse_over_bound(const sockaddr_in& peer, const char* which) {
    // The first refusal after a quiet second is logged at once; later ones within the second are
    // counted and one timer logs their total. Example: a line at t, then 500 refusals before t+1s,
    // give one line of 500 when the timer fires.
    ++over_bound_;
    over_bound_last_ = address_text(peer) + " (" + which + ")";
    auto now = std::chrono::steady_clock::now();
    if (now - over_bound_logged_ >= kRefusalLogEvery) {
        log_refusals();
    } else if (!over_bound_timer_) {
        over_bound_timer_ = loop_.add_timer(kRefusalLogEvery, [this] {
            over_bound_timer_ = 0;
            log_refusals();
        });
    }
}

void TcpPort::log_refusals() {
    // The count may already be zero when the timer fires, if a later refusal logged it first.
    if (!over_bound_) return;
    Log::event("port: closed %zu connection%s at once over the bounds, the last from %s",
               over_bound_, over_bound_ == 1 ? "" : "s", over_bound_last_.c_str());
    over_bound_ = 0;
    over_bound_logged_ = std::chrono::steady_clock::now();
}

void TcpPort::take(UniqueFd fd, const sockaddr_in& peer) {
    Conn conn;
    conn.peer = peer;
    conn.peer_text = address_text(peer);
    // The ip is the text before the last colon of "ip:port"; it names the peer for the log limit
    // unless an owner uid replaces it below.
    std::string ip = conn.peer_text.substr(0, conn.peer_text.rfind(':'));
    conn.log_owner = "port: " + ip;
    if (is_loopback(peer.sin_addr.s_addr)) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        std::optional<uid_t> owner;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0)
            owner = tcp_peer_owner(peer, local);
        // No owner found: the connection is refused before it gets an id or counts against any
        // bound.
        if (!owner) {
            if (log_limits_.allow(conn.log_owner, "refused connection"))
                Log::event("port: refused %s: the owner of its socket is unknown",
                           conn.peer_text.c_str());
            return; // closed by fd
        }
        conn.log_owner = "port: uid " + std::to_string(*owner);
        // Root counts as the daemon's own user; every other uid is other_user.
        conn.access = *owner == own_uid_ || *owner == 0 ? Access::own : Access::other_user;
        Log::packet("port: connection from %s (uid %u)", conn.peer_text.c_str(),
                    static_cast<unsigned>(*owner));
    } else {
        conn.access = Access::network;
        Log::packet("port: connection from %s", conn.peer_text.c_str());
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn.channel = std::make_unique<Channel>(loop_, std::move(fd), UniqueFd());
    // Ids are never reused: callbacks hold the id and look it up, so one that fires after the
    // connection is gone finds nothing.
    uint64_t id = next_id_++;
    conn.channel->on_readable = [this, id] { on_readable(id); };
    // When the output has drained, reading resumes; answer_query stops it when the output passes
    // the high-water mark.
    conn.channel->on_drained = [this, id] {
        auto it = conns_.find(id);
        if (it == conns_.end()) return;
        it->second.channel->set_reading(true);
        // Questions already buffered are answered now, not at the next read.
        loop_.defer([this, id] { handle_input(id); });
    };
    conn.channel->on_write_error = [this, id] {
        if (auto it = conns_.find(id); it != conns_.end()) close_later(release(id));
    };
    ++per_peer_[peer.sin_addr.s_addr];
    // conns_ is a std::map, whose elements stay in place when others are inserted, so this
    // reference stays valid.
    Conn& stored = conns_[id] = std::move(conn);
    restart_timer(id, stored);
    stored.channel->set_reading(true);
}

void TcpPort::restart_timer(uint64_t id, Conn& conn) {
    if (conn.timer) loop_.cancel_timer(conn.timer);
    // The timer restarts after each complete packet, so the handshake time bounds each packet, not
    // the whole connection.
    conn.timer = loop_.add_timer(options_.handshake, [this, id] {
        auto it = conns_.find(id);
        if (it == conns_.end()) return;
        // Zeroed first so release does not cancel a timer that has already fired.
        it->second.timer = 0;
        refuse(id, "no complete packet within the handshake time");
    });
}

std::unique_ptr<Channel> TcpPort::release(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return nullptr;
    if (it->second.timer) loop_.cancel_timer(it->second.timer);
    auto count = per_peer_.find(it->second.peer.sin_addr.s_addr);
    // The per-peer count drops here and its entry goes at zero, so per_peer_ holds only addresses
    // with connections waiting.
    if (count != per_peer_.end() && --count->second == 0) per_peer_.erase(count);
    std::unique_ptr<Channel> channel = std::move(it->second.channel);
    conns_.erase(it);
    channel->set_reading(false);
    return channel;
}

void TcpPort::close_later(std::unique_ptr<Channel> channel) {
    // A channel may be closed from inside its own callback: freed after the round.
    if (!channel) return;
    channel->discard_queue();
    // Only the first channel of a round schedules the deferred clear; later ones join the same
    // batch.
    if (graveyard_.empty()) loop_.defer([this] { graveyard_.clear(); });
    graveyard_.push_back(std::move(channel));
}

void TcpPort::refuse(uint64_t id, const std::string& why) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    if (log_limits_.allow(it->second.log_owner, "refused connection"))
        Log::event("port: closed %s: %s", it->second.peer_text.c_str(), why.c_str());
    close_later(release(id));
}

void TcpPort::on_readable(uint64_t id) {
    for (int reads = 0; reads < kReadsPerWakeup; ++reads) {
        // Looked up again on each pass, as handle_input may have closed or handed over the
        // connection.
        auto it = conns_.find(id);
        if (it == conns_.end() || !it->second.channel->reading()) return;
        Channel& ch = *it->second.channel;
        // After the first read, more follow only when the last one filled its buffer, a sign that
        // more bytes wait.
        if (reads > 0 && !ch.last_read_full()) return;
        switch (ch.read_some()) {
        case Channel::ReadResult::data:
            if (!handle_input(id)) return;
            break;
        case Channel::ReadResult::again:
            return;
        case Channel::ReadResult::eof:
        case Channel::ReadResult::error:
            // Bytes left at the end of the stream belong to a packet that never completed.
            if (!ch.input().empty()) {
                if (log_limits_.allow(it->second.log_owner, "unfinished packet"))
                    Log::event("port: %s closed with %zu bytes of an unfinished packet",
                               it->second.peer_text.c_str(), ch.input().size());
            } else {
                Log::packet("port: %s closed", it->second.peer_text.c_str());
            }
            close_later(release(id));
            return;
        }
    }
}

bool TcpPort::handle_input(uint64_t id) {
    for (;;) {
        auto it = conns_.find(id);
        if (it == conns_.end()) return false;
        Conn& conn = it->second;
        if (!conn.channel->reading()) return true; // paused: its answers are not read
        std::string_view input = conn.channel->input();
        wire::Frame frame = wire::next_frame(input);
        switch (frame.status) {
        case wire::FrameStatus::need_more:
            return true;
        case wire::FrameStatus::bad_length:
            refuse(id, "bytes that are not a packet (no six-digit length)");
            return false;
        case wire::FrameStatus::too_long:
            refuse(id, "packet length over the limit");
            return false;
        case wire::FrameStatus::complete:
            // The packet is consumed only after it is handled; a false return means the connection
            // is gone and must not be touched.
            if (!handle_packet(id, conn, input.substr(0, frame.size))) return false;
            conn.channel->consume(frame.size);
            restart_timer(id, conn);
            break;
        }
    }
}

bool TcpPort::handle_packet(uint64_t id, Conn& conn, std::string_view bytes) {
    wire::PacketView pkt;
    // The first kLengthDigits bytes are the length, already checked by next_frame.
    if (!wire::split_packet(bytes.substr(wire::kLengthDigits), pkt)) {
        refuse(id, "packet has fewer than three header words");
        return false;
    }
    if (pkt.dest != "dro") {
        refuse(id, "packet to " + loggable(pkt.dest, kMaxEchoedName) + " before ATTACH");
        return false;
    }
    // An unknown category becomes kNone and ends in the refusal below.
    auto code = wire::category_code(pkt.category).value_or(wire::kNone);
    if (code == wire::kQueryPQuery) return answer_query(id, conn, pkt.src, body_text(pkt));
    if (code == wire::kAttach) return attach(id, conn, pkt.src, body_text(pkt));
    refuse(id, loggable(pkt.category, kMaxEchoedName) + " before ATTACH");
    return false;
}

bool TcpPort::answer_query(uint64_t id, Conn& conn, std::string_view src, std::string_view body) {
    // own may always ask, other_user never, and network only from a network in options_.allow;
    // with an empty allow list every network peer is refused.
    bool allowed = conn.access == Access::own;
    if (conn.access == Access::network)
        for (const Network& net : options_.allow)
            allowed = allowed || net.contains(conn.peer.sin_addr.s_addr);
    if (!allowed) {
        refuse(id, conn.access == Access::other_user ? "QUERYP? from another user"
                                                     : "QUERYP? from an address outside --allow");
        return false;
    }
    Log::packet("port: QUERYP? from %s: %s", conn.peer_text.c_str(), loggable(body).c_str());
    std::string bytes;
    if (wire::append_packet(bytes, echoed_address(src), "dro", "QUERYP",
                            router_.query_records(body)))
        conn.channel->send(std::move(bytes));
    // One that asks and does not read is not read either.
    if (conn.channel->over_high_water()) conn.channel->set_reading(false);
    return true;
}

bool TcpPort::attach(uint64_t id, Conn& conn, std::string_view src, std::string_view body) {
    std::string_view rest = body;
    std::string_view program = word(rest);
    std::string_view token = word(rest);
    // The body must be exactly two words: "prog tok" passes, while "prog", "prog  tok" or "prog
    // tok x" are refused.
    if (!valid_program(program) || token.empty() || !rest.empty()) {
        refuse_attach(id, conn, src, "the body is not \"program token\"", "malformed body");
        return false;
    }
    if (conn.access != Access::own) {
        const char* who = conn.access == Access::other_user ? "another user" : "another host";
        // Only a peer other than the daemon's own user needs the token; while no token is set,
        // such peers cannot attach at all.
        if (token_.empty() || !token_matches(token, token_)) {
            refuse_attach(id, conn, src,
                          std::string("attaching as ") + who + " needs the daemon's token",
                          token_.empty() ? std::string(who) + ", and the daemon has no token"
                          : token == "-" ? std::string(who) + ", no token given"
                                         : std::string(who) + ", wrong token");
            return false;
        }
    }
    // Checked now so a refusal is answered while the connection is still the port's; the deferred
    // step checks again, as the router's state may change before it runs.
    if (std::string why = router_.attach_refusal(src); !why.empty()) {
        refuse_attach(id, conn, src, why, why);
        return false;
    }
    // The router takes the channel after this round: its callbacks may be
    // running now. The address is checked again then.
    conn.channel->consume(wire::next_frame(conn.channel->input()).size); // the ATTACH
    // The ATTACH frame is dropped before the hand-over so the router gets only the bytes after it;
    // the values the deferred step needs are copied, as release erases conn.
    std::string peer = conn.peer_text;
    std::string log_owner = conn.log_owner;
    bool own_user = conn.access == Access::own;
    auto holder = std::make_shared<std::unique_ptr<Channel>>(release(id));
    loop_.defer([this, holder, address = std::string(src), name = std::string(program), peer,
                 log_owner, own_user] {
        if (std::string why = router_.attach_refusal(address); !why.empty()) {
            if (log_limits_.allow(log_owner, "refused attach"))
                Log::event("port: refused ATTACH from %s as %s: %s", peer.c_str(),
                           loggable(address).c_str(), why.c_str());
            std::string bytes;
            if (wire::append_packet(bytes, echoed_address(address), "dro", "ANAK", why))
                (*holder)->send(std::move(bytes));
            linger_.close_after_flush(std::move(*holder));
            return;
        }
        router_.attach(std::move(*holder), address, name, peer, own_user);
    });
    // False: the connection has left the table, so handle_input stops.
    return false;
}

void TcpPort::refuse_attach(uint64_t id, Conn& conn, std::string_view src,
                            const std::string& reason, const std::string& logged) {
    // The client is sent reason and the log gets logged, which for a token refusal says only who
    // and why, never the token.
    if (log_limits_.allow(conn.log_owner, "refused attach"))
        Log::event("port: refused ATTACH from %s as %s: %s", conn.peer_text.c_str(),
                   loggable(src, kMaxEchoedName).c_str(), logged.c_str());
    std::string bytes;
    if (wire::append_packet(bytes, echoed_address(src), "dro", "ANAK", reason))
        conn.channel->send(std::move(bytes));
    // Linger keeps the connection until the ANAK is written, then closes it.
    linger_.close_after_flush(release(id));
}

} // namespace zelm::daemon
