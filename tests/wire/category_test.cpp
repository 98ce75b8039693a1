// Category words and codes convert both ways by exact comparison.
#include "wire/category.h"

#include <gtest/gtest.h>

using namespace zelm::wire;

TEST(Category, every_code_round_trips) {
    for (int code = kFirstCategory; code <= kLastCategory; ++code) {
        std::string_view word = category_word(code);
        ASSERT_FALSE(word.empty()) << code;
        EXPECT_LT(word.size(), static_cast<size_t>(kCategoryWordSize));
        EXPECT_EQ(category_code(word), code) << word;
    }
}

TEST(Category, refuses_words_and_codes_outside_the_table) {
    for (const char* word : {"NONE", "cmd", "CMD ", "", "STATUS?x", "FTELL\n"})
        EXPECT_FALSE(category_code(word).has_value()) << '"' << word << '"';
    for (int code : {0, 58, -1, -57, 1 << 30})
        EXPECT_TRUE(category_word(code).empty()) << code;
    EXPECT_EQ(category_code("STATUS?"), 1);
    EXPECT_EQ(category_code("FTELL"), 57);
    EXPECT_EQ(category_word(kBeginAckSent), "BEGIN_ACKSENT");
}
