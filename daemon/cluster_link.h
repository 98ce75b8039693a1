// The link between the daemons of several hosts, through a NATS server or
// cluster. The router sees a narrow interface: send a message to a host,
// and get messages, a host's arrival, a host's loss and the end of
// congestion back as calls on the event loop's thread.
//
// Subjects. Each daemon subscribes to "zelm.host.<name>" (the name made a
// subject token, see subject_token) and sends there what is meant for that
// host; heartbeats go to "zelm.beat", which every daemon hears. A message is
// a small binary header (magic, kind, link sequence number, the sender's
// instance and host name, a CRC; link_message.h) followed by the bytes it
// carries, unchanged: the packets of one kind gathered in a pass of the
// loop, which the receiver splits by their length fields, or one request.
//
// Threads. cnats runs on the event loop (nats_socket.h): a message is read,
// parsed and handled in one pass of the loop; the packets a pass produces
// for one host go as one NATS message, and the pass's messages leave in one
// write at its end. Over TLS cnats's own threads read; their callbacks only
// copy the message into a locked queue and wake the loop through an
// eventfd. All state of this class belongs to the event loop's thread.
//
// Failure is never silent. A host whose heartbeat stays away longer than
// the bound is lost. Every message to one host carries the next number of
// that link; a gap (messages lost while NATS failed over) loses the host
// too, and the other side is told so that it does the same. A heartbeat
// names, per host, how many messages were sent to it, so that losing the
// last ones is noticed as well (one beat later, when they cannot still be
// on their way). A daemon that restarts comes back with a new instance
// number: its old instance is lost first.
//
// Flow control. NATS does not push back: a fast sender would pile up bytes
// in the receiving daemon. So each side counts the bytes of packets it sent
// to a host and the receiver acknowledges the bytes it handed on (withheld
// while the local destination's queue is over its high-water mark). Past
// `window` bytes unacknowledged the host is congested; the router pauses
// whoever feeds it until the acknowledgements bring it below half.
//
// Log. Whoever may publish on the NATS subjects can send anything under any
// host's name: the lines such messages cause (damaged or late messages,
// losses, hosts that come and go) go through a limit per cause and host
// name (log_limit.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event_loop.h"

namespace zelm::daemon {

struct ClusterOptions {
    std::vector<std::string> urls;
    std::string host; // the host this daemon answers for
    // Credentials; the secrets among them come only from files.
    std::string user, password, token;
    std::string nkey_public, nkey_seed_file, creds_file;
    std::string tls_ca, tls_cert, tls_key;
    std::chrono::milliseconds heartbeat{1000};
    std::chrono::milliseconds dead_after{3000};
    size_t window = 16u << 20;
};

// Reads a config file of "key = value" lines ('#' starts a comment): urls,
// user, password, token, nkey_public, nkey_seed, creds, tls_ca, tls_cert,
// tls_key, heartbeat_ms, dead_after_ms. A file that holds a password or a
// token and that others may read is refused.
bool read_cluster_config(const std::string& path, ClusterOptions& out, std::string& error);

// The seed, creds and TLS key files must be private to the daemon's user;
// an nkey seed needs its public key.
bool check_cluster_files(const ClusterOptions& options, std::string& error);

// "nats://h:p,nats://h2:p2" into URLs. A URL that carries a user or a
// password is refused: a command line is visible to every user.
bool parse_cluster_urls(std::string_view list, std::vector<std::string>& urls, std::string& error);

// A host name as one subject token: as it is when it holds only letters,
// digits, '-' and '_', else "x" and its bytes in hex.
std::string subject_token(std::string_view host);

enum class LinkKind : uint8_t {
    packet = 1,      // a process's packet, unchanged
    daemon = 2,      // a packet the sending daemon made (answers, notices)
    invoke = 3,      // "CATEGORY INVOKER PROGRAM\n" + the request's body
    query = 4,       // QUERY? relayed: "ASKER\n" + the question
    query_procs = 5, // QUERYP? relayed: "ASKER\n" + the question
};

class ClusterLink {
  public:
    struct Events {
        std::function<void(const std::string& host, LinkKind kind, std::string_view body)> message;
        std::function<void(const std::string& host)> host_up;
        std::function<void(const std::string& host, const std::string& why)> host_lost;
        std::function<void(const std::string& host)> uncongested;
    };

    // Whether this build has the NATS client.
    static bool available();
    // Connects and subscribes; nothing with the reason on failure (a
    // refused credential included).
    static std::unique_ptr<ClusterLink> open(EventLoop& loop, ClusterOptions options, Events events,
                                             std::string& error);

    virtual ~ClusterLink() = default;
    virtual const std::string& host() const = 0;
    // Whether a daemon answers for `host` (its heartbeat is current).
    virtual bool host_known(std::string_view host) const = 0;
    // The largest body a message may carry now (the server's max payload
    // less the header).
    virtual size_t max_body() const = 0;
    // Queues a message for `host`; false with the reason when it cannot go.
    virtual bool send(std::string_view host, LinkKind kind, std::string_view body,
                      std::string& error) = 0;
    // Whether the bytes sent to `host` and not yet acknowledged are over the window.
    virtual bool congested(std::string_view host) const = 0;
    // `bytes` of a packet from `host` were handed on.
    virtual void delivered(std::string_view host, size_t bytes) = 0;
    // Every host that is known now.
    virtual std::vector<std::string> hosts() const = 0;
};

} // namespace zelm::daemon
