// Error sentences and the low-memory check.
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/in_child.h"
#include "support/kbl.h"
#include "zelm.h"

namespace {

TEST(ErrorMessages, fixed_texts_by_code) {
    struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "No error."},
        {1, "ZELM internal table is full."},
        {34, "Message is too long."},
        {43, "Daemon is either dead or has closed all it's sockets."},
        {49, "Buffer size may not be negative "},
        {50, "Conflicting file operations: reading from a file opened for write or vice versa"},
        {74, "Can't perform a remote ftell"},
        {75, "Unable to allocate a new zelm handle"},
    };
    for (auto c : cases)
        EXPECT_STREQ(zelm_get_error_message(c.code), c.text) << c.code;
}

TEST(ErrorMessages, every_code_has_a_distinct_sentence_and_outsiders_get_a_fixed_one) {
    for (int code = 0; code < ZELM_E_COUNT; ++code) {
        ASSERT_NE(zelm_get_error_message(code), nullptr);
        for (int other = 0; other < code; ++other)
            EXPECT_STRNE(zelm_get_error_message(code), zelm_get_error_message(other));
    }
    for (int code : {-1, 76, 1000, -2147483647 - 1})
        EXPECT_STREQ(zelm_get_error_message(code), "Unknown error code.") << code;
    ZelmErrorNo = 57;
    EXPECT_EQ(zelm_get_error_no(), 57);
    ZelmErrorNo = 0;
}

int counting_handler_calls = 0;
int counting_handler(size_t, size_t) {
    ++counting_handler_calls;
    return 1;
}

// Installs a handler and threshold, returning what was there.
std::pair<CorvaneMemHandler, size_t> install(CorvaneMemHandler h, size_t t) {
    corvane_mem_recover_func(&h, &t);
    return {h, t};
}

TEST(LowMemory, check_makes_the_message_and_lowers_the_threshold) {
    struct {
        size_t threshold, request;
        int result;
        const char* message_part;
        size_t new_threshold;
    } cases[] = {
        {100000, 1000, 1, "Warning-- less than 100000 bytes of memory remain\n", 49500},
        {100000, 0, 1, "Warning-- less than 100000 bytes of memory remain\n", 0},
        {1000, 5000, 1, "Warning-- less than 1000 bytes of memory remain\n", 0},
        {0, 0, 0,
         "Error-- unable to allocate 2 bytes, process may terminate without further "
         "warning.\n",
         0},
        {100, size_t(1) << 62, 0, "Error-- unable to allocate 0 bytes", 0}, // %u of 2^62
    };
    for (auto c : cases) {
        install(counting_handler, 777);
        char* message = nullptr;
        EXPECT_EQ(zelm_no_memory_msg(c.threshold, c.request, &message), c.result);
        ASSERT_NE(message, nullptr);
        EXPECT_NE(std::strstr(message, c.message_part), nullptr) << message;
        // The same handler is back in service, with the new threshold.
        auto [handler, threshold] = install(nullptr, 0);
        EXPECT_EQ(handler, &counting_handler);
        EXPECT_EQ(threshold, c.new_threshold) << c.threshold << " " << c.request;
    }
    EXPECT_EQ(counting_handler_calls, 0); // never called for its own probe
}

TEST(LowMemory, process_name_is_printed_as_it_stands) {
    EXPECT_IN_CHILD({
        char name[] = "odd%sname";
        char* argv[] = {name, nullptr};
        int argc = 1, handle;
        zelm_init(&argc, argv, &handle);
        char* message = nullptr;
        zelm_no_memory_msg(10, 1, &message);
        CHILD_EQ(std::string(message).substr(0, 39),
                 std::string("odd%sname: Warning-- less than 10 bytes"));
    });
}

TEST(LowMemory, start_up_keeps_a_handler_the_program_installed) {
    EXPECT_IN_CHILD({
        install(counting_handler, 5);
        int argc = 0, handle;
        zelm_init(&argc, nullptr, &handle);
        auto [handler, threshold] = install(nullptr, 0);
        CHILD_CHECK(handler == &counting_handler);
        CHILD_EQ(threshold, size_t(5));
    });
}

TEST(LowMemory, failed_allocation_shows_the_message_on_stderr) {
    EXPECT_CHILD_EXIT(3, "Error-- unable to allocate", {
        setsid(); // no controlling terminal: nothing waits for a key
        int argc = 0, handle;
        zelm_init(&argc, nullptr, &handle);
        void* p = kbl_malloc(size_t(1) << 62);
        std::_Exit(p == nullptr ? 3 : 0);
    });
}

} // namespace
