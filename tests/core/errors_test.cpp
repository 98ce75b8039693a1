// Error sentences and the low-memory check.
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/in_child.h"
#include "support/kbl.h"
#include "zelm.h"

namespace {

// The sentences are part of the interface, trailing blanks included: each is
// written out here a second time, apart from the library's table.
struct Message {
    // Each code must equal its index in kMessages; fixed_texts_by_code checks this, so the array
    // lists every code from 0 up to ZELM_E_COUNT - 1 with none skipped.
    int code;
    const char* text;
};

// There are 76 entries, codes 0 to 75. The size assertion below ties this count to ZELM_E_COUNT,
// so a code added to the library without a sentence here fails at once.
constexpr Message kMessages[] = {
    {0, "No error."},
    {1, "ZELM internal table is full."},
    {2, "Failed reading size of incoming message packet."},
    {3, "Failed parsing the incoming message."},
    {4, "Invalid message category."},
    {5, "Failed reading the full message packet from stdin."},
    {6, "The ZELM message library has already been initialized."},
    {7, "The ZELM message library has not been initialized yet."},
    {8, "Bad status code."},
    {9, "Failed to determine local hostname for the Velmor daemon."},
    {10, "Daemon error."},
    {11, "Failed to invoke the process."},
    {12, "Unable to kill the process."},
    {13, "The connection has been closed."},
    {14, "The process has been killed or is exiting."},
    {15, "Nothing to interrupt."},
    {16, "Unable to send DONE, not in CMD loop."},
    {17, "Unable to send ERROR, not in CMD loop."},
    {18, "Unable to send END, not in DATA stream."},
    {19, "Server is busy, not ready for CMD."},
    {20, "Must send BEGIN before sending DATA."},
    {21, "Not expecting NAK."},
    {22, "Not expecting ACK."},
    {23, "Must send DATA or END after BEGIN."},
    {24, "Can't send unrecognized category."},
    {25, "Write failure on standard out."},
    {26, "The process is not a direct child."},
    {27, "Specified server not found."},
    {28, "Should not receive QUERY."},
    {29, "Failed to reinvoke the process."},
    {30, "Should not receive STATUS."},
    {31, "Invalid message handle."},
    {32, "Unable to match source address of the incoming message."},
    {33, "Unable to send data now."},
    {34, "Message is too long."},
    {35, "Malloc failed."},
    {36, "END does not apply."},
    {37, "Not in DATA stream."},
    {38, "Can't wait during data stream."},
    {39, "Non-Velmor program."},
    {40, "The process has been disabled."},
    {41, "Stream DATA source does not match BEGIN source."},
    {42, "The receiving process is busy."},
    {43, "Daemon is either dead or has closed all it's sockets."},
    {44, "Can't perform a remote fopen"},
    {45, "Can't perform a remote fclose"},
    {46, "Legal file types are TEXT and BINARY"},
    {47, "Legal file modes are READ, WRITE and APPEND"},
    {48, "Invalid remote file handle: may need to be opened first"},
    {49, "Buffer size may not be negative "},
    {50, "Conflicting file operations: reading from a file opened for write or vice versa"},
    {51, "Remote file is open"},
    {52, "ZELM internal remote file table is full."},
    {53, "Can't perform a remote fread"},
    {54, "Can't perform a remote fwrite"},
    {55, "Can't perform a remote frewind"},
    {56, "Can't perform a remote funlink"},
    {57, "End of file"},
    {58, "Exceed remote file buffer size = 4096"},
    {59, "Unable to create a socket"},
    {60, "Wrong hostname"},
    {61, "Failed to connect a socket"},
    {62, "The correct format for address is pid@host"},
    {63, "Cannot query remote processes"},
    {64, "The process is not a standalone ZELM process"},
    {65, "The process is a standalone ZELM process not attached to dro"},
    {66, "Failed to attach a process to a PG Dro"},
    {67, "Failed to detach a process from a PG Dro"},
    {68, "Failed to get the right version of winsock"},
    {69, "Dro failed to executed the sent command"},
    {70, "Failed to broadcast"},
    {71, "Can't perform a remote stat"},
    {72, "Can't perform a remote feof"},
    {73, "Can't perform a remote fseek"},
    {74, "Can't perform a remote ftell"},
    {75, "Unable to allocate a new zelm handle"},
};

TEST(ErrorMessages, fixed_texts_by_code) {
    // This is ASSERT rather than EXPECT because, if the counts differ, the loop would compare
    // texts against codes they do not belong to and bury the real cause under many failures.
    ASSERT_EQ(std::size(kMessages), static_cast<size_t>(ZELM_E_COUNT));
    for (size_t i = 0; i < std::size(kMessages); ++i) {
        const Message& m = kMessages[i];
        EXPECT_EQ(m.code, static_cast<int>(i)); // no code left out
        // EXPECT_STREQ compares contents exactly, so even a changed trailing blank fails, as in
        // code 49. Streaming m.code makes the failure name the code.
        EXPECT_STREQ(zelm_get_error_message(m.code), m.text) << m.code;
    }
}

// Every pair of codes is compared, so the cost grows with the square of ZELM_E_COUNT; this is
// small for 76 codes.
TEST(ErrorMessages, every_code_has_a_distinct_sentence_and_outsiders_get_a_fixed_one) {
    for (int code = 0; code < ZELM_E_COUNT; ++code) {
        // The null check is an ASSERT so that EXPECT_STRNE below never receives a null pointer
        // from the library.
        ASSERT_NE(zelm_get_error_message(code), nullptr);
        for (int other = 0; other < code; ++other)
            EXPECT_STRNE(zelm_get_error_message(code), zelm_get_error_message(other));
    }
    // Values just below and just above the range, a large one, and INT_MIN all get one fixed
    // sentence. INT_MIN is written as -2147483647 - 1 because 2147483648 on its own is not an int
    // literal.
    for (int code : {-1, 76, 1000, -2147483647 - 1})
        EXPECT_STREQ(zelm_get_error_message(code), "Unknown error code.") << code;
    // ZelmErrorNo is a plain global that zelm_get_error_no reads back. It is reset to 0 because
    // tests in this binary share the process.
    ZelmErrorNo = 57;
    EXPECT_EQ(zelm_get_error_no(), 57);
    ZelmErrorNo = 0;
}

// This counter lets the low-memory test show that zelm_no_memory_msg never calls the installed
// handler itself. It is never reset, so the final check covers every case.
int counting_handler_calls = 0;
int counting_handler(size_t, size_t) {
    ++counting_handler_calls;
    return 1;
}

// Installs a handler and threshold, returning what was there.
std::pair<CorvaneMemHandler, size_t> install(CorvaneMemHandler h, size_t t) {
    // corvane_mem_recover_func swaps values through the two pointers: it installs h and t and
    // writes the previous handler and threshold back into them. That is why install(nullptr, 0)
    // both reads the current pair and clears it.
    corvane_mem_recover_func(&h, &t);
    return {h, t};
}

// Each case installs counting_handler with threshold 777, runs the check with the case's own
// threshold and request, and then reads back what is installed. For example, threshold 100000 with
// request 1000 returns 1, gives a warning and leaves 49500 installed. Threshold 1000 with the
// larger request 5000 still warns but leaves 0.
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
        // 777 never appears among the expected thresholds, so the value read back afterwards shows
        // what the check itself installed.
        install(counting_handler, 777);
        char* message = nullptr;
        EXPECT_EQ(zelm_no_memory_msg(c.threshold, c.request, &message), c.result);
        // This is an ASSERT because strstr on a null message would crash the test binary instead
        // of failing it.
        ASSERT_NE(message, nullptr);
        EXPECT_NE(std::strstr(message, c.message_part), nullptr) << message;
        // The same handler is back in service, with the new threshold.
        auto [handler, threshold] = install(nullptr, 0);
        EXPECT_EQ(handler, &counting_handler);
        EXPECT_EQ(threshold, c.new_threshold) << c.threshold << " " << c.request;
    }
    EXPECT_EQ(counting_handler_calls, 0); // never called for its own probe
}

// argv[0] is prefixed to the message, followed by ": ". The '%' in the name must come out
// literally rather than be treated as a format directive. It runs in a child because zelm_init
// records the name for the whole process.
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

// The handler and threshold are installed before zelm_init. Start-up must leave both in place: the
// same function pointer and the threshold 5.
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

// kbl_malloc of 2^62 bytes must fail, and the child exits 3 only when it returns null. The
// expected text shows that the low-memory message reached standard error before the return.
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
