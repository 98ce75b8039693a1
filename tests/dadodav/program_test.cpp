// The dadodav program against a harness that plays the daemon and the
// programs that talk to it: only its starter may move its directory (and
// hears of a directory it cannot use), a stream with a malformed row still
// yields its groups (the bad one logged with its row), and commands are
// answered DONE or ERROR with a reason. Only the starter may write through
// it at all; a stream past the memory limit and a file that cannot be
// written are told to the starter ahead of the END's acknowledgement.
#include <gtest/gtest.h>

#include <chrono>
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
    // harness while it reads); nothing comes back to anyone: the answer to
    // a question asked after it is the next packet.
    ASSERT_TRUE(peer.send_from_parent("STATUS?"));
    expect_packet(peer, "STATUS", "IDLE");
    ASSERT_EQ(peer.process_queries().size(), 1u);
    EXPECT_TRUE(peer.wait_stderr("CHDIR from 5@other refused")) << peer.stderr_text();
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

// Records of a group whose window is named after `measurement`: a double
// sweep and a text field, with rows of texts of `text_size` bytes.
std::string group_head(const std::string& measurement) {
    std::string records;
    for (const std::string& r : {
             std::string("GRAPHICS_MGBEGIN"),
             std::string("GRAPHICS_SWPVAR \"x\" \"\" \"0\" \"TYPE_DOUBLE\" \"FORM_FLOAT\" 0"),
             "GRAPHICS_MNAME \"" + measurement + "\" \"MEAS_SCALAR\" 1",
             std::string("GRAPHICS_FNAME \"s\" \"\" \"TYPE_CHAR\" \"FORM_CHAR\" 0"),
         })
        zelm::wire::append_record(records, r);
    return records;
}

std::string group_rows(int rows, size_t text_size) {
    std::string records, text(text_size, 't');
    for (int i = 0; i < rows; ++i)
        zelm::wire::append_record(records,
                                  "GRAPHICS_DATA " + std::to_string(i) + " \"" + text + "\"");
    return records;
}

std::string group_end() {
    std::string records;
    zelm::wire::append_record(records, "GRAPHICS_MGEND");
    return records;
}

std::string group_records(const std::string& measurement, int rows, size_t text_size) {
    return group_head(measurement) + group_rows(rows, text_size) + group_end();
}

// A stream of the parent's: BEGIN (acknowledged), the records in packets
// below the packet limit, END.
void parent_stream(PeerHarness& peer, const std::vector<std::string>& packets) {
    ASSERT_TRUE(peer.send_from_parent("BEGIN", "GRAPHICS_DATA"));
    expect_packet(peer, "ACK");
    for (const std::string& p : packets)
        ASSERT_TRUE(peer.send_from_parent("DATA", p));
    ASSERT_TRUE(peer.send_from_parent("END"));
}

void start_in(PeerHarness& peer, const Scratch& dir, const std::vector<std::string>& args = {}) {
    peer.answer_process_queries("client 5@other IDLE 0");
    ASSERT_TRUE(peer.start(DADODAV, args));
    auto idle = peer.next_packet();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->category, "STATUS");
    ASSERT_TRUE(peer.send_from_parent("DATA", "CHDIR " + dir.path()));
    EXPECT_TRUE(peer.wait_stderr("writing plots to " + dir.path())) << peer.stderr_text();
}

// Another program may list the windows and nothing else: its commands are
// answered ERROR, its stream is refused with a NAK and never drawn, and
// the refusals are logged at most once in ten seconds.
TEST(DadodavProgram, only_the_starter_writes) {
    Scratch dir;
    PeerHarness peer;
    start_in(peer, dir);
    parent_stream(peer, {group_records("kept", 1, 4)});
    expect_packet(peer, "ACK");
    auto begun = std::chrono::steady_clock::now();

    auto from_other = [&](const std::string& category, const std::string& body) {
        ASSERT_TRUE(peer.send(peer.address(), "5@other", category, body));
    };
    auto expect_to_other = [&](const std::string& category, const std::string& body) {
        auto p = peer.next_packet();
        ASSERT_TRUE(p) << "no " << category << "\n" << peer.stderr_text();
        EXPECT_EQ(p->dest, "5@other");
        EXPECT_EQ(p->category, category);
        EXPECT_EQ(p->body, body);
    };
    const std::string refused =
        "refused: only the program that started the server may change its windows";
    for (const char* command : {"GRAPHICS_CLOSE", "GRAPHICS_SAVE kept", "GRAPHICS_LOAD kept",
                                "GRAPHICS_CLEAR kept", "UNMAP_WIN kept"}) {
        from_other("CMD", command);
        expect_to_other("ACK", "");
        expect_to_other("ERROR", refused);
    }
    from_other("CMD", "GRAPHICS_OPEN");
    expect_to_other("ACK", "");
    expect_to_other("DONE", "kept");

    from_other("BEGIN", "GRAPHICS_DATA");
    expect_to_other("ACK", "");
    expect_to_other("NAK",
                    "stream refused: only the program that started the server may stream into it");
    from_other("DATA", group_records("intruder", 3, 4));
    from_other("END", "");
    expect_to_other("ACK", "");

    // Nothing of it was kept or drawn, and the starter's window is whole.
    ASSERT_TRUE(peer.send_from_parent("CMD", "GRAPHICS_OPEN"));
    expect_packet(peer, "ACK");
    expect_packet(peer, "DONE", "kept");
    EXPECT_FALSE(dir.has("intruder.csv"));
    EXPECT_FALSE(dir.has(".intruder.csv.part"));
    std::string log = peer.stderr_text();
    EXPECT_NE(log.find("GRAPHICS_CLOSE from 5@other refused"), std::string::npos) << log;
    size_t lines = 0;
    for (size_t at = log.find(" refused: only"); at != std::string::npos;
         at = log.find(" refused: only", at + 1))
        ++lines;
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun)
            .count();
    EXPECT_LE(lines, static_cast<size_t>(1 + seconds / 10)) << log;
}

// Past the memory limit the rest of the stream is read and dropped, and
// the starter hears of it before the END's acknowledgement; the next
// stream is taken again.
TEST(DadodavProgram, a_stream_past_the_memory_limit_is_refused_and_told) {
    Scratch dir;
    PeerHarness peer;
    start_in(peer, dir, {"--memory-limit", "1M"});
    // A group of 2 MiB of texts in packets of 256 KiB, then one that would
    // fit.
    std::vector<std::string> packets = {group_head("big")};
    for (int i = 0; i < 8; ++i)
        packets.push_back(group_rows(4, 64 * 1024));
    packets.push_back(group_end() + group_records("after", 1, 4));
    parent_stream(peer, packets);
    expect_packet(peer, "DATA",
                  "STREAM_REFUSED the data would pass the server's limit of 1048576 bytes (0 held "
                  "in open windows); the rest of the stream is not read");
    expect_packet(peer, "ACK");
    EXPECT_TRUE(peer.wait_stderr("the rest of the stream is not read")) << peer.stderr_text();

    parent_stream(peer, {group_records("small", 2, 4)});
    expect_packet(peer, "ACK");
    ASSERT_TRUE(peer.send_from_parent("CMD", "GRAPHICS_OPEN"));
    expect_packet(peer, "ACK");
    expect_packet(peer, "DONE", "small");
    EXPECT_FALSE(dir.has("after.csv"));
}

// Something other than a file of the server's own at the name it writes
// aside is refused at once: a FIFO there blocked the server, and the
// starter's END with it, for good. The starter hears of it.
TEST(DadodavProgram, a_fifo_in_the_way_fails_the_write_instead_of_blocking) {
    Scratch dir;
    PeerHarness peer;
    start_in(peer, dir);
    ASSERT_EQ(mkfifo((dir.path() + "/.fifo.csv.part").c_str(), 0600), 0);
    parent_stream(peer, {group_records("fifo", 1, 4)});
    expect_packet(peer, "DATA",
                  "WRITE_FAILED " + dir.path() +
                      ": .fifo.csv.part: not a regular file with a single link");
    expect_packet(peer, "ACK");
    EXPECT_FALSE(dir.has("fifo.csv"));
}

} // namespace
