// The dadodav program against a harness that plays the daemon and the
// programs that talk to it: only its starter may move its directory (and
// hears of a directory it cannot use), a stream with a malformed row still
// yields its groups (the bad one logged with its row), and commands are
// answered DONE or ERROR with a reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/peer_harness.h"
#include "wire/packet.h"

using zelm::test::PeerHarness;

namespace {

class Scratch {
  public:
    Scratch() {
        char templ[] = "/tmp/dadodav_program_XXXXXX";
        path_ = mkdtemp(templ);
    }
    ~Scratch() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    bool has(const std::string& name) const {
        struct stat st;
        return stat((path_ + "/" + name).c_str(), &st) == 0;
    }

  private:
    std::string path_;
};

void expect_packet(PeerHarness& peer, const std::string& category, const std::string& body = {}) {
    auto p = peer.next_packet();
    ASSERT_TRUE(p) << "no " << category << "\n" << peer.stderr_text();
    EXPECT_EQ(p->dest, PeerHarness::kParent);
    EXPECT_EQ(p->category, category);
    EXPECT_EQ(p->body, body);
}

TEST(DadodavProgram, directory_stream_and_commands) {
    Scratch dir, elsewhere;
    PeerHarness peer;
    peer.answer_process_queries("client 5@other IDLE 0");
    ASSERT_TRUE(peer.start(DADODAV, {}));
    auto idle = peer.next_packet();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->category, "STATUS");

    // Only the program that started the server may move it.
    ASSERT_TRUE(peer.send(peer.address(), "5@other", "DATA", "CHDIR " + elsewhere.path()));
    // The stranger is looked up with the daemon first (answered by the
    // harness while it reads); nothing comes back to anyone.
    EXPECT_FALSE(peer.next_packet(300));
    ASSERT_EQ(peer.process_queries().size(), 1u);
    EXPECT_TRUE(peer.wait_stderr("CHDIR refused")) << peer.stderr_text();
    // A directory it cannot use is reported to the starter; CHDIR has no
    // answer of its own.
    ASSERT_TRUE(peer.send_from_parent("DATA", "CHDIR " + dir.path() + "/missing"));
    expect_packet(peer, "DATA",
                  "CHDIR_FAILED " + dir.path() + "/missing: No such file or directory");
    ASSERT_TRUE(peer.send_from_parent("DATA", "CHDIR " + dir.path()));
    EXPECT_TRUE(peer.wait_stderr("writing plots to " + dir.path())) << peer.stderr_text();

    ASSERT_TRUE(peer.send_from_parent("BEGIN", "GRAPHICS_DATA"));
    expect_packet(peer, "ACK");
    std::string records;
    // Within a stream CHDIR comes as a record; refused, it is reported at
    // once, and the plots stay where they were.
    zelm::wire::append_record(records, "CHDIR " + elsewhere.path() + "/missing");
    for (const char* r : {
             "GRAPHICS_IDENTIFY \"b\"",
             "GRAPHICS_MODE \"SWEEP\"",
             "GRAPHICS_MGBEGIN",
             "GRAPHICS_CAPTION \"Quoting\"",
             "GRAPHICS_SWPVAR \"x\" \"\" \"0\" \"TYPE_DOUBLE\" \"FORM_FLOAT\" 0",
             "GRAPHICS_FNAME \"s\" \"\" \"TYPE_CHAR\" \"FORM_CHAR\" 0",
             "GRAPHICS_DATA 1 \"fine\"",
             "GRAPHICS_DATA 2 \"never closed",
             "GRAPHICS_DATA 3 \"skipped\"",
             "GRAPHICS_MGEND",
             "GRAPHICS_MGBEGIN",
             "GRAPHICS_CAPTION \"Next\"",
             "GRAPHICS_SWPVAR \"x\" \"\" \"0\" \"TYPE_INT\" \"FORM_INT\" 0",
             "GRAPHICS_DATA           7",
             "GRAPHICS_MGEND",
         })
        zelm::wire::append_record(records, r);
    ASSERT_TRUE(peer.send_from_parent("DATA", records));
    ASSERT_TRUE(peer.send_from_parent("END"));
    expect_packet(peer, "DATA",
                  "CHDIR_FAILED " + elsewhere.path() + "/missing: No such file or directory");
    expect_packet(peer, "ACK");

    struct Command {
        const char* text;
        const char* answer;
        const char* body;
    } commands[] = {
        {"GRAPHICS_OPEN", "DONE", "Quoting Next"},
        {"GRAPHICS_SAVE ../Quoting", "ERROR", "bad window name"},
        {"GRAPHICS_CLOSE Quoting", "DONE", "Quoting"},
        {"GRAPHICS_OPEN", "DONE", "Next"},
        {"GRAPHICS_ZOOM", "ERROR", "unknown command GRAPHICS_ZOOM"},
    };
    for (const Command& c : commands) {
        ASSERT_TRUE(peer.send_from_parent("CMD", c.text));
        expect_packet(peer, "ACK");
        expect_packet(peer, c.answer, c.body);
    }
    EXPECT_TRUE(peer.wait_stderr("group 1: row 2: column 2: text without its closing quote"))
        << peer.stderr_text();
    for (const char* f : {"Quoting.svg", "Quoting.png", "Quoting.csv", "Next.csv", "index.html"})
        EXPECT_TRUE(dir.has(f)) << f;
    EXPECT_FALSE(elsewhere.has("index.html"));
}

} // namespace
