// Owned-string assignment, argv compression, category conversions.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "zelm.h"

namespace {

// Walks one owned field through each case: a first copy, an equal text that must keep the same
// pointer, self-assignment, an empty text that leaves the field null, and a null source on a
// string the caller got from strdup.
TEST(OwnedString, assignment_copies_replaces_and_clears) {
    char* field = nullptr;
    EXPECT_EQ(zelm_util_strcpy(&field, "abc"), 1);
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, "abc");
    char* first = field;
    EXPECT_EQ(zelm_util_strcpy(&field, "abc"), 1);
    EXPECT_EQ(field, first);                       // equal text: untouched
    EXPECT_EQ(zelm_util_strcpy(&field, field), 1); // self-assignment is safe
    EXPECT_EQ(field, first);
    EXPECT_EQ(zelm_util_strcpy(&field, ""), 1);
    EXPECT_EQ(field, nullptr);
    field = strdup("from C"); // a caller's malloc'd string is released with free
    EXPECT_EQ(zelm_util_strcpy(&field, nullptr), 1);
    EXPECT_EQ(field, nullptr);
    // A null pointer is expected to measure 0 rather than fail.
    EXPECT_EQ(zelm_util_strlen(nullptr), 0);
    EXPECT_EQ(zelm_util_strlen("four"), 4);
}

TEST(CompressArgs, removes_entries_and_lowers_count) {
    char a[] = "prog", b[] = "x", c[] = "y", d[] = "z";
    char* argv[] = {a, b, c, d, nullptr};
    int argc = 4;
    // Removing 2 entries from index 1 of the 4 entries drops "x" and "y". "z" moves down to index
    // 1, argc falls to 2, and the slot after the last kept entry must read null.
    EXPECT_EQ(zelm_util_compress_args(argv, 1, &argc, 2), 1);
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "prog");
    EXPECT_STREQ(argv[1], "z");
    EXPECT_EQ(argv[2], nullptr);
}

// Each refused conversion must return 0, set ZelmErrorNo to ZELM_E_CATEGORY and leave its output
// alone. The -5 sentinel and resetting ZelmErrorNo before each call make both checks meaningful.
TEST(Categories, public_conversions_set_the_error_and_leave_outputs) {
    int code = -5;
    EXPECT_EQ(zelm_util_category_to_int("STATUS?", &code), 1);
    EXPECT_EQ(code, ZELM_STATUS_QUERY);
    EXPECT_EQ(zelm_util_category_to_int("FTELL", &code), 1);
    EXPECT_EQ(code, ZELM_FTELL);
    for (const char* bad : {"cmd", "CMD ", "", "NONE"}) {
        code = -5;
        ZelmErrorNo = 0;
        EXPECT_EQ(zelm_util_category_to_int(bad, &code), 0) << bad;
        EXPECT_EQ(code, -5);
        EXPECT_EQ(ZelmErrorNo, ZELM_E_CATEGORY);
    }
    char word[ZELM_CATEGORY_WORD_SIZE];
    EXPECT_EQ(zelm_util_int_to_category(ZELM_BEGIN_ACKSENT, word), 1);
    EXPECT_STREQ(word, "BEGIN_ACKSENT");
    for (int bad : {0, 58, -1}) {
        ZelmErrorNo = 0;
        EXPECT_EQ(zelm_util_int_to_category(bad, word), 0) << bad;
        EXPECT_EQ(ZelmErrorNo, ZELM_E_CATEGORY);
    }
    // Resets the global error so later tests do not start with this test's code set.
    ZelmErrorNo = 0;
}

// Reads the globals with no start-up call. zelm_num_chan(-1) is expected to give the default entry
// count.
TEST(Globals, defaults_before_start_up) {
    EXPECT_STREQ(ZelmStatusFlagString[0], "IDLE");
    EXPECT_STREQ(ZelmStatusFlagString[1], "BUSY");
    EXPECT_STREQ(ZelmStatusFlagString[2], "DEAD");
    EXPECT_STREQ(ZelmArgs[0].name, "-dro_asciionly");
    EXPECT_STREQ(ZelmArgs[ZELM_ARG_CHANNELS].name, "-dro_channels");
    EXPECT_EQ(zelm_num_chan(-1), ZELM_DEFAULT_ENTRIES);
}

} // namespace
