// vldaemon's command line: every bad value is a usage error that names the
// option and what it takes, good values land where they belong, and reading
// the options sets nothing process-wide.
#include "daemon_config.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "channel.h"

namespace zelm::daemon {
namespace {

// Puts "vldaemon" in front so the table's words start at argv[1], as parse_command_line reads them
// in argc/argv form; argc is the vector's size, and no null entry is appended.
ParseOutcome parse(std::vector<const char*> args, DaemonConfig& config) {
    args.insert(args.begin(), "vldaemon");
    return parse_command_line(static_cast<int>(args.size()), args.data(), config);
}

// One row of the table: an option, a value it must refuse, and a piece of text the usage message
// has to contain.
struct BadValue {
    const char* option;
    const char* value;
    const char* expected; // a piece of the message: the bounds or the form
};

// gtest prints each parameter with this, so a failing row shows as e.g. "--port '65536'" rather
// than raw struct bytes.
void PrintTo(const BadValue& bad, std::ostream* out) {
    *out << bad.option << " '" << bad.value << "'";
}

class BadValues : public ::testing::TestWithParam<BadValue> {};

TEST_P(BadValues, are_a_usage_error_naming_the_option_and_its_bounds) {
    const BadValue& bad = GetParam();
    DaemonConfig config;
    ParseOutcome outcome = parse({bad.option, bad.value}, config);
    ASSERT_EQ(outcome.action, ParseOutcome::Action::usage_error) << bad.option << " " << bad.value;
    // rfind from position 0 can only match at index 0, so this checks that the message starts with
    // the option's name.
    EXPECT_EQ(outcome.error.rfind(bad.option, 0), 0u) << outcome.error;
    EXPECT_NE(outcome.error.find(bad.expected), std::string::npos) << outcome.error;
}

// The rows cover non-finite numbers, values past either bound, trailing units ("2s"), empty text,
// a leading space or plus sign, a count with no comma, and malformed addresses and masks;
// "99999999999999999999" overflows a 64-bit integer and must still be reported with the bounds.
INSTANTIATE_TEST_SUITE_P(
    Table, BadValues,
    ::testing::Values(BadValue{"--grace", "nan", "seconds from 0 to 3600"},
                      BadValue{"--grace", "1e300", "seconds from 0 to 3600"},
                      BadValue{"--grace", "inf", "seconds from 0 to 3600"},
                      BadValue{"--grace", "-0.5", "seconds from 0 to 3600"},
                      BadValue{"--grace", "2s", "seconds from 0 to 3600"},
                      BadValue{"--grace", "", "seconds from 0 to 3600"},
                      BadValue{"--handshake-timeout", "nan", "seconds from 0.001 to 86400"},
                      BadValue{"--handshake-timeout", "0", "seconds from 0.001 to 86400"},
                      BadValue{"--cluster-heartbeat", "-inf", "seconds from 0.001 to 86400"},
                      BadValue{"--cluster-dead", "1e9", "seconds from 0.001 to 86400"},
                      BadValue{"--splice-hold", "3600001", "from 0 to 3600000"},
                      BadValue{"--splice-hold", "-1", "from 0 to 3600000"},
                      BadValue{"--high-water", "0", "from 1 to 1099511627776"},
                      BadValue{"--high-water", "99999999999999999999", "from 1 to 1099511627776"},
                      BadValue{"--memory-ceiling", "1e6", "from 1 to 1099511627776"},
                      BadValue{"--ack-hold", "1000001", "from 0 to 1000000"},
                      BadValue{"--file-limit", "0", "from 1 to 1000000"},
                      BadValue{"--file-total", " 5", "from 1 to 1000000"},
                      BadValue{"--port", "65536", "from 0 to 65535"},
                      BadValue{"--port", "+80", "from 0 to 65535"},
                      BadValue{"--port-limits", "0,10", "from 1 to 100000"},
                      BadValue{"--port-limits", "5", "separated by a comma"},
                      BadValue{"--channel", "tcp", "pipe or socket"},
                      BadValue{"--sched", "fifo", "batch or normal"},
                      BadValue{"--child-stderr", "drop", "log or inherit"},
                      BadValue{"--listen", "1.2.3", "IPv4 address"},
                      BadValue{"--allow", "10.0.0.0/33", "a.b.c.d/n"},
                      BadValue{"--host", "a/b", "letters, digits"},
                      BadValue{"--capture", "", "non-empty"}));

// An option that is last with no value gets a message stating the form it takes; an unknown option
// is quoted back. The same config is reused across both parses.
TEST(DaemonConfig, an_option_without_its_value_says_what_it_takes) {
    DaemonConfig config;
    ParseOutcome outcome = parse({"--no-port", "--grace"}, config);
    ASSERT_EQ(outcome.action, ParseOutcome::Action::usage_error);
    EXPECT_EQ(outcome.error, "--grace needs a value (a number of seconds from 0 to 3600)");
    outcome = parse({"--colour"}, config);
    ASSERT_EQ(outcome.action, ParseOutcome::Action::usage_error);
    EXPECT_EQ(outcome.error, "unknown option '--colour'");
}

// Seconds become milliseconds (0.25 → 250 ms, 1.5 → 1500 ms), "4,8" splits into per_peer 4 and
// pending 8, and "socket" sets socket_channel. After "--" nothing is parsed: "prog --grace x"
// lands in config.session as is, although "--grace x" alone would be an error.
TEST(DaemonConfig, good_values_land_where_they_belong) {
    DaemonConfig config;
    ParseOutcome outcome = parse({"--grace",
                                  "0.25",
                                  "--handshake-timeout",
                                  "1.5",
                                  "--port",
                                  "0",
                                  "--splice-hold",
                                  "1000",
                                  "--high-water",
                                  "65536",
                                  "--port-limits",
                                  "4,8",
                                  "--channel",
                                  "socket",
                                  "--listen",
                                  "0.0.0.0",
                                  "--ack-hold",
                                  "0",
                                  "-v",
                                  "--",
                                  "prog",
                                  "--grace",
                                  "x"},
                                 config);
    ASSERT_EQ(outcome.action, ParseOutcome::Action::run) << outcome.error;
    EXPECT_EQ(config.router.grace, std::chrono::milliseconds(250));
    EXPECT_EQ(config.port.handshake, std::chrono::milliseconds(1500));
    EXPECT_EQ(config.port_number, 0);
    EXPECT_EQ(config.splice_hold, std::chrono::milliseconds(1000));
    EXPECT_EQ(config.high_water, 65536u);
    EXPECT_EQ(config.port.per_peer, 4u);
    EXPECT_EQ(config.port.pending, 8u);
    EXPECT_TRUE(config.router.socket_channel);
    EXPECT_TRUE(config.listen_given);
    EXPECT_TRUE(config.verbose);
    EXPECT_EQ(config.session, (std::vector<std::string>{"prog", "--grace", "x"}));
    // Reading is all it does: the channels' budget is set by main() later.
    EXPECT_NE(Channel::high_water(), 65536u);
}

// Each name is searched with two leading spaces and one trailing space, so "--path" cannot match
// inside a longer option's name; -h and --version give their own actions rather than run.
TEST(DaemonConfig, help_lists_every_option_once) {
    std::string help = usage_text();
    for (const char* name : {"--path", "--grace", "--splice-hold", "--cluster-dead", "--version"})
        EXPECT_NE(help.find(std::string("  ") + name + " "), std::string::npos) << name;
    EXPECT_NE(help.find("  -v, --verbose"), std::string::npos);
    DaemonConfig config;
    EXPECT_EQ(parse({"-h"}, config).action, ParseOutcome::Action::help);
    EXPECT_EQ(parse({"--version"}, config).action, ParseOutcome::Action::version);
}

// The binary itself: a bad value ends it with status 2 before anything starts.
TEST(DaemonConfig, vldaemon_exits_2_on_a_bad_value_before_starting_its_program) {
    // The child sends its stderr to /dev/null to keep the usage message out of the test output;
    // _exit(99) runs only when execl fails, so that case cannot pass as the expected 2.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execl(VLDAEMON_BIN, "vldaemon", "--no-port", "--grace", "nan", "--", "/bin/false",
                nullptr);
        ::_exit(99);
    }
    // WIFEXITED must hold, so a daemon killed by a signal fails here instead of being read as an
    // exit status.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

} // namespace
} // namespace zelm::daemon
