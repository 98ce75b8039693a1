// The link when its NATS server misbehaves. A scripted server on loopback
// speaks just enough NATS and sends beta's messages as each case says.
//
// A server that dies in the middle of a message: the first connection gets
// message 0 whole and message 1 cut short, then the server goes away; the
// second, once the client has reconnected and subscribed again, gets
// messages 3 and 4. cnats on the daemon's loop keeps its parser across the
// reconnect and completes message 1 with the second server's bytes. No
// packet of it may be handed on, and the loss must be reported before
// message 4's packets.
//
// A message that comes after a later one (already counted lost) is not
// handed on: it would follow the loss's report and packets sent after it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cluster_link.h"
#include "link_message.h"
#include "unique_fd.h"
#include "wire/packet.h"

using namespace zelm::daemon;
using namespace std::chrono_literals;

namespace {

// Message `seq` from beta: three DATA packets whose bodies name it.
std::vector<std::string> packets_of(uint64_t seq) {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
        std::string packet;
        std::string body(3000, static_cast<char>('a' + seq * 3 + i));
        zelm::wire::append_packet(packet, "1@alpha", "2@beta", "DATA", body);
        out.push_back(packet);
    }
    return out;
}

std::string message(uint64_t seq) {
    std::string msg;
    link::start(msg, static_cast<uint8_t>(LinkKind::packet), 42, "beta");
    for (const auto& packet : packets_of(seq))
        msg += packet;
    link::seal(msg, seq);
    return msg;
}

std::string msg_op(const std::string& sid, const std::string& payload) {
    return "MSG zelm.host.alpha " + sid + " " + std::to_string(payload.size()) + "\r\n" + payload +
           "\r\n";
}

// Speaks just enough of the NATS protocol: INFO, PONG for each PING, and the
// script's bytes once the client has subscribed to alpha's subject.
class ScriptedServer {
  public:
    // Runs `script` on the n-th connection once the client has subscribed
    // to alpha's subject (`sid`).
    using Script =
        std::function<void(ScriptedServer& server, int n, int fd, const std::string& sid)>;
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_.get(), 4);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        stop_.reset(::eventfd(0, EFD_CLOEXEC));
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  private:
    void serve() {
        std::vector<UniqueFd> conns; // left open: the client closes its side
        // Numbered as accepted: the first is 0 however late the client comes.
        while (readable(listener_.get())) {
            conns.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            int n = static_cast<int>(conns.size()) - 1;
            int fd = conns.back().get();
            send_all(fd, "INFO {\"server_id\":\"scripted\",\"version\":\"2.9.10\",\"proto\":1,"
                         "\"max_payload\":1048576}\r\n");
            std::string sid = until_subscribed(fd);
            if (!sid.empty()) script_(*this, n, fd, sid);
        }
    }

    // Reads the client's protocol up to its SUB on alpha's subject; its sid.
    std::string until_subscribed(int fd) {
        std::string in;
        for (;;) {
            size_t nl;
            while ((nl = in.find("\r\n")) != std::string::npos) {
                std::string line = in.substr(0, nl);
                in.erase(0, nl + 2);
                if (line == "PING") send_all(fd, "PONG\r\n");
                if (line.rfind("PUB ", 0) == 0) { // skip its payload
                    size_t size = std::stoul(line.substr(line.rfind(' ') + 1)) + 2;
                    while (in.size() < size && read_more(fd, in)) {
                    }
                    in.erase(0, size);
                }
                if (line.rfind("SUB zelm.host.alpha ", 0) == 0) {
                    pending_ = in;
                    return line.substr(line.rfind(' ') + 1);
                }
            }
            if (!read_more(fd, in)) return {};
        }
    }

  public:
    // Answers PINGs (a reconnect's flush waits for its PONG) until the
    // client closes the connection.
    void answer_pings(int fd) {
        std::string in = std::move(pending_);
        do {
            size_t at;
            while ((at = in.find("PING\r\n")) != std::string::npos) {
                in.erase(0, at + 6);
                send_all(fd, "PONG\r\n");
            }
            if (in.size() > 6) in.erase(0, in.size() - 6);
        } while (read_more(fd, in));
    }

    static void send_all(int fd, const std::string& bytes) {
        for (size_t off = 0; off < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

  private:
    // Waits for `fd` to be readable; false once the server is stopping.
    bool readable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        while (::poll(p, 2, -1) < 0)
            if (errno != EINTR) return false;
        return !(p[1].revents & POLLIN);
    }

    bool read_more(int fd, std::string& in) {
        if (!readable(fd)) return false;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
        return true;
    }

    Script script_;
    UniqueFd listener_;
    int port_ = 0;
    std::string pending_;
    UniqueFd stop_; // an eventfd: the test is over
    std::thread thread_;
};

// What the link hands on ("lost" for a reported loss) until the last
// packet of message `last` arrives.
std::vector<std::string> run_link(ScriptedServer& server, uint64_t last_message) {
    EventLoop loop;
    std::vector<std::string> seen;
    ClusterLink::Events events;
    events.message = [&](const std::string& host, LinkKind, std::string_view body) {
        EXPECT_EQ(host, "beta");
        seen.emplace_back(body);
    };
    events.host_up = [](const std::string&) {};
    events.host_lost = [&](const std::string&, const std::string&) { seen.emplace_back("lost"); };
    events.uncongested = [](const std::string&) {};
    ClusterOptions options;
    options.urls = {server.url()};
    options.host = "alpha";
    options.dead_after = 60s; // only the messages' numbers report a loss here
    std::string error;
    auto link = ClusterLink::open(loop, options, events, error);
    EXPECT_TRUE(link) << error;
    if (!link) return seen;
    auto last = packets_of(last_message).back();
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until && (seen.empty() || seen.back() != last);)
        loop.run_once(100);
    return seen;
}

TEST(LinkReconnect, a_message_cut_by_a_servers_death_is_reported_lost_not_handed_on) {
    ScriptedServer server([](ScriptedServer& s, int n, int fd, const std::string& sid) {
        if (n == 0) {
            std::string cut = msg_op(sid, message(1));
            s.send_all(fd, msg_op(sid, message(0)) + cut.substr(0, cut.size() / 2));
            ::shutdown(fd, SHUT_WR); // the server is gone mid-message
        } else {
            s.send_all(fd, msg_op(sid, message(3)) + msg_op(sid, message(4)));
            s.answer_pings(fd);
        }
    });
    std::vector<std::string> seen = run_link(server, 4);

    // Message 0, then the loss, then only whole packets of 3 and 4 (3 may
    // be lost too: the stale parser takes the start of it).
    ASSERT_GE(seen.size(), 7u);
    std::vector<std::string> first = packets_of(0);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(seen[i] == first[i]) << i;
    EXPECT_TRUE(seen[3] == "lost") << seen[3].substr(0, 40);
    std::vector<std::string> later = packets_of(3);
    for (const auto& packet : packets_of(4))
        later.push_back(packet);
    for (size_t i = 4; i < seen.size(); ++i)
        EXPECT_TRUE(std::find(later.begin(), later.end(), seen[i]) != later.end())
            << "item " << i << " is no packet of messages 3 and 4: " << seen[i].substr(0, 40);
    EXPECT_TRUE(seen.back() == packets_of(4).back());
}

TEST(LinkReconnect, a_message_behind_a_later_one_is_not_handed_on) {
    ScriptedServer server([](ScriptedServer& s, int, int fd, const std::string& sid) {
        s.send_all(fd, msg_op(sid, message(0)) + msg_op(sid, message(2)) + msg_op(sid, message(1)) +
                           msg_op(sid, message(3)));
        s.answer_pings(fd);
    });
    std::vector<std::string> seen = run_link(server, 3);
    std::vector<std::string> want = packets_of(0);
    want.push_back("lost");
    for (uint64_t m : {2, 3})
        for (const auto& packet : packets_of(m))
            want.push_back(packet);
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(seen[i] == want[i]) << "item " << i << ": " << seen[i].substr(0, 40);
}

} // namespace
