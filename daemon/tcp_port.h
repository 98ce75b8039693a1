// The daemon's TCP port: processes that the daemon did not start ask it
// which processes it runs (QUERYP?), and attach to it (ATTACH), over a TCP
// connection that speaks the same packets as any channel.
//
// Until its ATTACH is accepted a connection is the port's: it may send
// QUERYP? questions (each answered QUERYP, on the same connection) and one
// ATTACH "program token". Anything else, a packet not to "dro", or bytes
// that are no packet close it. After AACK the connection is handed to the
// router as the process's channel, with whatever followed the ATTACH.
//
// Who is served:
//   - from loopback, the connecting socket's owner (peer_owner.h) decides:
//     the daemon's own user or root may ask and attach; another user may
//     attach only with the token, never ask; an owner that cannot be found
//     is refused;
//   - from any other address (this host's own ones too: the kernel's owner
//     lookup is for loopback only, and a connection through an interface
//     may come from a container or a forwarded port), asking needs --allow
//     for the peer's network and attaching needs the token.
// Every refusal is logged with the peer's ip:port; an ATTACH refused is
// answered ANAK before the connection closes. The token is never logged
// nor repeated.
//
// Bounds: a connection that has not completed a packet within the
// handshake time is closed; connections not attached yet are bounded per
// peer address and in all; over a bound a connection is accepted and
// closed at once, and the log says so at most once a second.
//
// The other lines a connection causes (a refusal, an unfinished packet) go
// through a limit per cause and peer (log_limit.h), as a connection lasts
// only until its first refusal: the peer is the connecting user on loopback
// and the address otherwise.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channel.h"
#include "event_loop.h"
#include "linger.h"
#include "log_limit.h"
#include "port_access.h"
#include "unique_fd.h"

namespace zelm::daemon {

class Router;

struct PortOptions {
    in_addr_t listen = htonl(INADDR_LOOPBACK); // network byte order
    int port = 0;                              // 0: any free port
    std::chrono::milliseconds handshake{10000};
    size_t per_peer = 32;       // connections not attached yet, per peer address
    size_t pending = 256;       // connections not attached yet, in all
    std::vector<Network> allow; // networks that may ask QUERYP? from other hosts
};

class TcpPort {
  public:
    TcpPort(EventLoop& loop, Router& router, PortOptions options);
    ~TcpPort();
    TcpPort(const TcpPort&) = delete;
    TcpPort& operator=(const TcpPort&) = delete;

    // Binds and listens. False with `error` set (errno kept) when it cannot.
    bool open(std::string& error);
    // Serves a socket that already listens (handed over by a service
    // manager); its own address and port replace those of the options.
    bool adopt(UniqueFd fd, std::string& error);
    // The address listened on, in network byte order.
    in_addr_t address() const { return options_.listen; }
    // The port bound, in host byte order.
    int port() const { return bound_port_; }
    // The secret an ATTACH from another user or host must carry; empty: none.
    void set_token(std::string token) { token_ = std::move(token); }
    size_t pending() const { return conns_.size(); }

  private:
    enum class Access { own, other_user, network };
    struct Conn {
        std::unique_ptr<Channel> channel;
        sockaddr_in peer{};
        std::string peer_text; // "ip:port"
        std::string log_owner; // whose limit its log lines count against
        Access access = Access::network;
        EventLoop::TimerId timer = 0;
    };

    // Takes a listening socket: reads its address and watches it.
    bool serve(UniqueFd fd, std::string& error);
    void on_accept();
    void take(UniqueFd fd, const sockaddr_in& peer);
    void refuse_over_bound(const sockaddr_in& peer, const char* which);
    void log_refusals();
    void pause_accepting();
    void on_readable(uint64_t id);
    // Handles the complete packets buffered; false when the connection is
    // gone (closed or handed over).
    bool handle_input(uint64_t id);
    bool handle_packet(uint64_t id, Conn& conn, std::string_view bytes);
    bool answer_query(uint64_t id, Conn& conn, std::string_view src, std::string_view body);
    bool attach(uint64_t id, Conn& conn, std::string_view src, std::string_view body);
    void restart_timer(uint64_t id, Conn& conn);
    // Takes the connection out of the table.
    std::unique_ptr<Channel> release(uint64_t id);
    // Logs the refusal and closes the connection.
    void refuse(uint64_t id, const std::string& why);
    // Answers ANAK, logs and closes once the answer is written.
    void refuse_attach(uint64_t id, Conn& conn, std::string_view src, const std::string& reason,
                       const std::string& logged);
    void close_later(std::unique_ptr<Channel> channel);

    EventLoop& loop_;
    Router& router_;
    PortOptions options_;
    UniqueFd listen_fd_;
    int bound_port_ = -1;
    std::string token_;
    uid_t own_uid_;
    std::map<uint64_t, Conn> conns_;
    std::unordered_map<in_addr_t, size_t> per_peer_;
    uint64_t next_id_ = 1;
    Linger linger_;
    LogLimiter log_limits_;
    std::vector<std::unique_ptr<Channel>> graveyard_;
    // Connections refused over a bound since the last line about them.
    size_t over_bound_ = 0;
    std::string over_bound_last_;
    EventLoop::TimerId over_bound_timer_ = 0;
    std::chrono::steady_clock::time_point over_bound_logged_{};
    bool accept_paused_ = false;
};

} // namespace zelm::daemon
