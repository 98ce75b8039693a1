// Category words and codes convert both ways by exact comparison. The
// vocabulary is written out here a second time, apart from the library's
// table, so that a changed word, code or enumerator fails.
#include "wire/category.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include <gtest/gtest.h>

using namespace zelm::wire;

namespace {

// One row of the vocabulary: its code, its exact spelling, and the enumerator that must equal the
// code.
struct Word {
    int code;
    const char* word;
    Category name;
};

// Rows are in code order from 1 with no gaps; the first test checks this, so a row added out of
// order fails.
constexpr Word kVocabulary[] = {
    {1, "STATUS?", kStatusQuery},
    {2, "STATUS", kStatus},
    {3, "KILL", kKill},
    {4, "ACCEPT", kAccept},
    {5, "REJECT", kReject},
    {6, "INTR", kIntr},
    {7, "CMD", kCmd},
    {8, "DONE", kDone},
    {9, "BEGIN", kBegin},
    {10, "END", kEnd},
    {11, "DATA", kData},
    {12, "ERROR", kError},
    {13, "SRVR_ERR", kSrvrErr},
    {14, "ACK", kAck},
    {15, "INVOKE", kInvoke},
    {16, "INVOKER", kInvokeR},
    {17, "INVOKERE", kInvokeRE},
    {18, "INVOKERN", kInvokeRN},
    {19, "NAK", kNak},
    {20, "QUERY?", kQueryQuery},
    {21, "QUERY", kQuery},
    {22, "ENABLE", kEnable},
    {23, "DISABLE", kDisable},
    {24, "NOTIFY", kNotify},
    {25, "ASYNC_ENABLE", kAsyncEnable},
    {26, "ASYNC_DISABLE", kAsyncDisable},
    {27, "PING", kPing},
    {28, "STDERR", kStderr},
    {29, "FACK", kFAck},
    {30, "FNAK", kFNak},
    {31, "FOPEN", kFOpen},
    {32, "FCLOSE", kFClose},
    {33, "FREAD", kFRead},
    {34, "FWRITE", kFWrite},
    {35, "FREWIND", kFRewind},
    {36, "FUNLINK", kFUnlink},
    {37, "QUERYP?", kQueryPQuery},
    {38, "QUERYP", kQueryP},
    {39, "ATTACH", kAttach},
    {40, "DETACH", kDetach},
    {41, "AACK", kAAck},
    {42, "ANAK", kANak},
    {43, "DACK", kDAck},
    {44, "DNAK", kDNak},
    {45, "EACK", kEAck},
    {46, "ENAK", kENak},
    {47, "EDONE", kEDone},
    {48, "EERROR", kEError},
    {49, "BROADCAST", kBroadcast},
    {50, "FSTAT", kFStat},
    {51, "CMD_ACKSENT", kCmdAckSent},
    {52, "BEGIN_ACKSENT", kBeginAckSent},
    {53, "END_ACKSENT", kEndAckSent},
    {54, "INVOKE_EX", kInvokeEx},
    {55, "FEOF", kFEof},
    {56, "FSEEK", kFSeek},
    {57, "FTELL", kFTell},
};

// Checks the range bounds against the table's first and last rows, then converts every row both
// ways.
TEST(Category, every_word_converts_to_its_code_and_back) {
    EXPECT_EQ(kFirstCategory, kVocabulary[0].code);
    EXPECT_EQ(kLastCategory, std::end(kVocabulary)[-1].code);
    size_t longest = 0;
    int expected = kFirstCategory;
    for (const Word& w : kVocabulary) {
        // `expected` advances by one per row, so a gap or a duplicated code fails at that row.
        EXPECT_EQ(w.code, expected++) << w.word; // no code left out
        EXPECT_EQ(w.name, w.code) << w.word;
        EXPECT_EQ(category_word(w.code), std::string_view(w.word)) << w.code;
        EXPECT_EQ(category_code(w.word), w.code) << w.word;
        longest = std::max(longest, std::strlen(w.word));
    }
    // The longest words, ASYNC_DISABLE and BEGIN_ACKSENT, have 13 characters, so the size must be
    // 14.
    EXPECT_EQ(static_cast<size_t>(kCategoryWordSize), longest + 1); // room for the NUL
}

// Conversion uses exact comparison: a lowercase word, a trailing space or newline, an empty string
// or a longer word are all refused.
TEST(Category, refuses_words_and_codes_outside_the_table) {
    for (const char* word : {"NONE", "cmd", "CMD ", "", "STATUS?x", "FTELL\n"})
        EXPECT_FALSE(category_code(word).has_value()) << '"' << word << '"';
    // 0 and 58 lie just outside the range 1 to 57; the negatives and 1 << 30 lie far outside it.
    for (int code : {0, 58, -1, -57, 1 << 30})
        EXPECT_TRUE(category_word(code).empty()) << code;
}

} // namespace
