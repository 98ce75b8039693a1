// zelmctl against a real vldaemon on a free port, with the example programs
// as the processes it lists, starts, commands and watches: each command's
// output and exit status, its errors, and the monitor with its filters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tool_harness.h"

namespace zelm::tools_test {
namespace {

Result zelmctl(const Daemon& d, std::vector<std::string> args, bool as_nobody = false) {
    std::vector<std::string> argv = {ZELMCTL_BIN, "--port", std::to_string(d.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, as_nobody);
}

std::string describe(const Result& r) {
    return "status " + std::to_string(r.status) + "\nout: " + r.out + "\nerr: " + r.err;
}

// Starts demo_server through zelmctl; its address.
std::string start_server(const Daemon& d) {
    Result r = zelmctl(d, {"invoke", "demo_server"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9]+@[^ ]+\n"))) << r.out;
    return r.out.substr(0, r.out.find('\n'));
}

TEST(Zelmctl, lists_starts_commands_and_asks_a_process) {
    Daemon d;
    ASSERT_GT(d.port(), 0) << d.log();
    Result empty = zelmctl(d, {"ps"});
    EXPECT_EQ(empty.status, 0) << describe(empty);
    EXPECT_EQ(empty.out, "PROGRAM  ADDRESS  STATUS  PID\n"); // a pipe: no emphasis

    std::string a = start_server(d);
    std::string pid = a.substr(0, a.find('@'));
    Result ps = zelmctl(d, {"ps"});
    EXPECT_EQ(ps.status, 0) << describe(ps);
    EXPECT_TRUE(
        std::regex_search(ps.out, std::regex("\ndemo_server +" + a + " +IDLE +" + pid + "\n")))
        << ps.out;
    Result json = zelmctl(d, {"ps", "--json"});
    EXPECT_EQ(json.out, "[\n {\"program\": \"demo_server\", \"address\": \"" + a +
                            "\", \"status\": \"IDLE\", \"pid\": " + pid + "}\n]\n");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"cmd", a, "upper quiet words"}, 0, "DONE QUIET WORDS\n"},
        {{"cmd", a, "no such command"}, 1, "ERROR unknown command\n"},
        {{"status", a}, 0, "IDLE\n"},
        {{"send", a, "STATUS", "BUSY"}, 0, ""},
        {{"send", a, "24", "a notice by its code"}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        Result r = zelmctl(d, args);
        EXPECT_EQ(r.status, c.status) << args[0] << " " << describe(r);
        EXPECT_EQ(r.out, c.out) << args[0];
    }
    // zelmctl leaves the daemon after each command: nothing of it is listed.
    Result after = zelmctl(d, {"ps"});
    EXPECT_EQ(after.out.find("zelmctl"), std::string::npos) << after.out;
    EXPECT_TRUE(d.wait_log("detach ")) << d.log();
}

TEST(Zelmctl, errors_name_the_cause_and_set_the_exit_status) {
    Daemon d;
    ASSERT_GT(d.port(), 0) << d.log();
    std::string a = start_server(d);
    Daemon gone; // a port that no longer listens
    int closed_port = gone.port();
    gone.stop();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error; // part of standard error
    } cases[] = {
        {{"kill", a}, 4, "passes KILL only from the process's invoker"},
        {{"cmd", "1@nowhere", "x"}, 4, "no process 1@nowhere"},
        {{"status", "1@nowhere"}, 4, "no process 1@nowhere"},
        {{"wait", "1@nowhere"}, 4, "no process 1@nowhere"},
        {{"send", a, "NOPE"}, 2, "unknown category 'NOPE'"},
        {{"send", a, "0"}, 2, "unknown category '0'"},
        {{"cmd", a}, 2, "missing arguments"},
        {{"status", a, "more"}, 2, "too many arguments"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"ps", "--colour"}, 2, "unknown option '--colour'"},
        {{"--port", std::to_string(closed_port), "ps"}, 3, "cannot ask vldaemon"},
        {{"--port", std::to_string(closed_port), "cmd", a, "x"}, 3, "cannot attach"},
        {{"--token-file", d.dir() + "/missing", "ps"}, 3, "cannot read the token file"},
        {{"invoke", "no_such_program"}, 4, "invoke no_such_program:"},
    };
    for (const auto& c : cases) {
        Result r = zelmctl(d, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << describe(r);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args[0] << " " << describe(r);
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    // The server lives on after the refused kill.
    EXPECT_NE(zelmctl(d, {"ps"}).out.find(a), std::string::npos);
    // Every command has its own help, on standard output, status 0.
    for (const char* command :
         {"ps", "invoke", "send", "cmd", "status", "kill", "wait", "monitor"}) {
        Result r = zelmctl(d, {command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out.rfind(std::string("usage: zelmctl ") + command, 0), 0u) << r.out;
    }
    Result general = run({ZELMCTL_BIN});
    EXPECT_EQ(general.status, 2);
    EXPECT_NE(general.err.find("Commands:"), std::string::npos) << general.err;
}

// --version answers without a daemon, whatever stands around it, and names
// the release the build was made from.
TEST(Zelmctl, version_prints_the_program_and_the_project_version) {
    struct Case {
        std::vector<std::string> argv;
        std::string out;
    } cases[] = {
        {{VLDAEMON_BIN, "--version"}, "vldaemon " PROJECT_VERSION "\n"},
        {{VLDAEMON_BIN, "--no-port", "--version", "--", "no_such_program"},
         "vldaemon " PROJECT_VERSION "\n"},
        {{ZELMCTL_BIN, "--version"}, "zelmctl " PROJECT_VERSION "\n"},
        {{ZELMCTL_BIN, "--port", "1", "ps", "--version"}, "zelmctl " PROJECT_VERSION "\n"},
    };
    for (const auto& c : cases) {
        Result r = run(c.argv);
        EXPECT_EQ(r.status, 0) << c.argv[1] << " " << describe(r);
        EXPECT_EQ(r.out, c.out) << c.argv[1];
        EXPECT_EQ(r.err, "") << c.argv[1];
    }
}

TEST(Zelmctl, wait_returns_when_the_process_ends) {
    Daemon d({"-v"});
    ASSERT_GT(d.port(), 0) << d.log();
    std::string a = start_server(d);
    Running waiter({ZELMCTL_BIN, "--port", std::to_string(d.port()), "wait", a});
    // It waits once its status question is answered: the daemon then counts
    // it among the server's peers.
    ASSERT_TRUE(d.wait_log("route " + a + " -> ")) << d.log();
    ::kill(std::stoi(a), SIGTERM);
    EXPECT_EQ(waiter.wait_exit(), 0) << waiter.output() << d.log();
    EXPECT_EQ(waiter.output(), a + " ended: killed by signal 15 (TERM)\n");
}

// A busy program answers no status question: its end comes instead, and is
// reported as any end, whether the program returns from main or is killed.
TEST(Zelmctl, wait_reports_the_end_of_a_busy_program) {
    enum class End { released_while_waiting, killed_while_waiting, ended_before_the_wait };
    struct Case {
        End end;
        std::string notice;
    } cases[] = {{End::released_while_waiting, "exited with status 0"},
                 {End::killed_while_waiting, "killed by signal 9 (KILL)"},
                 {End::ended_before_the_wait, "exited with status 0"}};
    for (const auto& c : cases) {
        Daemon d({"-v", "--path", std::string(EXAMPLES_DIR) + ":" + BUSY_PROGRAM_DIR});
        ASSERT_GT(d.port(), 0) << d.log();
        std::string fifo = d.dir() + "/release";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Result started = zelmctl(d, {"invoke", "busy_program", fifo});
        ASSERT_EQ(started.status, 0) << describe(started);
        std::string a = started.out.substr(0, started.out.find('\n'));
        auto release = [&] {
            int fd = ::open(fifo.c_str(), O_WRONLY); // the program's end of it is open
            ASSERT_GE(fd, 0);
            ::close(fd);
        };
        if (c.end == End::ended_before_the_wait) {
            release();
            ASSERT_TRUE(d.wait_log("exit " + a)) << d.log();
            Result r = zelmctl(d, {"wait", a});
            EXPECT_EQ(r.status, 0) << describe(r) << d.log();
            EXPECT_EQ(r.out, a + " ended: " + c.notice + "\n") << d.log();
            continue;
        }
        Running waiter({ZELMCTL_BIN, "--port", std::to_string(d.port()), "wait", a});
        ASSERT_TRUE(d.wait_log("-> " + a + " STATUS?")) << d.log();
        if (c.end == End::killed_while_waiting)
            ::kill(std::stoi(a), SIGKILL);
        else
            release();
        EXPECT_EQ(waiter.wait_exit(), 0) << waiter.output() << d.log();
        EXPECT_EQ(waiter.output(), a + " ended: " + c.notice + "\n") << d.log();
    }
}

TEST(Zelmctl, wait_for_a_process_that_never_ran_fails) {
    Daemon d;
    ASSERT_GT(d.port(), 0) << d.log();
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    Result r = zelmctl(d, {"wait", std::string("999999@") + host});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_NE(r.err.find("no process 999999@"), std::string::npos) << describe(r);
}

TEST(Zelmctl, monitor_shows_a_command_and_its_answer_and_filters_them) {
    Daemon d;
    ASSERT_GT(d.port(), 0) << d.log();
    std::string a = start_server(d);
    std::string port = std::to_string(d.port());
    Running all({ZELMCTL_BIN, "--port", port, "monitor"});
    Running cmds({ZELMCTL_BIN, "--port", port, "monitor", "--address", a, "--category", "CMD",
                  "--count", "1"});
    Running dones({ZELMCTL_BIN, "--port", port, "monitor", "--category", "8", "--count", "1"});
    ASSERT_TRUE(d.wait_log("monitor on: ", 3)) << d.log();
    Result r = zelmctl(d, {"cmd", a, "upper seen\x01"});
    ASSERT_EQ(r.status, 0) << describe(r);

    const std::string time = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ";
    const std::string cmd_line = " -> " + a + " CMD upper seen\\\\x01\n";
    const std::string done_line = a + " -> [0-9]+@[^ ]+ DONE SEEN\\\\x01\n";
    EXPECT_EQ(cmds.wait_exit(), 0);
    EXPECT_TRUE(std::regex_match(cmds.output(), std::regex(time + "[0-9]+@[^ ]+" + cmd_line)))
        << cmds.output();
    EXPECT_EQ(dones.wait_exit(), 0);
    EXPECT_TRUE(std::regex_match(dones.output(), std::regex(time + done_line))) << dones.output();
    ASSERT_TRUE(all.wait_output(" DONE SEEN")) << all.output();
    // The unfiltered monitor has all of it, in order.
    std::string client = cmds.output().substr(16, cmds.output().find(' ', 16) - 16);
    const std::string& seen = all.output();
    size_t cmd_at = seen.find(" " + client + " -> " + a + " CMD upper seen\\x01\n");
    size_t ack_at = seen.find(" " + a + " -> " + client + " ACK\n");
    size_t done_at = seen.find(" " + a + " -> " + client + " DONE SEEN\\x01\n");
    EXPECT_NE(cmd_at, std::string::npos) << seen;
    EXPECT_TRUE(cmd_at < ack_at && ack_at < done_at && done_at != std::string::npos) << seen;
    // No monitor's traffic is copied once it monitors: the daemon's EDONE
    // to each "monitor" command is not there.
    EXPECT_EQ(all.output().find("EDONE"), std::string::npos) << all.output();
}

// A process let in by the token alone (another user) gets no copies of
// everybody's traffic.
TEST(Zelmctl, monitor_is_refused_to_another_user_with_the_token) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    std::string token_dir = "/tmp/zelm-token-" + std::to_string(::getpid());
    ::mkdir(token_dir.c_str(), 0700);
    Daemon d({"--token-file", token_dir + "/token"});
    ASSERT_GT(d.port(), 0) << d.log();
    ASSERT_TRUE(d.wait_log("token written")) << d.log();
    // A copy that the other user can read, as an operator would hand it on.
    std::string copy = d.dir() + "/token";
    {
        std::ofstream out(copy);
        out << read_file(token_dir + "/token");
    }
    ::chmod(copy.c_str(), 0644);
    Result cmd = zelmctl(d, {"--token-file", copy, "invoke", "demo_server"}, true);
    EXPECT_EQ(cmd.status, 0) << describe(cmd); // the token lets it attach
    Result r = zelmctl(d, {"--token-file", copy, "monitor"}, true);
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_NE(r.err.find("refused the monitor"), std::string::npos) << r.err;
    EXPECT_TRUE(d.wait_log("refused monitor for ")) << d.log();
    d.stop();
    std::system(("rm -rf " + token_dir).c_str());
}

} // namespace
} // namespace zelm::tools_test
