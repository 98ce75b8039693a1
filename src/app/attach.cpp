// A process that joins a running daemon, or leaves it: attach makes a new
// TCP connection the daemon channel after the daemon said AACK to ATTACH;
// detach says DETACH, and after DACK closes the channel, forgets every
// peer and goes on alone with typed lines (debug console mode). And a
// handle for a process the program did not start, from its address alone.
//
// The input thread follows each change of channel (runtime.h): attach sets
// the socket and the channel type first, detach closes the channel and
// frees the entries first.
#include <cstring>
#include <string>

#include "app/app.h"
#include "channel/channel.h"
#include "channel/sockets.h"
#include "messaging/daemon_requests.h"
#include "messaging/outband_wait.h"
#include "messaging/reader.h"
#include "messaging/sender.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "state/handles.h"
#include "state/state.h"
#include "state/util.h"

using namespace zelm::state;
namespace requests = zelm::messaging::requests;

namespace {

// Room for the ATTACH body, as the protocol sizes it.
constexpr size_t kAttachBodySize = 512;

} // namespace

namespace zelm::app {

int attach(const char* word1, const char* word2, const char* dro_address, int port) {
    if (ZelmErrorNo == ZELM_E_DAEMON_GONE) return 0;
    ZelmErrorNo = 0;
    int previous = ZelmChanType;
    if (previous != CHAN_CONSOLE && previous != CHAN_NONE) return fail(ZELM_E_NOT_STANDALONE);
    const char* at = dro_address ? std::strchr(dro_address, '@') : nullptr;
    if (!at) return fail(ZELM_E_ADDRESS_FORMAT);
    std::string body = std::string(word1 ? word1 : "") + " " + (word2 ? word2 : "");
    if (body.size() >= kAttachBodySize) return fail(ZELM_E_ATTACH);

    int fd = -1;
    if (!zelm::channel::sock_create(&fd)) return 0;
    platform::UniqueFd socket(fd);
    if (!zelm::channel::sock_connect(fd, at + 1, port)) return 0;
    requests::ReplyWait reply(requests::SlotAnswer::attach);
    if (!reply.ok()) return fail(ZELM_E_ATTACH);
    if (!zelm::messaging::send_packet_to_socket("dro", lib().own_address, ZELM_ATTACH, body.c_str(),
                                                0, fd))
        return fail(ZELM_E_ATTACH);
    auto answered = [&reply] {
        int c = reply.category();
        return c == ZELM_AACK || c == ZELM_ANAK || c == ZELM_SRVR_ERR;
    };
    while (!answered())
        if (!zelm::messaging::read_and_dispatch_from_socket(1, fd)) break;
    // Only an AACK makes the connection a channel: a refusal, a closed
    // connection or garbage leaves the process as it was.
    if (reply.category() != ZELM_AACK) return fail(ZELM_E_ATTACH);

    {
        std::lock_guard wire(lib().wire_lock);
        zelm::channel::set_socket_fd(socket.release());
        std::atomic_ref<int>(ZelmChanType).store(CHAN_SOCKET);
    }
    zelm::state::debug_init(0);
    zelm::runtime::clear_dro_debug();
    zelm::runtime::add_sock_input(zelm::channel::socket_fd(), previous);
    return 1;
}

int detach() {
    if (ZelmErrorNo == ZELM_E_DAEMON_GONE) return 0;
    ZelmErrorNo = 0;
    if (ZelmChanType != CHAN_SOCKET && ZelmChanType != CHAN_PIPE) return fail(ZELM_E_NOT_ATTACHED);
    int category = 0;
    {
        requests::ReplyWait reply(requests::SlotAnswer::detach);
        if (!reply.ok()) return fail(ZELM_E_DETACH);
        if (!zelm::messaging::send_to_daemon(ZELM_DETACH, "")) return fail(ZELM_E_DETACH);
        // Messages from processes we do not know yet get no entries now.
        IfDetachProtocol = 1;
        for (;;) {
            int ok = zelm::messaging::read_and_dispatch_one(1);
            if (ZelmErrorNo == ZELM_E_SOURCE) {
                ZelmErrorNo = 0;
                continue;
            }
            category = reply.category();
            if (!ok || category == ZELM_DACK || category == ZELM_DNAK || category == ZELM_SRVR_ERR)
                break;
        }
        IfDetachProtocol = 0;
    }
    if (category == ZELM_DNAK || category == ZELM_SRVR_ERR) return fail(ZELM_E_DETACH);
    // No answer: the daemon went away (43 is set by then).
    if (category != ZELM_DACK) return ZelmErrorNo ? 0 : fail(ZELM_E_DAEMON_GONE);

    close_chan();
    for (int i = 0; i < table_size(); ++i)
        if (ZelmMessage[i].entryState == ENTRY_ACTIVE) zelm::state::disconnect_entry(i);
    zelm::state::debug_init(1);
    zelm::runtime::remove_input();
    return 1;
}

int close_chan() {
    // Writers hold the wire lock for a whole packet; after this they find
    // no channel (a write then goes nowhere) instead of a closed descriptor
    // whose number may already name another file.
    std::lock_guard wire(lib().wire_lock);
    if (ZelmChanType == CHAN_SOCKET) {
        platform::close_fd(zelm::channel::socket_fd());
        zelm::channel::set_socket_fd(-1);
    } else if (ZelmChanType == CHAN_PIPE) {
        platform::close_fd(zelm::channel::in_fd());
        platform::close_fd(zelm::channel::out_fd());
        std::atomic_ref<int>(lib().stdio.in_fd).store(-1);
        std::atomic_ref<int>(lib().stdio.out_fd).store(-1);
    }
    std::atomic_ref<int>(ZelmChanType).store(CHAN_NONE);
    return 1;
}

int connect_process(int* handle, const char* program, const char* address,
                    const char* host_address) {
    int found = zelm::state::is_connected(program, address);
    if (found >= 0) {
        *handle = found;
        return 1;
    }
    const char* host = lib().host_name;
    if (host_address) {
        const char* at = std::strchr(host_address, '@');
        if (!at) return 0;
        host = at + 1;
    }
    int n;
    if (!zelm::state::new_handle(&n)) return 0;
    ZelmEntry& e = ZelmMessage[n];
    e.entryState = ENTRY_ACTIVE;
    if (!assign_string(&e.address, address) || !assign_string(&e.fromAddress, lib().own_address) ||
        !assign_string(&e.host, std::strcmp(host, lib().host_name) == 0 ? "" : host) ||
        !assign_string(&e.program, program)) {
        e.entryState = ENTRY_FREE;
        return 0;
    }
    e.lastCategory = 0;
    e.lastTextLen = 0;
    e.fReinvoke = 0;
    e.fNonVelmor = 0;
    e.sendState = e.recvState = STREAM_IDLE;
    e.fMyChild = 1;
    e.fImmediateIntrKill = 0;
    *handle = n;
    return 1;
}

} // namespace zelm::app
