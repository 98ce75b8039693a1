// Start-up: options taken out of the command line, channel type, parent
// entry, table size, the start-up sleep and a second zelm_init. Each case
// starts a fresh process, as a program would.
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "support/in_child.h"
#include "zelm.h"

namespace {

// A mutable, NULL-terminated argv like main() receives.
struct CommandLine {
    // storage is filled before pointers is built from each string's data(), and storage is never
    // resized afterwards, so the pointers stay valid. zelm_init rearranges pointers and lowers
    // argc in place.
    explicit CommandLine(std::vector<std::string> words) : storage(std::move(words)) {
        for (auto& w : storage)
            pointers.push_back(w.data());
        pointers.push_back(nullptr);
        // argc counts the words but not the trailing null pointer, just as main() receives them.
        argc = static_cast<int>(storage.size());
    }
    char** argv() { return pointers.data(); }
    // rest joins the first argc pointers with single spaces, so it shows the command line that
    // remains after zelm_init has taken its options out.
    std::string rest() const {
        std::string out;
        for (int i = 0; i < argc; ++i)
            out += (i ? " " : "") + std::string(pointers[i]);
        return out;
    }
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    int argc;
};

// The channel a daemon would give: standard input a pipe that stays open
// and silent, so an input thread started by zelm_init just waits.
void quiet_channel() {
    // Only the read end replaces standard input. The write end stays open and unused, so reads on
    // fd 0 block instead of seeing end of file.
    int fds[2];
    if (pipe(fds) == 0) dup2(fds[0], 0);
}

// argv_after is the expected rest() result. handle is the expected output handle, where -1 means
// no parent entry was made.
struct OptionCase {
    const char* name;
    std::vector<std::string> line;
    const char* argv_after;
    int chan_type;
    int handle;
};

class Options : public ::testing::TestWithParam<OptionCase> {};

// handle starts at -2, so the test can see that zelm_init overwrote it. The argv array must still
// end with a null pointer at the new argc.
TEST_P(Options, are_taken_out_and_set_the_channel) {
    const OptionCase& c = GetParam();
    EXPECT_IN_CHILD({
        quiet_channel();
        CommandLine cl(c.line);
        int handle = -2;
        CHILD_EQ(zelm_init(&cl.argc, cl.argv(), &handle), 1);
        CHILD_EQ(cl.rest(), std::string(c.argv_after));
        CHILD_CHECK(cl.argv()[cl.argc] == nullptr);
        CHILD_EQ(ZelmChanType, c.chan_type);
        CHILD_EQ(handle, c.handle);
        CHILD_EQ(ZelmErrorNo, 0);
    });
}

// -dro_parentid "dro" gives the pipe channel but no entry. An unknown option stays, while
// -dro_noheader is removed. Among the channel options the last one decides, and -dro_nochan after
// -dro_debug gives CHAN_NONE. -dro_enable with one value instead of two is left in place together
// with that value, and so is -dro_outfile at the end with no value. -dro_display takes
// "-dro_nochan" as its value, so the channel stays the console.
INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(
        OptionCase{"none", {"prog", "file"}, "prog file", CHAN_CONSOLE, -1},
        OptionCase{"daemon_parent",
                   {"prog", "-dro_parentid", "dro", "-dro_parentname", "vldaemon"},
                   "prog",
                   CHAN_PIPE,
                   -1},
        OptionCase{"unknown_option_stays",
                   {"prog", "-dro_unknown", "-dro_noheader", "x"},
                   "prog -dro_unknown x",
                   CHAN_CONSOLE,
                   -1},
        OptionCase{"last_channel_option_wins",
                   {"prog", "-dro_nochan", "-dro_sockfd", "9", "-dro_debug"},
                   "prog",
                   CHAN_CONSOLE,
                   -1},
        OptionCase{
            "nochan_after_debug", {"prog", "-dro_debug", "-dro_nochan"}, "prog", CHAN_NONE, -1},
        OptionCase{"enable_missing_second_value",
                   {"prog", "-dro_asciionly", "-dro_enable", "server"},
                   "prog -dro_enable server",
                   CHAN_CONSOLE,
                   -1},
        OptionCase{"value_missing_at_end",
                   {"prog", "a", "-dro_outfile"},
                   "prog a -dro_outfile",
                   CHAN_CONSOLE,
                   -1},
        OptionCase{"value_taken_as_it_stands",
                   {"prog", "-dro_display", "-dro_nochan", "b"},
                   "prog b",
                   CHAN_CONSOLE,
                   -1}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// A real parent address makes entry 0 ACTIVE with both streams IDLE. Its address and program come
// from the two options, and the raw option strings remain readable through ZELM_ARG_STRING.
TEST(Init, parent_entry_holds_address_and_program) {
    EXPECT_IN_CHILD({
        quiet_channel();
        CommandLine cl(
            {"prog", "-dro_parentid", "77@hostA", "-dro_parentname", "caller", "in.txt"});
        int handle = -2;
        CHILD_EQ(zelm_init(&cl.argc, cl.argv(), &handle), 1);
        CHILD_EQ(cl.rest(), std::string("prog in.txt"));
        CHILD_EQ(ZelmChanType, CHAN_PIPE);
        CHILD_EQ(handle, 0);
        const ZelmEntry& e = ZelmMessage[0];
        CHILD_EQ(e.entryState, ENTRY_ACTIVE);
        CHILD_STREQ(e.address, "77@hostA");
        CHILD_STREQ(e.program, "caller");
        CHILD_EQ(e.sendState, STREAM_IDLE);
        CHILD_EQ(e.recvState, STREAM_IDLE);
        CHILD_EQ(e.lastCategory, 0);
        // The source of everything we send: decimal pid and the host name.
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        CHILD_STREQ(e.fromAddress, (std::to_string(getpid()) + "@" + host).c_str());
        CHILD_STREQ(ZELM_ARG_STRING(ZELM_ARG_PARENTID), "77@hostA");
        CHILD_STREQ(ZELM_ARG_STRING(ZELM_ARG_PARENTNAME), "caller");
    });
}

// The second call hands back handle 0 from the first call and takes nothing out of its own argv,
// which stays at 4 words. The channel and entry 0's address keep the values from the first call.
TEST(Init, second_call_returns_first_handle_and_changes_nothing) {
    EXPECT_IN_CHILD({
        quiet_channel();
        CommandLine first({"prog", "-dro_parentid", "5@h"});
        int handle = -2;
        CHILD_EQ(zelm_init(&first.argc, first.argv(), &handle), 1);
        CHILD_EQ(handle, 0);
        CommandLine second({"prog", "-dro_nochan", "-dro_parentid", "6@h"});
        int again = -2;
        CHILD_EQ(zelm_init(&second.argc, second.argv(), &again), 1);
        CHILD_EQ(again, 0);
        CHILD_EQ(second.argc, 4); // nothing taken out
        CHILD_EQ(ZelmChanType, CHAN_PIPE);
        CHILD_STREQ(ZelmMessage[0].address, "5@h");
    });
}

struct ChannelsCase {
    const char* value;
    int size;
};

class Channels : public ::testing::TestWithParam<ChannelsCase> {};

// The -dro_channels value is clamped: 10 becomes 40 and 1000 becomes 256, while 50 and 256 are
// kept. The loop marks each slot ACTIVE because the allocator does not, so one more request then
// fails with -1 and ZELM_E_TABLE_FULL.
TEST_P(Channels, option_sets_table_size_within_bounds) {
    const ChannelsCase& c = GetParam();
    EXPECT_IN_CHILD({
        quiet_channel();
        CommandLine cl({"prog", "-dro_channels", c.value});
        int handle;
        CHILD_EQ(zelm_init(&cl.argc, cl.argv(), &handle), 1);
        CHILD_EQ(zelm_num_chan(-1), c.size);
        CHILD_EQ(cl.argc, 1);
        // Exactly `size` handles can be taken.
        for (int i = 0; i < c.size; ++i) {
            int h;
            CHILD_EQ(zelmP_get_new_zelmHandle(&h), 1);
            CHILD_EQ(h, i);
            ZelmMessage[h].entryState = ENTRY_ACTIVE;
        }
        int h = 0;
        CHILD_EQ(zelmP_get_new_zelmHandle(&h), 0);
        CHILD_EQ(h, -1);
        CHILD_EQ(ZelmErrorNo, ZELM_E_TABLE_FULL);
    });
}

INSTANTIATE_TEST_SUITE_P(Bounds, Channels,
                         ::testing::Values(ChannelsCase{"10", 40}, ChannelsCase{"50", 50},
                                           ChannelsCase{"1000", 256}, ChannelsCase{"256", 256}),
                         [](const ::testing::TestParamInfo<ChannelsCase>& info) {
                             return std::string("n") + info.param.value;
                         });

// The first -dro_sleep value, 0, is the one that decides the delay, yet ZELM_ARG_STRING reports
// "3", the value from the second pair. Both pairs are removed, which leaves "prog x".
TEST(Init, only_the_first_sleep_option_counts_and_both_are_removed) {
    EXPECT_IN_CHILD({
        quiet_channel();
        CommandLine cl({"prog", "-dro_sleep", "0", "x", "-dro_sleep", "3"});
        int handle;
        CHILD_EQ(zelm_init(&cl.argc, cl.argv(), &handle), 1); // would sleep 3 s if it counted
        CHILD_EQ(cl.rest(), std::string("prog x"));
        CHILD_STREQ(ZELM_ARG_STRING(ZELM_ARG_SLEEP), "3");
    });
}

// -dro_noheader and -dro_stderr set their flag values to 1, and -dro_asciionly switches ascii-only
// on. It reads 0 before zelm_init.
TEST(Init, flags_and_asciionly) {
    EXPECT_IN_CHILD({
        CHILD_EQ(zelm_if_asciionly(), 0);
        CommandLine cl({"prog", "-dro_noheader", "-dro_stderr", "-dro_asciionly"});
        int handle;
        CHILD_EQ(zelm_init(&cl.argc, cl.argv(), &handle), 1);
        CHILD_EQ(ZelmArgs[ZELM_ARG_NOHEADER].value, 1);
        CHILD_EQ(ZelmArgs[ZELM_ARG_STDERR].value, 1);
        CHILD_EQ(zelm_if_asciionly(), 1);
        CHILD_EQ(zelm_chan_type(), CHAN_CONSOLE);
        CHILD_EQ(zelm_get_chan_mode(), 0);
    });
    // This is a second child because zelm_init counts only once per process. It shows that
    // -dro_debug alone also turns ascii-only on.
    EXPECT_IN_CHILD({
        quiet_channel();
        CommandLine cl({"prog", "-dro_debug"});
        int handle;
        CHILD_EQ(zelm_init(&cl.argc, cl.argv(), &handle), 1);
        CHILD_EQ(zelm_if_asciionly(), 1);
    });
}

// With argc 0 and a null argv, initialisation still succeeds; it makes no parent entry, so the
// handle is -1.
TEST(Init, works_without_arguments) {
    EXPECT_IN_CHILD({
        int argc = 0;
        int handle = -2;
        CHILD_EQ(zelm_init(&argc, nullptr, &handle), 1);
        CHILD_EQ(handle, -1);
        CHILD_EQ(argc, 0);
    });
}

// socketpair supplies a real open descriptor, and its number is passed as a decimal string. That
// yields CHAN_SOCKET, and the raw string is kept as the option value.
TEST(Init, sockfd_option_sets_socket_channel) {
    EXPECT_IN_CHILD({
        int pair[2];
        CHILD_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::string fd = std::to_string(pair[1]);
        CommandLine cl({"prog", "-dro_parentid", "dro", "-dro_sockfd", fd});
        int handle;
        CHILD_EQ(zelm_init(&cl.argc, cl.argv(), &handle), 1);
        CHILD_EQ(ZelmChanType, CHAN_SOCKET);
        CHILD_STREQ(ZELM_ARG_STRING(ZELM_ARG_SOCKFD), fd.c_str());
    });
}

} // namespace
