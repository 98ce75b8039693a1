// Frames packets from the daemon channel through a read buffer: a burst of
// small packets costs one read, and a large body is read straight into the
// buffer of its packet.
//
// Only the input thread reads the channel, so the framer is its own.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace zelm::runtime {

class ChannelFramer {
  public:
    enum class Result {
        packet,     // `packet` holds the six digits, the body and a NUL
        bad_length, // framing lost: what was buffered or waiting is dropped
        too_long,   // skipped by its count
        ended,      // the channel ended or failed
    };
    // The next packet; `length` is its body length (or, for too_long, the
    // announced one). For bad_length `digits` holds the six characters.
    Result next(std::vector<char>& packet, long& length, char (&digits)[6]);

    // Bytes read from the channel and not yet handed out.
    bool has_buffered() const { return end_ > begin_; }
    // The next packet (six digits and body) when all of it is buffered and
    // its length is sound, so that next() returns it without reading; else
    // empty.
    std::string_view whole_packet() const;

    // Reads from this descriptor from now on (a socket or not), whatever
    // the channel type becomes meanwhile: a read under way when an attach
    // changes the channel stays on the descriptor it began on. Unbound, a
    // framer reads the channel as the channel type says at each read.
    void bind(int fd, bool socket) {
        fd_ = fd;
        socket_ = socket;
    }
    // The descriptor to wait on for more bytes.
    int fd() const;

  private:
    long read_some(char* buf, size_t count);
    bool read_exact(char* buf, size_t count);

    bool fill(size_t need);
    bool skip(size_t count);
    size_t buffered() const { return end_ - begin_; }

    std::vector<char> buf_ = std::vector<char>(64 * 1024);
    size_t begin_ = 0;
    size_t end_ = 0;
    int fd_ = -1;
    bool socket_ = false;
};

} // namespace zelm::runtime
