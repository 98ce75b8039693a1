// libFuzzer target: arbitrary bytes as they would arrive on the daemon
// channel, framed by the length digits, split into the message record and
// dispatched, by both ways a packet reaches dispatch: split in place by the
// main thread's parser, and read whole from a socket by the reader that
// talks to a daemon directly. The first byte picks the way and whether a
// wait on the parent is in force (its low bits pick the awaited
// categories), so the queue's lanes are driven as well.
//
// The process runs with "-dro_nochan": answers the library sends go
// nowhere, and no daemon is there to answer a question. So two categories
// are left out: KILL ends the process by design, and ENABLE of a disabled
// server starts it and waits for the daemon's ACCEPT.
//
// Each input starts from the same state: the queue, the wait, the received
// stream and every entry but the parent's are reset afterwards.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "messaging/messaging.h"
#include "messaging/outband_wait.h"
#include "wire/category.h"
#include "wire/packet.h"
#include "zelm.h"

namespace wire = zelm::wire;

namespace {

int g_parent = -1;
int g_socket[2] = {-1, -1};
const char* const kParent = "1@fuzz";

bool left_out(std::string_view packet) {
    wire::PacketView v;
    if (!wire::split_packet(packet.substr(wire::kLengthDigits), v)) return false;
    auto code = wire::category_code(v.category);
    return code && (*code == ZELM_KILL || *code == ZELM_ENABLE);
}

void parse_and_dispatch(std::string_view packet) {
    std::vector<char> text(packet.begin() + wire::kLengthDigits, packet.end());
    int length = static_cast<int>(text.size());
    text.push_back('\0');
    char *dest, *src, *body;
    int category, body_length;
    if (!zelm_recv_parse_message(text.data(), length, &dest, &src, &category, &body, &body_length))
        return;
    if (zelm_queue_outband_on() && std::strcmp(src, "dro") != 0 &&
        !zelm_queue_is_outband_chan(src, category)) {
        zelm_queue_put_msg(src, dest, body, category, body_length);
        return;
    }
    zelm_parse_message(src, dest, body, category, body_length);
}

void read_from_socket(std::string_view packet) {
    for (size_t done = 0; done < packet.size();) {
        ssize_t n = ::write(g_socket[0], packet.data() + done, packet.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
    zelm_recv_read_and_parse_message_dro(0, g_socket[1]);
    // What a failed read left behind is dropped.
    char scrap[4096];
    while (::recv(g_socket[1], scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
    }
}

// Takes what the stream buffer holds; a record is never larger than a
// packet, and neither is the END text.
void read_stream(int handle) {
    static std::vector<char> buffer(wire::kPacketLimit + 1);
    int category = 0, length = 0;
    for (int i = 0; i < 8; ++i) {
        if (!zelm_recv_read_data_from_ZelmInStreamData(handle, &category, buffer.data(), &length) ||
            category == ZELM_END)
            break;
    }
}

void reset() {
    while (zelm_queue_has_msg()) {
        char *src, *dest, *body;
        int category, length;
        if (!zelm_queue_get_msg(&src, &dest, &body, &category, &length)) break;
        if (category != ZELM_KILL && category != ZELM_ENABLE)
            zelm_parse_message(src, dest, body, category, length);
    }
    zelm_queue_flush_queue();
    zelm_queue_reset_outband();
    zelm::messaging::stream_reset();
    for (int i = 0; i < zelm_num_chan(-1); ++i) {
        if (i != g_parent) zelmP_deinit_entry(i);
    }
    ZelmEntry& p = ZelmMessage[g_parent];
    zelm_util_strcpy(&p.address, kParent);
    p.entryState = ENTRY_ACTIVE;
    p.sendState = p.recvState = STREAM_IDLE;
    ZelmErrorNo = 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char name[] = "packet_fuzz", nochan[] = "-dro_nochan", parent[] = "-dro_parentid",
                address[] = "1@fuzz";
    static char* argv[] = {name, nochan, parent, address, nullptr};
    int argc = 4;
    if (!zelm_init(&argc, argv, &g_parent) || g_parent < 0) __builtin_trap();
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_socket) != 0) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t how = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    {
        // Awaited categories from the low bits: none (all), or ACK/NAK, or DONE/ERROR/DATA.
        std::initializer_list<int> none = {}, acks = {ZELM_ACK, ZELM_NAK, ZELM_SRVR_ERR},
                                   answers = {ZELM_DONE, ZELM_ERROR, ZELM_DATA};
        const auto& categories = (how & 3) == 1 ? acks : (how & 3) == 2 ? answers : none;
        bool waiting = (how & 4) != 0;
        std::optional<zelm::messaging::OutbandWait> wait;
        if (waiting) wait.emplace(g_parent, categories);
        while (!rest.empty()) {
            wire::Frame f = wire::next_frame(rest);
            if (f.status == wire::FrameStatus::need_more ||
                f.status == wire::FrameStatus::bad_length)
                break;
            if (f.status == wire::FrameStatus::too_long) {
                rest.remove_prefix(std::min(f.size, rest.size()));
                continue;
            }
            std::string_view packet = rest.substr(0, f.size);
            rest.remove_prefix(f.size);
            if (left_out(packet)) continue;
            if (how & 8)
                read_from_socket(packet);
            else
                parse_and_dispatch(packet);
        }
        read_stream(g_parent);
    }
    reset();
    return 0;
}
