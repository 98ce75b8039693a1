// Framing of the daemon channel. See channel_framer.h.
#include "runtime/channel_framer.h"

#include <cstring>
#include <string_view>

#include "channel/channel.h"
#include "platform/platform.h"
#include "state/state.h"
#include "wire/packet.h"

namespace platform = zelm::platform;
namespace wire = zelm::wire;

namespace zelm::runtime {

// A bound framer keeps its own descriptor. An unbound one follows the channel type at each call.
int ChannelFramer::fd() const {
    if (fd_ >= 0) return fd_;
    return channel::channel_type() == CHAN_SOCKET ? channel::socket_fd() : channel::in_fd();
}

long ChannelFramer::read_some(char* buf, size_t count) {
    if (fd_ < 0) return channel::read_channel_some(buf, count);
    if (!socket_) return platform::read_some(fd_, buf, count);
    return platform::socket_recv_waiting(fd_, buf, count);
}

// Fails at the end of the channel or on a failed read. The bytes read before then are in `buf`,
// but their count is lost.
bool ChannelFramer::read_exact(char* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        long got = read_some(buf + done, count - done);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Moves the buffered bytes to the front only when `need` would run past the buffer's end. For
// example, with begin_ 60000 and need 6000, 66000 exceeds 65536. Callers keep `need` within the
// buffer's size.
bool ChannelFramer::fill(size_t need) {
    if (begin_ + need > buf_.size()) {
        std::memmove(buf_.data(), buf_.data() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
    }
    while (buffered() < need) {
        long n = read_some(buf_.data() + end_, buf_.size() - end_);
        if (n <= 0) return false;
        end_ += static_cast<size_t>(n);
    }
    return true;
}

// Consumes buffered bytes first, then reads the rest into the buffer's front and drops it.
bool ChannelFramer::skip(size_t count) {
    size_t from_buffer = std::min(count, buffered());
    begin_ += from_buffer;
    count -= from_buffer;
    while (count > 0) {
        begin_ = end_ = 0;
        long n = read_some(buf_.data(), std::min(count, buf_.size()));
        if (n <= 0) return false;
        count -= static_cast<size_t>(n);
    }
    return true;
}

std::string_view ChannelFramer::whole_packet() const {
    if (buffered() < wire::kLengthDigits) return {};
    std::string_view digits(buf_.data() + begin_, wire::kLengthDigits);
    long length = wire::parse_length(digits);
    if (length < 0) return {};
    size_t whole = wire::kLengthDigits + static_cast<size_t>(length);
    // The same limit as next(), so a packet shown here is never reported as too long there.
    if (whole >= wire::kPacketLimit || whole > buffered()) return {};
    return std::string_view(buf_.data() + begin_, whole);
}

ChannelFramer::Result ChannelFramer::next(std::vector<char>& packet, long& length,
                                          char (&digits)[6]) {
    if (!fill(wire::kLengthDigits)) return Result::ended;
    std::memcpy(digits, buf_.data() + begin_, wire::kLengthDigits);
    length = wire::parse_length(std::string_view(digits, wire::kLengthDigits));
    if (length < 0) {
        // No way to find the packet's end: drop what came with it, so that
        // what a peer sends after seeing the report is read as packets again.
        begin_ = end_ = 0;
        char scrap[4096];
        // Drains only what is readable at this moment (timeout 0), so dropping never blocks.
        while (platform::wait_readable(fd(), 0) == 1 && read_some(scrap, sizeof scrap) > 0) {
        }
        return Result::bad_length;
    }
    size_t whole = wire::kLengthDigits + static_cast<size_t>(length);
    if (whole >= wire::kPacketLimit) {
        begin_ += wire::kLengthDigits;
        return skip(static_cast<size_t>(length)) ? Result::too_long : Result::ended;
    }
    // A short rest is read into the buffer, which may bring the packets
    // behind it along; a long one goes straight into the packet.
    if (whole <= buf_.size() / 2 && !fill(whole)) return Result::ended;
    // One more byte for the terminating NUL.
    packet.resize(whole + 1);
    size_t have = std::min(buffered(), whole);
    std::memcpy(packet.data(), buf_.data() + begin_, have);
    begin_ += have;
    // An emptied buffer starts again at its front, which spares fill() a move.
    if (begin_ == end_) begin_ = end_ = 0;
    // The part of a long packet not yet buffered is read straight into the packet.
    if (have < whole && !read_exact(packet.data() + have, whole - have)) return Result::ended;
    packet[whole] = '\0';
    return Result::packet;
}

} // namespace zelm::runtime
