// The link through NATS (cnats); see cluster_link.h for the design.
#include "cluster_link.h"

#include <nats/nats.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "link_message.h"
#include "log.h"
#include "log_limit.h"
#include "nats_socket.h"
#include "peer_text.h"
#include "wire/packet.h"

namespace zelm::daemon {
namespace {

constexpr const char* kBeatSubject = "zelm.beat";
// Host names whose log lines are limited each on their own; past these the
// newcomers share one limit.
constexpr size_t kMaxLimitedHosts = 64;

// Kinds the link keeps to itself.
constexpr uint8_t kAck = 16;  // body: 8 bytes, bytes handed on since the last ack
constexpr uint8_t kLost = 17; // the receiver saw a gap: the sender loses its peers there too
constexpr uint8_t kBeat = 18; // body: "HOST NEXT_SEQ\n" per host this one sends to

using link::get64;
using link::put64;

std::string subject_for(std::string_view host) {
    return "zelm.host." + subject_token(host);
}

// Over TLS cnats may spin in a read until a record is whole, which the
// loop must not; there its threads read, and hand messages over here.
struct Inbox {
    std::mutex lock;
    std::deque<std::string> messages;
    UniqueFd wake;
};

void on_nats_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* inbox = static_cast<Inbox*>(closure);
    std::string bytes(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    bool was_empty;
    {
        std::lock_guard guard(inbox->lock);
        was_empty = inbox->messages.empty();
        inbox->messages.push_back(std::move(bytes));
    }
    if (was_empty) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(inbox->wake.get(), &one, sizeof one);
    }
}

void on_disconnected(natsConnection*, void*) {
    Log::event("cluster: NATS connection lost");
}
void on_reconnected(natsConnection* nc, void*) {
    char url[256] = "?";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    Log::event("cluster: NATS connection back, to %s", loggable(url).c_str());
}
void on_error(natsConnection*, natsSubscription*, natsStatus status, void*) {
    Log::event("cluster: NATS error: %s", natsStatus_GetText(status));
}

class NatsLink final : public ClusterLink {
  public:
    NatsLink(EventLoop& loop, ClusterOptions options, Events events)
        : loop_(loop), options_(std::move(options)), events_(std::move(events)),
          log_limits_(loop,
                      LogLimiter::Options::bounded(kMaxLimitedHosts, "cluster: other hosts")) {}
    ~NatsLink() override;

    bool connect(std::string& error);

    const std::string& host() const override { return options_.host; }
    bool host_known(std::string_view host) const override {
        return peers_.find(std::string(host)) != peers_.end();
    }
    size_t max_body() const override {
        int64_t max = natsConnection_GetMaxPayload(nc_);
        size_t header = header_size();
        return max > static_cast<int64_t>(header) ? static_cast<size_t>(max) - header : 0;
    }
    bool send(std::string_view host, LinkKind kind, std::string_view body,
              std::string& error) override;
    bool congested(std::string_view host) const override {
        auto it = peers_.find(std::string(host));
        return it != peers_.end() && it->second.congested;
    }
    void delivered(std::string_view host, size_t bytes) override;
    std::vector<std::string> hosts() const override {
        std::vector<std::string> out;
        for (auto& [name, peer] : peers_)
            out.push_back(name);
        return out;
    }

  private:
    struct Peer {
        uint64_t instance = 0;
        bool have_seq = false;
        uint64_t expected = 0;   // next sequence number from it
        uint64_t next_out = 0;   // next sequence number to it
        uint64_t claims[2] = {}; // what its last two beats said it had sent us
        EventLoop::Clock::time_point seen{};
        uint64_t sent_bytes = 0, acked_bytes = 0;
        uint64_t unacked_in = 0; // bytes of it handed on, not yet acknowledged
        bool congested = false;
        // Packets gathered during this pass of the loop, header first: they
        // go as one message at its end (a server's ACK and DONE cross once).
        std::string out;
        bool out_failed = false; // a gathered message could not be published
    };

    size_t header_size() const { return link::header_size(options_.host); }
    bool publish(const std::string& subject, uint8_t kind, uint64_t seq, std::string_view body,
                 std::string& error);
    bool send_raw(const std::string& host, uint8_t kind, std::string_view body);
    // Publishes what `peer` has gathered; its number is used even when the
    // publish fails, so that the receiver sees the gap.
    void flush(const std::string& host, Peer& peer);
    void flush_all();
    // Takes what cnats parsed from the socket, or what its threads handed over.
    void drain();
    void on_inbox();
    void handle(std::string_view bytes);
    // cnats frees a received message on a collector thread of its own, woken
    // by every natsMsg_Destroy that finds it idle: once per message, and on
    // the critical path of every CMD -> DONE across hosts. Messages taken on
    // the loop are given back in batches instead.
    void retire(natsMsg* msg);
    void destroy_retired();
    void beat();
    void tick();
    // A gap or a restart: everything in flight on this link is gone.
    void lose_traffic(const std::string& host, Peer& peer, const std::string& why, bool tell);
    void flush_ack(const std::string& host, Peer& peer);
    // Whether a line of `cause` about `host` (a name any sender may claim)
    // may be written now.
    bool may_log(std::string_view host, const char* cause) {
        return log_limits_.allow("cluster: host " + std::string(host), cause);
    }

    EventLoop& loop_;
    ClusterOptions options_;
    Events events_;
    LogLimiter log_limits_;
    uint64_t instance_ = 0;
    natsConnection* nc_ = nullptr;
    natsSubscription* own_sub_ = nullptr;
    natsSubscription* beat_sub_ = nullptr;
    NatsSocket socket_{loop_, [this] { drain(); }};
    std::unique_ptr<Inbox> inbox_; // TLS only
    std::map<std::string, Peer, std::less<>> peers_;
    bool flush_due_ = false;
    std::vector<natsMsg*> retired_;
    size_t retired_bytes_ = 0;
    // Deferred flushes hold it weakly: the link may go before they run.
    std::shared_ptr<NatsLink*> self_ = std::make_shared<NatsLink*>(this);
};

NatsLink::~NatsLink() {
    destroy_retired();
    // The loop may have stopped before the end of its last pass: what that
    // pass gathered (the notices of a session's end) still goes out.
    for (auto& [name, peer] : peers_)
        flush(name, peer);
    socket_.flush();
    socket_.stop();
    if (inbox_ && inbox_->wake) loop_.remove(inbox_->wake.get());
    if (nc_) natsConnection_Close(nc_);
    if (own_sub_) natsSubscription_Destroy(own_sub_);
    if (beat_sub_) natsSubscription_Destroy(beat_sub_);
    if (nc_) natsConnection_Destroy(nc_);
    // Waits for cnats's threads, so that none still calls the socket or
    // holds the inbox.
    nats_CloseAndWait(2000);
}

bool NatsLink::connect(std::string& error) {
    if (::getrandom(&instance_, sizeof instance_, 0) != sizeof instance_)
        instance_ = static_cast<uint64_t>(::getpid()) ^
                    static_cast<uint64_t>(EventLoop::Clock::now().time_since_epoch().count());
    natsOptions* opts = nullptr;
    auto fail = [&](natsStatus s, const char* what) {
        const char* detail = nats_GetLastError(nullptr);
        error = std::string(what) + ": " + natsStatus_GetText(s);
        if (detail && *detail && std::strcmp(detail, natsStatus_GetText(s)) != 0)
            error += std::string(" (") + detail + ")";
        if (opts) natsOptions_Destroy(opts);
        return false;
    };
    natsStatus s = natsOptions_Create(&opts);
    if (s != NATS_OK) return fail(s, "NATS options");
    std::vector<const char*> urls;
    for (auto& url : options_.urls)
        urls.push_back(url.c_str());
    s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetName(opts, ("vldaemon " + options_.host).c_str());
    if (s == NATS_OK) s = natsOptions_SetNoEcho(opts, true);
    // On the loop, without a flusher thread, each publish asks for the
    // write, done once at the end of the pass; with cnats's threads it is
    // written at once rather than by the flusher a moment later.
    if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
    if (s == NATS_OK) s = natsOptions_SetIOBufSize(opts, 256 << 10);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 200);
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 3000);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, on_disconnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, on_reconnected, nullptr);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, on_error, nullptr);
    if (s == NATS_OK && !options_.user.empty())
        s = natsOptions_SetUserInfo(opts, options_.user.c_str(), options_.password.c_str());
    if (s == NATS_OK && !options_.token.empty())
        s = natsOptions_SetToken(opts, options_.token.c_str());
    if (s == NATS_OK && !options_.creds_file.empty())
        s = natsOptions_SetUserCredentialsFromFiles(opts, options_.creds_file.c_str(), nullptr);
    if (s == NATS_OK && !options_.nkey_seed_file.empty())
        s = natsOptions_SetNKeyFromSeed(opts, options_.nkey_public.c_str(),
                                        options_.nkey_seed_file.c_str());
    if (s != NATS_OK) return fail(s, "NATS credentials");
    bool on_loop = options_.tls_ca.empty();
    if (on_loop && !socket_.configure(opts, error)) {
        natsOptions_Destroy(opts);
        return false;
    }
    if (!on_loop) {
        inbox_ = std::make_unique<Inbox>();
        inbox_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!inbox_->wake ||
            !loop_.add(inbox_->wake.get(), EPOLLIN, [this](uint32_t) { on_inbox(); })) {
            error = std::string("cannot watch the link's eventfd: ") + std::strerror(errno);
            natsOptions_Destroy(opts);
            return false;
        }
    }
    if (!options_.tls_ca.empty()) {
        s = natsOptions_SetSecure(opts, true);
        if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(opts, options_.tls_ca.c_str());
        if (s == NATS_OK && !options_.tls_cert.empty())
            s = natsOptions_LoadCertificatesChain(opts, options_.tls_cert.c_str(),
                                                  options_.tls_key.c_str());
        if (s != NATS_OK) return fail(s, "NATS TLS set-up");
    }
    s = natsConnection_Connect(&nc_, opts);
    if (s != NATS_OK) return fail(s, "cannot connect to the NATS cluster");
    natsOptions_Destroy(opts);
    opts = nullptr;
    std::string own = subject_for(options_.host);
    if (on_loop) { // taken after each read (drain)
        s = natsConnection_SubscribeSync(&own_sub_, nc_, own.c_str());
        if (s == NATS_OK) s = natsConnection_SubscribeSync(&beat_sub_, nc_, kBeatSubject);
    } else {
        s = natsConnection_Subscribe(&own_sub_, nc_, own.c_str(), on_nats_message, inbox_.get());
        if (s == NATS_OK)
            s = natsConnection_Subscribe(&beat_sub_, nc_, kBeatSubject, on_nats_message,
                                         inbox_.get());
    }
    // The window bounds what a sender has in flight; these only keep
    // cnats from dropping what the window allows.
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(own_sub_, -1, 512 << 20);
    // On the loop nothing reads the answer yet: the loop's first write
    // carries the subscriptions ahead of anything else.
    if (s == NATS_OK && !on_loop) s = natsConnection_FlushTimeout(nc_, 3000);
    if (s != NATS_OK) return fail(s, "NATS subscription");
    char url[256] = "?";
    natsConnection_GetConnectedUrl(nc_, url, sizeof url);
    Log::event("cluster: host %s on %s (subject %s), max payload %lld bytes",
               loggable(options_.host).c_str(), loggable(url).c_str(),
               subject_for(options_.host).c_str(),
               static_cast<long long>(natsConnection_GetMaxPayload(nc_)));
    beat();
    loop_.add_timer(options_.heartbeat, [this] { tick(); });
    return true;
}

bool NatsLink::publish(const std::string& subject, uint8_t kind, uint64_t seq,
                       std::string_view body, std::string& error) {
    std::string msg;
    msg.reserve(header_size() + body.size());
    link::start(msg, kind, instance_, options_.host);
    msg.append(body);
    link::seal(msg, seq);
    natsStatus s =
        natsConnection_Publish(nc_, subject.c_str(), msg.data(), static_cast<int>(msg.size()));
    if (s != NATS_OK) {
        error = std::string("NATS publish: ") + natsStatus_GetText(s);
        return false;
    }
    return true;
}

bool NatsLink::send(std::string_view host, LinkKind kind, std::string_view body,
                    std::string& error) {
    auto it = peers_.find(host);
    if (it == peers_.end()) {
        error = "no daemon answers for host " + echoed_name(host) + " on the cluster link";
        return false;
    }
    if (body.size() > max_body()) {
        error = std::to_string(body.size()) + " bytes are over the cluster link's limit of " +
                std::to_string(max_body()) + " (the NATS server's max payload)";
        return false;
    }
    Peer& peer = it->second;
    auto code = static_cast<uint8_t>(kind);
    if (kind != LinkKind::packet && kind != LinkKind::daemon) {
        flush(it->first, peer); // what was gathered before goes first
        if (!publish(subject_for(host), code, peer.next_out, body, error)) return false;
        ++peer.next_out;
        return true;
    }
    // Packets carry their own length, so the receiver splits a message back
    // into them; a message holds one kind and stays within the max payload.
    if (!peer.out.empty() && (static_cast<uint8_t>(peer.out[3]) != code ||
                              peer.out.size() - header_size() + body.size() > max_body()))
        flush(it->first, peer);
    if (peer.out.empty()) link::start(peer.out, code, instance_, options_.host);
    peer.out.append(body);
    if (!flush_due_) {
        flush_due_ = true;
        loop_.defer([self = std::weak_ptr<NatsLink*>(self_)] {
            if (auto link = self.lock()) (*link)->flush_all();
        });
    }
    peer.sent_bytes += body.size();
    if (peer.sent_bytes - peer.acked_bytes > options_.window) peer.congested = true;
    return true;
}

void NatsLink::flush(const std::string& host, Peer& peer) {
    if (peer.out.empty()) return;
    link::seal(peer.out, peer.next_out++);
    natsStatus s = natsConnection_Publish(nc_, subject_for(host).c_str(), peer.out.data(),
                                          static_cast<int>(peer.out.size()));
    peer.out.clear();
    if (s != NATS_OK) {
        Log::event("cluster: to %s: NATS publish: %s", loggable(host).c_str(),
                   natsStatus_GetText(s));
        peer.out_failed = true;
    }
}

void NatsLink::flush_all() {
    flush_due_ = false;
    std::vector<std::string> failed;
    for (auto& [name, peer] : peers_) {
        flush(name, peer);
        if (peer.out_failed) failed.push_back(name);
        peer.out_failed = false;
    }
    // Packets already taken from their senders are gone: their processes
    // hear of it now, the other side from the gap.
    for (const auto& name : failed)
        if (auto it = peers_.find(name); it != peers_.end())
            lose_traffic(name, it->second, "messages to it could not be published", false);
    socket_.flush();
}

bool NatsLink::send_raw(const std::string& host, uint8_t kind, std::string_view body) {
    auto it = peers_.find(host);
    if (it == peers_.end()) return false;
    std::string error;
    if (!publish(subject_for(host), kind, it->second.next_out, body, error)) {
        Log::event("cluster: to %s: %s", loggable(host).c_str(), error.c_str());
        return false;
    }
    ++it->second.next_out;
    return true;
}

void NatsLink::delivered(std::string_view host, size_t bytes) {
    auto it = peers_.find(host);
    if (it == peers_.end()) return;
    it->second.unacked_in += bytes;
    if (it->second.unacked_in >= options_.window / 8) flush_ack(it->first, it->second);
}

void NatsLink::flush_ack(const std::string& host, Peer& peer) {
    if (!peer.unacked_in) return;
    std::string body;
    put64(body, peer.unacked_in);
    peer.unacked_in = 0;
    send_raw(host, kAck, body);
}

void NatsLink::drain() {
    for (natsSubscription* sub : {own_sub_, beat_sub_}) {
        natsMsg* msg = nullptr;
        while (sub && natsSubscription_NextMsg(&msg, sub, 0) == NATS_OK) {
            handle(std::string_view(natsMsg_GetData(msg),
                                    static_cast<size_t>(natsMsg_GetDataLength(msg))));
            retire(msg);
        }
    }
}

void NatsLink::retire(natsMsg* msg) {
    constexpr size_t kBatch = 64;
    constexpr size_t kBatchBytes = 1 << 20;
    retired_.push_back(msg);
    retired_bytes_ += static_cast<size_t>(natsMsg_GetDataLength(msg));
    if (retired_.size() >= kBatch || retired_bytes_ >= kBatchBytes) destroy_retired();
}

void NatsLink::destroy_retired() {
    for (natsMsg* msg : retired_)
        natsMsg_Destroy(msg);
    retired_.clear();
    retired_bytes_ = 0;
}

void NatsLink::on_inbox() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(inbox_->wake.get(), &count, sizeof count);
    std::deque<std::string> batch;
    {
        std::lock_guard guard(inbox_->lock);
        batch.swap(inbox_->messages);
    }
    for (auto& bytes : batch)
        handle(bytes);
}

void NatsLink::handle(std::string_view bytes) {
    link::Message msg;
    switch (link::open(bytes, msg)) {
    case link::Check::ok:
        break;
    case link::Check::foreign:
        return;
    case link::Check::damaged:
        // Its number is not handed on: the sender's next one shows the gap
        // and reports the loss before anything after it is delivered.
        if (log_limits_.allow("cluster", "damaged message"))
            Log::event("cluster: a damaged NATS message (%zu bytes) dropped", bytes.size());
        return;
    }
    uint8_t kind = msg.kind;
    uint64_t seq = msg.seq;
    uint64_t instance = msg.instance;
    std::string from(msg.host);
    std::string_view body = msg.body;
    if (from == options_.host) {
        if (instance != instance_ && may_log(from, "duplicate host"))
            Log::event("cluster: another daemon also answers for host %s", loggable(from).c_str());
        return;
    }

    auto it = peers_.find(from);
    if (it != peers_.end() && it->second.instance != instance) {
        // A new daemon for that host: the old one's processes are gone.
        std::string name = it->first;
        peers_.erase(it);
        events_.host_lost(name, "its daemon restarted");
        it = peers_.end();
    }
    bool fresh = it == peers_.end();
    if (fresh) {
        it = peers_.emplace(from, Peer{}).first;
        it->second.instance = instance;
        if (may_log(from, "host up")) Log::event("cluster: host %s is up", loggable(from).c_str());
    }
    Peer& peer = it->second;
    peer.seen = EventLoop::Clock::now();
    if (fresh) {
        beat(); // so that it learns of this one at once
        events_.host_up(from);
    }

    if (kind == kBeat) {
        // "HOST NEXT_SEQ" lines: what it had sent us two beats ago must be here.
        uint64_t claim = 0;
        std::string_view rest = body;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            size_t space = line.find(' ');
            if (space == std::string_view::npos || line.substr(0, space) != options_.host) continue;
            claim = std::strtoull(std::string(line.substr(space + 1)).c_str(), nullptr, 10);
        }
        if (peer.have_seq && peer.claims[0] > peer.expected) {
            lose_traffic(from, peer,
                         std::to_string(peer.claims[0] - peer.expected) +
                             " messages from it lost on the link",
                         true);
            peer.expected = peer.claims[0];
        }
        peer.claims[0] = peer.claims[1];
        peer.claims[1] = claim;
        return;
    }

    if (!peer.have_seq) {
        peer.have_seq = true;
        peer.expected = seq;
    }
    if (seq < peer.expected) {
        // Already counted lost (its number was passed by a later message or
        // a heartbeat's claim) or already handed on: delivered now, it would
        // come after the loss was reported and after packets sent later.
        if (may_log(from, "late message"))
            Log::event("cluster: message %llu from %s came after %llu and is dropped",
                       static_cast<unsigned long long>(seq), loggable(from).c_str(),
                       static_cast<unsigned long long>(peer.expected - 1));
        return;
    }
    if (seq > peer.expected)
        lose_traffic(from, peer,
                     std::to_string(seq - peer.expected) + " messages from it lost on the link",
                     true);
    peer.expected = seq + 1;

    switch (kind) {
    case kAck: {
        if (body.size() < 8) return;
        uint64_t bytes_acked = get64(body.data());
        peer.acked_bytes = std::min(peer.sent_bytes, peer.acked_bytes + bytes_acked);
        if (peer.congested && peer.sent_bytes - peer.acked_bytes <= options_.window / 2) {
            peer.congested = false;
            events_.uncongested(from);
        }
        return;
    }
    case kLost:
        lose_traffic(from, peer, "it lost messages from this host", false);
        return;
    case static_cast<uint8_t>(LinkKind::packet):
    case static_cast<uint8_t>(LinkKind::daemon):
        // One packet after the other; a bad length ends it as one piece
        // that the router drops as malformed.
        while (!body.empty()) {
            wire::Frame frame = wire::next_frame(body);
            size_t size = frame.status == wire::FrameStatus::complete ? frame.size : body.size();
            events_.message(from, static_cast<LinkKind>(kind), body.substr(0, size));
            body.remove_prefix(size);
        }
        return;
    case static_cast<uint8_t>(LinkKind::invoke):
    case static_cast<uint8_t>(LinkKind::query):
    case static_cast<uint8_t>(LinkKind::query_procs):
        events_.message(from, static_cast<LinkKind>(kind), body);
        return;
    default:
        return;
    }
}

void NatsLink::lose_traffic(const std::string& host, Peer& peer, const std::string& why,
                            bool tell) {
    if (may_log(host, "lost messages"))
        Log::event("cluster: host %s: %s", loggable(host).c_str(), why.c_str());
    if (tell) send_raw(host, kLost, {});
    peer.acked_bytes = peer.sent_bytes; // what was in flight is written off
    events_.host_lost(host, why);
    if (peer.congested) {
        peer.congested = false;
        events_.uncongested(host);
    }
}

void NatsLink::beat() {
    std::string body;
    for (auto& [name, peer] : peers_)
        body += name + " " + std::to_string(peer.next_out) + "\n";
    std::string error;
    if (!publish(kBeatSubject, kBeat, 0, body, error))
        Log::event("cluster: heartbeat: %s", error.c_str());
}

void NatsLink::tick() {
    destroy_retired(); // a quiet link keeps none for longer than a beat
    auto now = EventLoop::Clock::now();
    std::vector<std::string> gone;
    for (auto& [name, peer] : peers_) {
        if (now - peer.seen > options_.dead_after)
            gone.push_back(name);
        else
            flush_ack(name, peer);
    }
    for (const auto& name : gone) {
        peers_.erase(name);
        std::string why = "no heartbeat for " + std::to_string(options_.dead_after.count()) + " ms";
        if (may_log(name, "host gone"))
            Log::event("cluster: host %s is gone: %s", loggable(name).c_str(), why.c_str());
        events_.host_lost(name, "its daemon is gone (" + why + ")");
        events_.uncongested(name);
    }
    beat();
    loop_.add_timer(options_.heartbeat, [this] { tick(); });
}

} // namespace

bool ClusterLink::available() {
    return true;
}

std::unique_ptr<ClusterLink> ClusterLink::open(EventLoop& loop, ClusterOptions options,
                                               Events events, std::string& error) {
    auto link = std::make_unique<NatsLink>(loop, std::move(options), std::move(events));
    if (!link->connect(error)) return nullptr;
    return link;
}

} // namespace zelm::daemon
