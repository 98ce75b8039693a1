// Programs outside the family: DATA in on standard input, output back as
// DATA lines (INVOKER), with standard error (INVOKERE) or discarded
// (INVOKERN), KILL as SIGTERM, and the exit notice.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "daemon_harness.h"

namespace zelm::daemon_test {
namespace {

// Starts a program outside the family and returns its address from ACCEPT.
std::string start_foreign(Daemon& d, Link& a, const char* category, const std::string& rest) {
    a.send_packet("dro", category, d.work_dir() + " " + rest);
    auto answer = a.read_packet();
    EXPECT_TRUE(answer) << d.log();
    if (!answer) return {};
    std::string body = answer->substr(answer->find(" ACCEPT ") + 8);
    body = body.substr(0, body.find('\0'));
    EXPECT_EQ(*answer, packet(a.address, "dro", "ACCEPT", body));
    return body;
}

TEST(DaemonForeign, data_goes_to_stdin_and_output_lines_come_back_as_data) {
    Daemon d;
    Link& a = d.session();
    std::string cat = start_foreign(d, a, "INVOKER", "cat");
    ASSERT_FALSE(cat.empty());
    a.send(packet(cat, a.address, "DATA", "first line"));
    EXPECT_EQ(a.read_packet(), packet(a.address, cat, "DATA", "first line"));
    a.send(packet(cat, a.address, "DATA", "two\nlines\n"));
    EXPECT_EQ(a.read_packet(), packet(a.address, cat, "DATA", "two"));
    EXPECT_EQ(a.read_packet(), packet(a.address, cat, "DATA", "lines"));
    a.send(packet(cat, a.address, "CMD", "not understood"));
    EXPECT_EQ(a.read_packet(), packet(a.address, cat, "NAK", "not a family program"));
    a.send(packet(cat, a.address, "KILL"));
    EXPECT_EQ(a.read_packet(), packet(a.address, cat, "SRVR_ERR", "killed by signal 15 (TERM)"));
}

TEST(DaemonForeign, invoker_e_returns_standard_error_too) {
    Daemon d;
    Link& a = d.session();
    std::string sh =
        start_foreign(d, a, "INVOKERE", "sh -c \"echo out; echo err >&2; printf tail\"");
    ASSERT_FALSE(sh.empty());
    EXPECT_EQ(a.read_packet(), packet(a.address, sh, "DATA", "out"));
    EXPECT_EQ(a.read_packet(), packet(a.address, sh, "DATA", "err"));
    EXPECT_EQ(a.read_packet(), packet(a.address, sh, "DATA", "tail"));
    EXPECT_EQ(a.read_packet(), packet(a.address, sh, "SRVR_ERR", "exited with status 0"));
}

TEST(DaemonForeign, invoker_n_discards_the_output) {
    Daemon d;
    Link& a = d.session();
    std::string sh = start_foreign(d, a, "INVOKERN", "sh -c \"echo hidden; exit 3\"");
    ASSERT_FALSE(sh.empty());
    EXPECT_EQ(a.read_packet(), packet(a.address, sh, "SRVR_ERR", "exited with status 3"));
}

TEST(DaemonForeign, arguments_reach_the_program_as_words_without_a_shell) {
    Daemon d;
    Link& a = d.session();
    // With a shell, ";" and "$(...)" would run; here they are plain words.
    // The inner shell only expands its parameters, which never re-evaluates them.
    std::string sh = start_foreign(d, a, "INVOKER", "sh -c \"echo $0 $1\" \"a;b\" \"$(id)\"");
    ASSERT_FALSE(sh.empty());
    EXPECT_EQ(a.read_packet(), packet(a.address, sh, "DATA", "a;b $(id)"));
}

// The daemon runs as a batch thread unless told otherwise; whatever it
// starts runs with the normal policy either way.
TEST(DaemonForeign, started_programs_get_the_normal_scheduling_policy) {
    struct Case {
        std::vector<std::string> options;
        const char* daemon_policy;
    };
    for (const Case& c : {Case{{}, "SCHED_BATCH"}, Case{{"--sched", "normal"}, "SCHED_OTHER"}}) {
        SCOPED_TRACE(c.daemon_policy);
        Daemon d(c.options);
        Link& a = d.session();
        std::string sh = start_foreign(d, a, "INVOKER",
                                       "sh -c \"chrt -p $$ | head -n1; chrt -p $PPID | head -n1\"");
        ASSERT_FALSE(sh.empty());
        auto own = a.read_packet();
        auto daemon = a.read_packet();
        ASSERT_TRUE(own && daemon) << d.log();
        EXPECT_NE(own->find("policy: SCHED_OTHER"), std::string::npos) << *own;
        EXPECT_NE(daemon->find(std::string("policy: ") + c.daemon_policy), std::string::npos)
            << *daemon;
    }
}

// A sender paused on a program outside the family whose standard input then
// closes (the write fails and the queue is dropped) is read again.
TEST(DaemonForeign, sender_paused_on_a_closed_input_is_resumed) {
    Daemon d({"-v", "--high-water", "65536"});
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    std::string gate = d.work_dir() + "/gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // It reads nothing until the gate opens, then closes its input.
    std::string sh = start_foreign(
        d, a, "INVOKER", "sh -c \"read x < gate; exec 0<&-; echo closed; exec sleep 1000\"");
    ASSERT_FALSE(sh.empty());
    std::string line = packet(sh, a.address, "DATA", std::string(64 * 1024, 'l'));
    std::string probe = packet(b->address, a.address, "CMD", "after the pause");
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i) // far more than the pipe and the mark
            a.send(line);
        a.send(probe);
    });
    struct Detach {
        std::thread& t;
        ~Detach() {
            if (t.joinable()) t.detach();
        }
    } detach{writer};
    ASSERT_TRUE(d.wait_log("pausing " + a.address)) << d.log();
    {
        std::ofstream open_gate(gate); // meets the reader that waits
        open_gate << "go" << std::endl;
    }
    EXPECT_EQ(b->read_packet(), probe) << d.log();
    writer.join();
}

} // namespace
} // namespace zelm::daemon_test
