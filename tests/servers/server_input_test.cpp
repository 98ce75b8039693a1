// The reference servers against the harness, which plays the program that
// started them: for each server a table of commands, good and malformed,
// with the answer each must get (DONE or ERROR, and the text where it
// matters); then the server must still answer a status question and end
// with status 0 on KILL. File names from peers must stay inside the
// server's directory, and the help server's browser gets the URL as one
// argument, without a shell.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/peer_harness.h"

using zelm::test::PeerHarness;
namespace fs = std::filesystem;

namespace {

// One row of a table for run_cases: the category and body are sent as a request, and the reply's
// category must equal answer. A null text leaves the reply body unchecked, while "" requires it to
// be empty, as after CLEAR.
struct Case {
    std::string category; // CMD, or DATA for requests answered as commands
    std::string body;
    std::string answer;         // DONE or ERROR
    const char* text = nullptr; // the answer's text, when it matters
};

// A fresh directory from mkdtemp for one test, removed with everything in it when the object goes
// out of scope. Tests create several of these side by side under /tmp.
class Scratch {
  public:
    Scratch() {
        char templ[] = "/tmp/server_input_XXXXXX";
        // mkdtemp fills in the XXXXXX of templ in place; path_ copies the result before templ goes
        // out of scope.
        path_ = mkdtemp(templ);
    }
    ~Scratch() {
        // The error_code overload keeps remove_all from throwing inside the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A file that cannot be opened extracts nothing, so a missing file and an empty one both come back
// as "".
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file `name` in `dir` once a writer has closed it (inotify), or what
// it holds when the time runs out: a process the server started in the
// background writes it after the server's answer.
std::string read_when_written(const std::string& dir, const std::string& name,
                              int timeout_ms = 10000) {
    std::string path = dir + "/" + name;
    // Without inotify there is nothing to wait on, so the file is read once as it stands.
    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return read_file(path);
    ::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Because a missing or empty file reads as "", only content ends the wait. Close-write events
    // for other files in the directory just cause another check. The file is checked before each
    // poll, so a write that happened before the watch existed is not missed.
    while (read_file(path).empty()) {
        // The remaining time is recomputed on every pass, so the total wait stays within
        // timeout_ms however many unrelated events arrive.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{fd, POLLIN, 0};
        // A timeout, a poll error or a spent deadline stops waiting; the final read below still
        // reports whatever is there.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        // The events are read only to empty the queue so the next poll blocks again; their content
        // is not needed.
        char events[4096];
        (void)!::read(fd, events, sizeof events);
    }
    ::close(fd);
    return read_file(path);
}

// Starts `program` in `dir` (as the daemon would have, in its starter's
// directory).
bool start_in(PeerHarness& peer, const std::string& program, const std::string& dir) {
    char old[4096];
    // The child inherits the working directory at start, so the whole process moves into dir
    // briefly and moves back afterwards.
    if (!getcwd(old, sizeof old) || chdir(dir.c_str()) != 0) return false;
    bool ok = peer.start(std::string(SERVERS_BIN) + "/" + program, {});
    // A failed return to the old directory counts as failure even if the server started, since
    // later paths would be wrong.
    return chdir(old) == 0 && ok;
}

// The answer to a request, past the acknowledgement of a CMD.
std::optional<zelm::test::Packet> answer_to(PeerHarness& peer, const std::string& category,
                                            const std::string& body) {
    // Packets whose category is ACK, and packets addressed to "dro", are read and dropped. The
    // first other packet is returned, and an empty result from next_packet ends the wait and is
    // returned as is.
    if (!peer.send_from_parent(category, body)) return std::nullopt;
    for (;;) {
        auto p = peer.next_packet();
        if (!p || (p->category != "ACK" && p->dest != "dro")) return p;
    }
}

void run_cases(PeerHarness& peer, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Labels every failure with the request that caused it.
        SCOPED_TRACE(c.category + " " + c.body);
        auto p = answer_to(peer, c.category, c.body);
        // A missing answer usually means the server died, so its stderr is shown. The fatal
        // assertion leaves run_cases and skips the remaining cases.
        ASSERT_TRUE(p) << peer.stderr_text();
        // The body goes into the failure message because an ERROR body says why.
        EXPECT_EQ(p->category, c.answer) << p->body;
        if (c.text) {
            EXPECT_EQ(p->body, c.text);
        }
    }
}

// Still answering, and a clean end on KILL.
void alive_then_killed(PeerHarness& peer) {
    // A server that mishandled an earlier case may still be running but confused, so it must give
    // the IDLE status and then exit with 0 on KILL.
    auto p = answer_to(peer, "STATUS?", "");
    ASSERT_TRUE(p) << peer.stderr_text();
    EXPECT_EQ(p->category, "STATUS");
    EXPECT_EQ(p->body, "IDLE");
    ASSERT_TRUE(peer.send_from_parent("KILL"));
    EXPECT_EQ(peer.wait_exit(), 0) << peer.stderr_text();
}

TEST(ServerInput, corvanesess) {
    Scratch dir;
    PeerHarness peer;
    ASSERT_TRUE(start_in(peer, "corvanesess", dir.path()));
    // The cases depend on order: handle 5 must exist before the duplicate, DISPLAY and CLEAR
    // requests, and close succeeds once. Literals are split after each \x0f because a hex escape
    // takes every hex digit that follows, so "\x0fdisk" would swallow the d. Empty trailing fields
    // count as given, but DISPLAY_INFO_DE needs three fields after the handle.
    run_cases(peer, {
                        {"CMD", "SS_NEW_STATUS_HANDLE 5", "DONE"},
                        {"CMD", "SS_NEW_STATUS_HANDLE 5", "ERROR"},
                        {"CMD", "SS_NEW_STATUS_HANDLE abc", "ERROR"},
                        {"CMD", "SS_NEW_STATUS_HANDLE", "ERROR"},
                        {"CMD",
                         "DISPLAY_WARNING__DE 5\x0f"
                         "disk\x0f\x0f",
                         "DONE"},
                        {"CMD",
                         "DISPLAY_INFO_DE 5\x0f"
                         "a\x0f"
                         "b\x0f"
                         "c",
                         "DONE"},
                        {"CMD",
                         "DISPLAY_INFO_DE x\x0f"
                         "a\x0f"
                         "b\x0f"
                         "c",
                         "ERROR"},
                        {"CMD",
                         "DISPLAY_INFO_DE 5\x0f"
                         "a",
                         "ERROR"},
                        {"CMD", "DISPLAY_INFO_DE 5", "ERROR"},
                        {"CMD", "DISPLAY_PROGRESS_DE 99\x0f\x0f\x0f", "ERROR"},
                        {"CMD", "SS_HISTORY 5", "DONE", "WARNING  disk\nINFO     a | b | c\n"},
                        {"CMD", "SS_SHOW_SESSION 99", "ERROR"},
                        {"CMD", "CLEAR 5", "DONE"},
                        {"CMD", "SS_HISTORY 5", "DONE", ""},
                        {"CMD", "MAP_WIN now", "ERROR"},
                        {"CMD", "MAP_TO_FRONT_ON", "DONE"},
                        {"CMD", "SYNC", "DONE"},
                        {"CMD", "SYNC now", "ERROR"},
                        {"CMD", "SS_CLOSE_SESSION 5", "DONE"},
                        {"CMD", "SS_CLOSE_SESSION 5", "ERROR"},
                        {"CMD", "", "ERROR"},
                        {"CMD", "DISPLAY", "ERROR"},
                    });
    // The warning shown on handle 5 must also reach stderr, prefixed by the handle in brackets.
    EXPECT_TRUE(peer.wait_stderr("[5] WARNING  disk"));
    alive_then_killed(peer);
}

TEST(ServerInput, vlnwa_writes_only_into_its_directory) {
    Scratch start, moved, outside;
    PeerHarness peer;
    ASSERT_TRUE(start_in(peer, "vlnwa", start.path()));
    // NWA_CHDIR goes as DATA, which gets no answer, so it is only sent and no reply is awaited.
    ASSERT_TRUE(peer.send_from_parent("DATA", "NWA_CHDIR " + moved.path()));
    // A dangling link in the new directory whose target lies in outside; writing through it would
    // create the file there.
    fs::create_symlink(outside.file("target.s1p"), moved.file("link.s1p"));
    // All scratch directories are siblings under /tmp. With outside at /tmp/server_input_def this
    // gives "../server_input_def/x.s1p", which climbs out of moved into outside.
    std::string escape = "../" + fs::path(outside.path()).filename().string() + "/x.s1p";
    run_cases(peer, {
                        {"CMD", "NWA_S1P a.s1p", "DONE", "a.s1p"},
                        {"CMD", "NWA_S2P b.s2p", "DONE", "b.s2p"},
                        {"CMD", "NWA_S1P " + escape, "ERROR"},
                        {"CMD", "NWA_S1P " + outside.file("y.s1p"), "ERROR"},
                        {"CMD", "NWA_S2P .hidden.s2p", "ERROR"},
                        {"CMD", "NWA_S2P", "ERROR"},
                        {"CMD", "NWA_S1P link.s1p", "ERROR"},
                        {"CMD", "NWA_S1P bad\x01name", "ERROR"},
                        {"CMD", "TITLE", "DONE", "vlnwa simulated network analyzer 1.0"},
                        {"CMD", "TITLE please", "ERROR"},
                        {"CMD", "NWA_S3P c.s3p", "ERROR"},
                        {"CMD", "NWA_CHDIR /nonexistent/dir", "ERROR"},
                    });
    EXPECT_TRUE(fs::exists(moved.file("a.s1p")));
    EXPECT_TRUE(fs::exists(moved.file("b.s2p")));
    // Files go to the directory named by NWA_CHDIR, not the one the server started in.
    EXPECT_FALSE(fs::exists(start.file("a.s1p")));
    // An empty outside shows that the relative escape, the absolute path and the symlink all wrote
    // nothing there.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    alive_then_killed(peer);
}

// NWA_CHDIR as DATA gets no answer: after a directory it could not move to,
// the server writes no file, neither there nor in the old directory, and
// the requests' answers say why, until a directory works.
TEST(ServerInput, vlnwa_writes_nothing_after_a_refused_directory) {
    Scratch start, moved;
    PeerHarness peer;
    ASSERT_TRUE(start_in(peer, "vlnwa", start.path()));
    ASSERT_TRUE(peer.send_from_parent("DATA", "NWA_CHDIR " + moved.file("missing")));
    // The exact answer text: the file name, the refused directory and the system's message for a
    // missing path.
    std::string refused = "a.s1p not written: cannot change directory to " + moved.file("missing") +
                          ": No such file or directory";
    // refused outlives this call, so the pointer from c_str stays valid while the cases run.
    run_cases(peer, {
                        {"CMD", "NWA_S1P a.s1p", "ERROR", refused.c_str()},
                        {"CMD", "TITLE", "DONE"},
                    });
    EXPECT_FALSE(fs::exists(start.file("a.s1p")));
    // A directory that exists ends the refusal; the next write lands there and still not in the
    // start directory.
    ASSERT_TRUE(peer.send_from_parent("DATA", "NWA_CHDIR " + moved.path()));
    run_cases(peer, {{"CMD", "NWA_S1P a.s1p", "DONE", "a.s1p"}});
    EXPECT_TRUE(fs::exists(moved.file("a.s1p")));
    EXPECT_FALSE(fs::exists(start.file("a.s1p")));
    alive_then_killed(peer);
}

TEST(ServerInput, corvanedds_windows_and_merged_datasets) {
    Scratch dir;
    std::ofstream(dir.file("a.txt")) << "a\n";
    std::ofstream(dir.file("b.txt")) << "b\n";
    fs::create_directory(dir.file("sub"));
    ::unsetenv("USE_DATASET_SERVER");
    // Cleared before starting so the child cannot inherit a value left over in this process.
    PeerHarness peer;
    ASSERT_TRUE(start_in(peer, "corvanedds", dir.path()));
    // std::string with an explicit length keeps the trailing NULs, which a plain literal would cut
    // off. "new_win\0" is 8 characters and "close_win\0\0" is 11, so the server must accept them.
    // Windows are numbered win1, win2, and open_file goes to the newest one, which close_win also
    // removes. Paths leaving the directory, missing files and directories are refused.
    run_cases(peer, {
                        {"CMD", "close_win", "ERROR"},
                        {"CMD", std::string("new_win\0", 8), "DONE", "win1"},
                        {"CMD", "open_file a.txt", "DONE", "win1"},
                        {"CMD", "new_win", "DONE", "win2"},
                        {"CMD", "open_file b.txt", "DONE", "win2"},
                        {"CMD", "list", "DONE", "win1: a.txt\nwin2: b.txt\n"},
                        {"CMD", std::string("close_win\0\0", 11), "DONE"},
                        {"CMD", "list", "DONE", "win1: a.txt\n"},
                        {"CMD", "open_file missing.txt", "ERROR"},
                        {"CMD", "open_file ../a.txt", "ERROR"},
                        {"CMD", "open_file /etc/passwd", "ERROR"},
                        {"CMD", "open_file sub", "ERROR"},
                        {"CMD", "open_file", "ERROR"},
                        {"CMD", "new_win now", "ERROR"},
                        {"CMD", "dataset_open a.txt", "DONE"},
                        {"CMD", "dataset_close b.txt", "ERROR"},
                        {"CMD", "list", "DONE", "win1: a.txt\ndataset: a.txt\n"},
                        {"CMD", "dataset_close a.txt", "DONE"},
                        {"CMD", "frobnicate", "ERROR"},
                    });
    alive_then_killed(peer);
}

TEST(ServerInput, corvanedss_serves_datasets_only) {
    Scratch dir;
    std::ofstream(dir.file("d.csv")) << "1\n";
    ::setenv("USE_DATASET_SERVER", "yes", 1);
    PeerHarness peer;
    bool started = start_in(peer, "corvanedss", dir.path());
    ::unsetenv("USE_DATASET_SERVER");
    ASSERT_TRUE(started);
    run_cases(peer, {
                        {"CMD", "dataset_open d.csv", "DONE"},
                        {"CMD", "dataset_open ../d.csv", "ERROR"},
                        {"CMD", "new_win", "ERROR", "windows are served by corvanedds"},
                        {"CMD", "list", "DONE", "dataset: d.csv\n"},
                    });
    alive_then_killed(peer);
}

TEST(ServerInput, corvanehelp_books_topics_and_urls) {
    Scratch dir;
    std::string browser = dir.file("browser.sh");
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << dir.file("opened")
                           << "'\n";
    // owner_all gives execute permission so the server can run the script.
    fs::permissions(browser, fs::perms::owner_all);
    ::setenv("CORVANEHELP_BROWSER", browser.c_str(), 1);
    ::setenv("CORVANEHELP_README", DOCS_README, 1);
    PeerHarness peer;
    bool started = start_in(peer, "corvanehelp", dir.path());
    ::unsetenv("CORVANEHELP_BROWSER");
    ::unsetenv("CORVANEHELP_README");
    ASSERT_TRUE(started);
    // The URL holds $(), ${IFS}, ;, & and quotes. If a shell saw it, touch would create x in the
    // working directory, which is checked below.
    const std::string url = "https://example.org/?q=$(id);touch${IFS}x&r='1'";
    // DATA requests are book!topic!number with NULL for no topic. An empty book, as in "!!", is
    // reported as a missing book. OPEN_URL refuses text that looks like an option, a javascript:
    // scheme and embedded spaces.
    run_cases(peer,
              {
                  {"DATA", "README!NULL!1", "DONE"},
                  {"DATA", "README!The demo session!2", "DONE"},
                  {"DATA", "Nobook!NULL!1", "ERROR", "Requested book is not available"},
                  {"DATA", "README!No such topic!2", "ERROR", "Requested topic is not available"},
                  {"DATA", "README!The demo session!7", "ERROR"},
                  {"DATA", "garbage", "ERROR"},
                  {"DATA", "!!", "ERROR", "Requested book is not available"},
                  {"CMD", "TITLE", "DONE", "corvanehelp 1.0"},
                  {"CMD", "OPEN_URL " + url, "DONE"},
                  {"CMD", "OPEN_URL -x", "ERROR"},
                  {"CMD", "OPEN_URL javascript:alert(1)", "ERROR"},
                  {"CMD", "OPEN_URL https://a b", "ERROR"},
                  {"CMD",
                   "WEBLINKED_ERROR OKT\x0fV910B\x0f"
                   "E17",
                   "DONE"},
                  {"CMD", "WEBLINKED_ERROR E17", "ERROR"},
                  {"CMD", "HELP", "ERROR"},
              });
    EXPECT_TRUE(peer.wait_stderr("== README: The demo session =="));
    // The browser ran (its middle process is waited for), with one argument.
    EXPECT_EQ(read_when_written(dir.path(), "opened"), "1|" + url);
    EXPECT_FALSE(fs::exists(dir.file("x")));
    alive_then_killed(peer);
}

TEST(ServerInput, launched_programs) {
    Scratch dir;
    PeerHarness tool;
    // Each server gets its own harness, started and killed one after the other in the same
    // directory.
    ASSERT_TRUE(start_in(tool, "velmordftool", dir.path()));
    run_cases(tool, {
                        {"CMD", "TITLE", "DONE", "velmordftool 1.0"},
                        {"CMD", "STATUS", "DONE", "ready"},
                        {"CMD", "STATUS now", "ERROR"},
                        {"CMD", "", "ERROR"},
                    });
    alive_then_killed(tool);

    PeerHarness io;
    ASSERT_TRUE(start_in(io, "corvaneinstrio", dir.path()));
    // FREQ accepts exponent notation and reports whole hertz: 2.5e9 is read back as 2500000000.
    // Overflowing, NaN and trailing-garbage values are refused. *RST brings OUTP back to OFF and
    // POW back to -10.
    run_cases(io, {
                      {"CMD", "*IDN?", "DONE", "ZELM,SIMSOURCE,0,1.0"},
                      {"CMD", "FREQ?", "DONE", "1000000000"},
                      {"CMD", "FREQ 2.5e9", "DONE"},
                      {"CMD", "FREQ?", "DONE", "2500000000"},
                      {"CMD", "FREQ abc", "ERROR"},
                      {"CMD", "FREQ 1e99", "ERROR"},
                      {"CMD", "FREQ nan", "ERROR"},
                      {"CMD", "FREQ 5x", "ERROR"},
                      {"CMD", "FREQ", "ERROR"},
                      {"CMD", "POW -130", "ERROR"},
                      {"CMD", "POW 3", "DONE"},
                      {"CMD", "POW? 1", "ERROR"},
                      {"CMD", "OUTP MAYBE", "ERROR"},
                      {"CMD", "OUTP ON", "DONE"},
                      {"CMD", "OUTP?", "DONE", "ON"},
                      {"CMD", "*RST", "DONE"},
                      {"CMD", "OUTP?", "DONE", "OFF"},
                      {"CMD", "POW?", "DONE", "-10"},
                      {"CMD", "SHUTDOWN", "ERROR"},
                  });
    alive_then_killed(io);
}

} // namespace
