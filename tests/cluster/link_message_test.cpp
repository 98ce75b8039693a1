// The link's message framing: a message whose bytes changed on the way, in
// particular one that cnats completed with another server's bytes after a
// reconnect, is refused rather than split into packets.
#include <gtest/gtest.h>

#include <string>

#include "link_message.h"

using namespace zelm::daemon;

namespace {

std::string sealed(uint64_t seq, char fill) {
    std::string msg;
    link::start(msg, 1, 0x1122334455667788u, "beta");
    for (int i = 0; i < 3; ++i)
        msg += "000990" + std::string(990, static_cast<char>(fill + i)); // three packets
    link::seal(msg, seq);
    return msg;
}

TEST(LinkMessage, crc32c_is_the_castagnoli_crc_in_any_pieces) {
    EXPECT_EQ(link::crc32c(0, "123456789", 9), 0xe3069283u);
    std::string text(1000, 'x');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(i * 7);
    uint32_t whole = link::crc32c(0, text.data(), text.size());
    EXPECT_EQ(link::crc32c(link::crc32c(0, text.data(), 13), text.data() + 13, text.size() - 13),
              whole);
}

TEST(LinkMessage, a_message_completed_with_other_bytes_or_changed_is_refused) {
    std::string msg = sealed(7, 'a');
    link::Message out;
    ASSERT_EQ(link::open(msg, out), link::Check::ok);
    EXPECT_EQ(out.kind, 1);
    EXPECT_EQ(out.seq, 7u);
    EXPECT_EQ(out.instance, 0x1122334455667788u);
    EXPECT_EQ(out.host, "beta");
    EXPECT_EQ(out.body, msg.substr(link::header_size("beta")));

    // A server died mid-message; the next one's stream finished it.
    std::string next = "MSG zelm.host.alpha 1 3029\r\n" + sealed(9, 'p');
    for (size_t cut : {size_t{30}, msg.size() / 2, msg.size() - 5}) {
        std::string spliced = msg.substr(0, cut) + next.substr(0, msg.size() - cut);
        EXPECT_EQ(link::open(spliced, out), link::Check::damaged) << cut;
    }
    // One changed byte anywhere: kind, number, instance, CRC, host, body.
    for (size_t at : {size_t{3}, size_t{5}, size_t{12}, size_t{21}, size_t{24}, size_t{26},
                      link::header_size("beta"), msg.size() - 1}) {
        std::string changed = msg;
        changed[at] = static_cast<char>(changed[at] ^ 0x10);
        EXPECT_EQ(link::open(changed, out), link::Check::damaged) << at;
    }
    EXPECT_EQ(link::open(msg.substr(0, 10), out), link::Check::damaged);
    EXPECT_EQ(link::open("PING", out), link::Check::foreign);
}

} // namespace
