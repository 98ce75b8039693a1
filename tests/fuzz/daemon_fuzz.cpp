// libFuzzer target for the daemon's framing and routing: the router with
// three family processes on socketpairs (no program is ever started: the
// program path is empty, so every invocation is refused), fed arbitrary
// bytes as the processes would write them.
//
// Input: records of [who, flags, length low, length high, bytes...]. `who`
// picks the writing process (0 is the invoker of 1 and 2). The bytes go to
// that process's socket and the event loop runs a round; then every process
// whose flag bit is clear has its output read, and what the daemon sent must
// be whole packets (a frame the codec accepts), never garbage. Flag bit 3
// closes the writer's end, as a process that exits. The high-water mark and
// the memory ceiling are small, so that pausing, resuming and closing at the
// ceiling happen on short inputs.
//
// After each input the router is torn down and every queue must have been
// given back (the daemon-wide total is zero).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "channel.h"
#include "event_loop.h"
#include "router.h"
#include "wire/packet.h"

namespace wire = zelm::wire;
using zelm::daemon::Channel;
using zelm::daemon::EventLoop;
using zelm::daemon::Router;
using zelm::daemon::RouterOptions;
using zelm::daemon::UniqueFd;

namespace {

constexpr int kProcesses = 3;

struct Peer {
    UniqueFd end;    // the fuzzer's end of the socket
    std::string out; // what the daemon sent, not yet a whole packet
};

// Reads what the daemon sent and checks that it frames into packets.
void take_output(Peer& peer) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(peer.end.get(), buf, sizeof buf);
        if (n <= 0) break;
        peer.out.append(buf, static_cast<size_t>(n));
    }
    std::string_view rest = peer.out;
    for (;;) {
        wire::Frame f = wire::next_frame(rest);
        if (f.status == wire::FrameStatus::need_more) break;
        if (f.status != wire::FrameStatus::complete) __builtin_trap(); // the daemon wrote garbage
        wire::PacketView pkt;
        if (!wire::split_packet(rest.substr(wire::kLengthDigits, f.size - wire::kLengthDigits),
                                pkt))
            __builtin_trap();
        rest.remove_prefix(f.size);
    }
    peer.out.erase(0, peer.out.size() - rest.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::signal(SIGPIPE, SIG_IGN); // as in the daemon: a closed peer is EPIPE
    Channel::set_high_water(16 * 1024);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::array<Peer, kProcesses> peers;
    {
        EventLoop loop;
        RouterOptions options;
        options.host = "fuzz";
        options.memory_ceiling = 256 * 1024;
        options.grace = std::chrono::milliseconds(0);
        Router router(loop, options);
        std::array<std::string, kProcesses> addresses;
        for (int i = 0; i < kProcesses; ++i) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
                __builtin_trap();
            peers[i].end.reset(sv[1]);
            std::string parent = i == 0 ? "dro" : addresses[0];
            addresses[i] =
                router.adopt(101 + i, "p" + std::to_string(i), parent, UniqueFd(sv[0]), UniqueFd());
        }
        std::string_view in(reinterpret_cast<const char*>(data), size);
        while (in.size() >= 4) {
            int who = static_cast<uint8_t>(in[0]) % kProcesses;
            uint8_t flags = static_cast<uint8_t>(in[1]);
            size_t length = static_cast<uint8_t>(in[2]) | static_cast<size_t>(in[3]) << 8;
            in.remove_prefix(4);
            std::string_view bytes = in.substr(0, length);
            in.remove_prefix(bytes.size());
            Peer& writer = peers[who];
            if (writer.end && !bytes.empty())
                (void)!::write(writer.end.get(), bytes.data(), bytes.size());
            if (flags & 8) writer.end.reset();
            for (int round = 0; round < 3; ++round)
                loop.run_once(0);
            for (int i = 0; i < kProcesses; ++i)
                if (peers[i].end && !(flags & (1 << i))) take_output(peers[i]);
        }
        for (int round = 0; round < 3; ++round)
            loop.run_once(0);
        for (auto& peer : peers)
            if (peer.end) take_output(peer);
    }
    if (Channel::total_queued() != 0) __builtin_trap(); // a queue was not given back
    return 0;
}
