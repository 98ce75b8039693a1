// Packet bytes: the worked examples, padding for every length, the size limit,
// splitting by the reading rule and incremental framing.
#include "wire/packet.h"

#include "zelm.h"

#include <gtest/gtest.h>

#include <string>

using namespace zelm::wire;
using namespace std::string_literals;

namespace {

// Tests the packet format through append_packet, write_packet, split_packet, parse_length,
// next_frame and append_record. A packet is six length digits, then dest, src and category
// separated by spaces, then a space and the body when there is one, padded with NULs to a multiple
// of four bytes. Worked cases compare whole byte strings and what split_packet returns for the
// part after the digits. The other tests sweep body lengths for padding, probe the size limit from
// both sides, check that refusals leave output untouched, and feed next_frame partial, malformed
// and oversized length fields.
struct Worked {
    const char* name;
    const char* dest;
    const char* src;
    const char* category;
    std::string body;
    std::string wire;
    std::string read_body; // what the reader sees as text
    // The body length split_packet reports counts trailing padding NULs, so it can exceed body's
    // size: status_idle's four body bytes read back as seven.
    int read_len;
};

class WorkedPackets : public ::testing::TestWithParam<Worked> {};

TEST_P(WorkedPackets, encode_and_split_byte_for_byte) {
    const Worked& w = GetParam();
    std::string out;
    ASSERT_TRUE(append_packet(out, w.dest, w.src, w.category, w.body));
    EXPECT_EQ(out, w.wire);
    EXPECT_EQ(out.size() % 4, 0u);

    PacketView v;
    // split_packet takes the payload without the six length digits, so the view starts at dest.
    ASSERT_TRUE(split_packet(std::string_view(out).substr(kLengthDigits), v));
    EXPECT_EQ(v.dest, w.dest);
    EXPECT_EQ(v.src, w.src);
    EXPECT_EQ(v.category, w.category);
    ASSERT_NE(v.body, nullptr);
    EXPECT_EQ(v.body_len, w.read_len);
    EXPECT_EQ(std::string(v.body, static_cast<size_t>(v.body_len)), w.read_body);
}

// In cmd_with_body the payload "dro 12@hostA CMD run x" is 22 bytes, 28 with the digits, already a
// multiple of four and so unpadded. In ack_without_body 11 payload bytes pad to 14, and the reader
// returns the last two padding NULs as a two-byte body.
INSTANTIATE_TEST_SUITE_P(
    Examples, WorkedPackets,
    ::testing::Values(Worked{"cmd_with_body", "dro", "12@hostA", "CMD", "run x",
                             "000022dro 12@hostA CMD run x", "run x", 5},
                      Worked{"ack_without_body", "7@h", "9@h", "ACK", "",
                             "0000147@h 9@h ACK\0\0\0"s, "\0\0"s, 2},
                      Worked{"status_idle", "7@h", "9@h", "STATUS", "IDLE",
                             "0000227@h 9@h STATUS IDLE\0\0\0"s, "IDLE\0\0\0"s, 7}),
    [](const ::testing::TestParamInfo<Worked>& info) { return std::string(info.param.name); });

TEST(Packet, padding_makes_every_length_a_multiple_of_four) {
    for (size_t body = 0; body < 16; ++body) {
        std::string out;
        ASSERT_TRUE(append_packet(out, "a@b", "c@d", "DATA", std::string(body, 'x')));
        EXPECT_EQ(out.size() % 4, 0u) << body;
        // Six digits, two three-byte addresses, DATA and two spaces make 18, and a body adds one
        // separating space. Body 0 gives 18, padded by 2 to 20; body 1 gives 20, unpadded.
        size_t unpadded = 6 + 3 + 1 + 3 + 1 + 4 + (body ? body + 1 : 0);
        EXPECT_EQ(out.size() - unpadded, (4 - unpadded % 4) % 4) << body;
        // The length field counts everything after the digits, padding included: 14 for the
        // 20-byte empty-body packet.
        EXPECT_EQ(parse_length(out), static_cast<long>(out.size() - 6));
        for (size_t i = unpadded; i < out.size(); ++i)
            EXPECT_EQ(out[i], '\0');
    }
}

// "ab cd KILL" is 10 bytes, so 16 with the digits needs no padding and nothing follows the
// category, unlike ack_without_body, where the padding reads back as a body of NULs.
TEST(Packet, body_less_packet_without_padding_reads_as_no_body) {
    std::string out;
    ASSERT_TRUE(append_packet(out, "ab", "cd", "KILL", "")); // 6+2+1+2+1+4 = 16
    EXPECT_EQ(out, "000010ab cd KILL");
    PacketView v;
    ASSERT_TRUE(split_packet(std::string_view(out).substr(6), v));
    EXPECT_EQ(v.body, nullptr);
    EXPECT_EQ(v.body_len, 0);
}

TEST(Packet, size_limit_refuses_without_writing) {
    // Header "d s DATA " is 9 bytes: with the digits, 15 bytes before the body.
    const size_t largest_body = kPacketLimit - 1 - 15; // 999472: total 999487, no padding
    std::string out = "keep";
    // Here largest_body - 3 gives 15 + 999469 = 999484, a multiple of four and below the 999488
    // limit that the comment above implies. Because "keep" stays in front, the packet's size is
    // out.size() - 4.
    ASSERT_TRUE(append_packet(out, "d", "s", "DATA", std::string(largest_body - 3, 'x')));
    EXPECT_LT(out.size() - 4, kPacketLimit);

    // largest_body - 2 gives 999485, which pads to 999488 and is refused, as are the larger
    // bodies. A refusal must leave the string as it was and make write_packet return 0.
    for (size_t body : {largest_body - 2, largest_body, largest_body + 1, size_t(2000000)}) {
        std::string refused = "keep";
        EXPECT_FALSE(append_packet(refused, "d", "s", "DATA", std::string(body, 'x'))) << body;
        EXPECT_EQ(refused, "keep");
        char small[64];
        EXPECT_EQ(write_packet(small, sizeof small, "d", "s", "DATA", std::string(body, 'x')), 0u);
    }
}

// The header's promise: ZELM_MAX_BODY_SIZE bytes go in one packet when the
// addresses and the category take 26 bytes, and not one byte more.
TEST(Packet, the_largest_body_fits_with_26_bytes_of_addresses_and_category) {
    // Each address is 11 bytes and DATA is 4, which makes the 26 bytes.
    const std::string body(ZELM_MAX_BODY_SIZE, 'x');
    std::string out;
    EXPECT_TRUE(append_packet(out, "12345@host1", "67890@host2", "DATA", body));
    EXPECT_LT(out.size(), size_t{ZELM_MAX_TEXT_SIZE});
    // One more body byte, or one more address byte below, must push the packet over the limit.
    EXPECT_FALSE(append_packet(out, "12345@host1", "67890@host2", "DATA", body + "x"));
    EXPECT_FALSE(append_packet(out, "12345@host12", "67890@host2", "DATA", body));
}

TEST(Packet, write_packet_respects_capacity) {
    // The worked 28-byte packet fits a 28-byte buffer exactly, and one byte less gives 0. On
    // success the return value is the number of bytes written.
    char buf[28];
    EXPECT_EQ(write_packet(buf, 27, "dro", "12@hostA", "CMD", "run x"), 0u);
    EXPECT_EQ(write_packet(buf, 28, "dro", "12@hostA", "CMD", "run x"), 28u);
    EXPECT_EQ(std::string(buf, 28), "000022dro 12@hostA CMD run x");
}

TEST(Packet, body_keeps_spaces_and_binary_bytes) {
    // The body holds a space, an embedded NUL and trailing spaces. Only body.size() bytes are
    // compared, because the reader's length also counts the two padding NULs.
    std::string body = "a b\0c  "s;
    std::string out;
    ASSERT_TRUE(append_packet(out, "x", "y", "DATA", body));
    PacketView v;
    ASSERT_TRUE(split_packet(std::string_view(out).substr(6), v));
    EXPECT_EQ(std::string(v.body, body.size()), body);
}

TEST(Packet, split_refuses_fewer_than_three_words) {
    const char* cases[] = {"",         "dro",      "dro ",     "dro src",
                           "dro src ", " src CMD", "dro  CMD", "dro\0src CMD"};
    for (const char* c : cases) {
        PacketView v;
        // cases[7] holds an embedded NUL, so its 11-byte length is given directly; strlen would
        // stop after "dro".
        std::string_view payload(c, c == cases[7] ? 11 : std::char_traits<char>::length(c));
        EXPECT_FALSE(split_packet(payload, v)) << '"' << c << '"';
    }
}

TEST(Frame, framing_over_partial_and_bad_input) {
    EXPECT_EQ(next_frame("00002").status, FrameStatus::need_more);
    EXPECT_EQ(next_frame("000022dro 12@hostA CMD run").status, FrameStatus::need_more);
    // Bytes after the first frame are ignored: size is 6 + 22 = 28 even though the start of
    // another frame follows.
    Frame f = next_frame("000022dro 12@hostA CMD run x000014");
    EXPECT_EQ(f.status, FrameStatus::complete);
    EXPECT_EQ(f.size, 28u);
    EXPECT_EQ(next_frame("00a022dro").status, FrameStatus::bad_length);
    EXPECT_EQ(next_frame("-00022dro").status, FrameStatus::bad_length);
    // Both outcomes are decided from the six digits alone, before any payload has arrived.
    EXPECT_EQ(next_frame("999482").status, FrameStatus::too_long);  // 6 + L = 999488
    EXPECT_EQ(next_frame("999481").status, FrameStatus::need_more); // 999487 is allowed
}

// Each record is its length as six digits followed by its bytes. An empty record is just "000000",
// and 100000 still fits in six digits.
TEST(Record, packed_records_carry_six_digit_lengths) {
    std::string body;
    append_record(body, "abc");
    append_record(body, "");
    append_record(body, std::string(100000, 'z'));
    EXPECT_EQ(body.substr(0, 15), "000003abc000000");
    EXPECT_EQ(body.substr(15, 6), "100000");
    EXPECT_EQ(body.size(), 6 + 3 + 6 + 6 + 100000u);
}

} // namespace
