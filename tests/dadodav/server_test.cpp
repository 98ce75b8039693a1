// The server's window commands and files, in a scratch directory: what
// each command answers, that every file stays inside the directory (names
// with "/" or a leading "." and planted links are refused), that nothing
// but a file of the server's own at the name it writes aside is used, that
// a saved window loads back, and that what the windows hold stays within
// the memory limit in bytes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "csv.h"
#include "log_limit.h"
#include "output_dir.h"
#include "server.h"

using namespace dadodav;

namespace {

class Scratch {
  public:
    Scratch() {
        char templ[] = "/tmp/dadodav_test_XXXXXX";
        path_ = mkdtemp(templ);
    }
    ~Scratch() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool exists(const std::string& name) const {
        struct stat st;
        return lstat(file(name).c_str(), &st) == 0;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    std::string path_;
};

void stream_one_group(Server& s, const char* caption, const char* meas) {
    s.stream_begin();
    s.stream_record("GRAPHICS_IDENTIFY \"b\"");
    s.stream_record("GRAPHICS_MGBEGIN");
    s.stream_record(std::string("GRAPHICS_CAPTION \"") + caption + "\"");
    s.stream_record("GRAPHICS_SWPVAR \"x\" \"\" \"0\" \"TYPE_DOUBLE\" \"FORM_FLOAT\" 0");
    s.stream_record(std::string("GRAPHICS_MNAME \"") + meas + "\" \"MEAS_SCALAR\" 1");
    s.stream_record("GRAPHICS_FNAME \"y\" \"V\" \"TYPE_DOUBLE\" \"FORM_FLOAT\" 0");
    s.stream_record("GRAPHICS_DATA 1 2");
    s.stream_record("GRAPHICS_DATA 2 4");
    s.stream_record("GRAPHICS_MGEND");
    s.stream_end("");
}

TEST(Server, windows_answer_the_commands) {
    Scratch dir;
    std::vector<std::string> log;
    Server s([&log](const std::string& l) { log.push_back(l); });
    ASSERT_TRUE(s.change_directory(dir.path()).ok);
    stream_one_group(s, "First <b>", "m1");
    stream_one_group(s, "Second", "../etc/passwd"); // a measurement name is no path
    EXPECT_EQ(s.command("GRAPHICS_OPEN").text, "m1 ___etc_passwd");
    for (const char* f : {"m1.svg", "m1.png", "m1.csv", "___etc_passwd.csv", "index.html"})
        EXPECT_TRUE(dir.exists(f)) << f;
    std::string index = dir.read("index.html");
    EXPECT_NE(index.find("First &lt;b&gt;"), std::string::npos);
    EXPECT_NE(index.find("<img src=\"m1.svg\""), std::string::npos);

    struct Case {
        const char* command;
        bool ok;
        const char* text;
    } cases[] = {
        {"GRAPHICS_SAVE m1", true, "m1"},
        {"GRAPHICS_SAVE", true, "m1 ___etc_passwd"},
        {"GRAPHICS_SAVE nothere", false, "no window nothere"},
        {"GRAPHICS_SAVE ../m1", false, "bad window name"},
        {"GRAPHICS_LOAD .hidden", false, "bad window name"},
        {"GRAPHICS_LOAD a/b", false, "bad window name"},
        {"GRAPHICS_LOAD missing", false, "missing.csv: cannot open"},
        {"UNMAP_WIN m1", true, "m1"},
        {"GRAPHICS_FLY away", false, "unknown command GRAPHICS_FLY"},
        {"GRAPHICS_CLEAR m1", true, "m1"},
        {"MAP_WIN", true, "m1 ___etc_passwd"},
        {"GRAPHICS_CLOSE ___etc_passwd", true, "___etc_passwd"},
        {"GRAPHICS_OPEN", true, "m1"},
        {"GRAPHICS_LOAD ___etc_passwd", true, "loaded ___etc_passwd: 2 rows"},
        {"GRAPHICS_OPEN", true, "m1 ___etc_passwd"},
        {"GRAPHICS_CLOSE", true, "m1 ___etc_passwd"},
        {"GRAPHICS_OPEN", true, ""},
    };
    for (const Case& c : cases) {
        Reply r = s.command(c.command);
        EXPECT_EQ(r.ok, c.ok) << c.command << ": " << r.text;
        EXPECT_EQ(r.text.substr(0, std::string(c.text).size()), c.text) << c.command;
    }
    // Cleared and saved: the header stays, the rows are gone.
    EXPECT_EQ(dir.read("m1.csv").find("\n1,2\n"), std::string::npos);
    EXPECT_NE(dir.read("index.html").find("closed"), std::string::npos);
}

TEST(Server, files_never_leave_the_directory) {
    for (const char* name : {"", ".", "..", ".x", "a/b", "/etc", "a\nb"})
        EXPECT_FALSE(safe_name(name)) << name;
    EXPECT_TRUE(safe_name("plot 1 (v2)"));

    Scratch dir, outside;
    OutputDir out;
    std::string error;
    ASSERT_TRUE(out.change(dir.path(), error));
    // A link planted in the directory is replaced, not followed.
    std::ofstream(outside.file("target")) << "keep";
    ASSERT_EQ(symlink(outside.file("target").c_str(), dir.file("w.csv").c_str()), 0);
    std::string data;
    EXPECT_FALSE(out.read("w.csv", data, 1000, error));
    ASSERT_TRUE(out.write("w.csv", "new", error)) << error;
    EXPECT_EQ(outside.read("target"), "keep");
    EXPECT_EQ(dir.read("w.csv"), "new");
    EXPECT_FALSE(out.write("../escape", "x", error));
    EXPECT_FALSE(out.change(dir.file("nothing"), error));
    EXPECT_EQ(out.path().find(dir.path()), 0u); // the old directory is kept
    ASSERT_TRUE(out.read("w.csv", data, 1000, error));
    EXPECT_FALSE(out.read("w.csv", data, 2, error)); // larger than allowed
}

// The name a file is written aside under may hold a FIFO, a link or
// another file's second name, planted there: each is refused at once (a
// FIFO blocked the write for good, a second link let the truncation reach
// the other file) and left as it was; a file left by an earlier write of
// the server's is used again.
TEST(Server, only_a_file_of_its_own_is_written_aside) {
    Scratch dir, outside;
    OutputDir out;
    std::string error;
    ASSERT_TRUE(out.change(dir.path(), error));
    std::ofstream(outside.file("target")) << "keep";
    std::ofstream(dir.file("mine")) << "keep";
    struct Case {
        const char* name;
        std::function<int()> plant;
    } cases[] = {
        {"fifo", [&] { return mkfifo(dir.file(".fifo.part").c_str(), 0600); }},
        {"link",
         [&] { return symlink(outside.file("target").c_str(), dir.file(".link.part").c_str()); }},
        {"second",
         [&] { return link(dir.file("mine").c_str(), dir.file(".second.part").c_str()); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.plant(), 0) << c.name;
        // In a child with an alarm, so that a write that blocks fails the
        // test instead of hanging it.
        EXPECT_EXIT(
            {
                alarm(20);
                std::string why;
                bool wrote = out.write(c.name, "new", why);
                bool told = why == std::string(".") + c.name +
                                       ".part: not a regular file with a "
                                       "single link";
                std::_Exit(!wrote && told ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
        EXPECT_FALSE(dir.exists(c.name)) << c.name;
    }
    EXPECT_EQ(outside.read("target"), "keep");
    EXPECT_EQ(dir.read("mine"), "keep");

    std::ofstream(dir.file(".left.part")) << "an earlier write, cut off and longer";
    ASSERT_TRUE(out.write("left", "new", error)) << error;
    EXPECT_EQ(dir.read("left"), "new");
    EXPECT_FALSE(dir.exists(".left.part"));
}

// One group of `rows` rows, each with a text of `text_size` bytes.
void stream_texts(Server& s, const char* meas, int rows, size_t text_size) {
    s.stream_begin();
    s.stream_record("GRAPHICS_MGBEGIN");
    s.stream_record("GRAPHICS_SWPVAR \"x\" \"\" \"0\" \"TYPE_DOUBLE\" \"FORM_FLOAT\" 0");
    s.stream_record(std::string("GRAPHICS_MNAME \"") + meas + "\" \"MEAS_SCALAR\" 1");
    s.stream_record("GRAPHICS_FNAME \"s\" \"\" \"TYPE_CHAR\" \"FORM_CHAR\" 0");
    std::string row = "GRAPHICS_DATA 1 \"" + std::string(text_size, 't') + "\"";
    for (int i = 0; i < rows; ++i)
        s.stream_record(row);
    s.stream_record("GRAPHICS_MGEND");
    s.stream_end("");
}

// The windows hold at most the limit in bytes: a stream that would pass it
// is refused (told once to the program), closing and clearing windows
// makes room again, and a saved window too large to load back now is
// refused with the reason.
TEST(Server, the_windows_hold_at_most_the_limit) {
    Scratch dir;
    std::vector<std::string> told;
    const size_t limit = 1u << 20;
    Server s([](const std::string&) {}, [&told](const std::string& t) { told.push_back(t); },
             limit);
    ASSERT_TRUE(s.change_directory(dir.path()).ok);
    stream_texts(s, "a", 200, 2000); // about 400 KB
    stream_texts(s, "b", 200, 2000);
    EXPECT_TRUE(told.empty());
    size_t two = s.held();
    EXPECT_GT(two, 800000u);
    stream_texts(s, "c", 200, 2000);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("STREAM_REFUSED the data would pass the server's limit of 1048576 "
                            "bytes (" +
                                std::to_string(two) + " held in open windows)",
                            0),
              0u)
        << told[0];
    EXPECT_EQ(s.command("GRAPHICS_OPEN").text, "a b");
    EXPECT_LE(s.held(), limit);

    EXPECT_TRUE(s.command("GRAPHICS_CLEAR b").ok);
    EXPECT_LT(s.held(), two / 2 + 10000);
    EXPECT_TRUE(s.command("GRAPHICS_CLOSE b").ok);
    stream_texts(s, "c", 200, 2000);
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(s.command("GRAPHICS_OPEN").text, "a c");

    // Numbers take more as values than as text: 300 KB of CSV would make
    // a window of more than a megabyte.
    EXPECT_TRUE(s.command("GRAPHICS_CLOSE").ok);
    EXPECT_EQ(s.held(), 0u);
    Table t;
    t.columns.resize(2);
    append_row(t, {{true, 1, {}}, {true, 2, {}}});
    std::string csv = to_csv(t);
    for (int i = 0; i < 75000; ++i)
        csv += "1,2\n";
    std::ofstream(dir.file("many.csv")) << csv;
    Reply load = s.command("GRAPHICS_LOAD many");
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.text, "many.csv: the window would take more than the 1048576 bytes the server "
                         "has left");
    csv.resize(csv.size() - 4 * 70000);
    std::ofstream(dir.file("many.csv")) << csv;
    load = s.command("GRAPHICS_LOAD many");
    EXPECT_TRUE(load.ok) << load.text;
    EXPECT_GT(s.held(), 5000u * 18);
}

// A file of the stream's that cannot be written is told to the program
// once per stream.
TEST(Server, a_stream_file_not_written_is_told_once) {
    Scratch dir;
    std::vector<std::string> told;
    Server s([](const std::string&) {}, [&told](const std::string& t) { told.push_back(t); });
    ASSERT_TRUE(s.change_directory(dir.path()).ok);
    ASSERT_EQ(mkfifo(dir.file(".index.html.part").c_str(), 0600), 0);
    s.stream_begin();
    for (int g = 0; g < 3; ++g) {
        s.stream_record("GRAPHICS_MGBEGIN");
        s.stream_record("GRAPHICS_SWPVAR \"x\" \"\" \"0\" \"TYPE_DOUBLE\" \"FORM_FLOAT\" 0");
        s.stream_record("GRAPHICS_DATA 1");
        s.stream_record("GRAPHICS_MGEND");
    }
    s.stream_end("");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "WRITE_FAILED " + s.directory().path() +
                           ": .index.html.part: not a regular file with a single link");
    // Outside a stream nothing is told.
    EXPECT_TRUE(s.command("GRAPHICS_CLEAR plot").ok);
    EXPECT_EQ(told.size(), 1u);
}

// Refusals any peer can cause are written at most once per interval, and
// the next one written says how many were held back.
TEST(LogLimit, one_line_per_interval_with_the_count_held_back) {
    using namespace std::chrono_literals;
    LogLimit limit(10s);
    LogLimit::Clock::time_point t0{};
    EXPECT_EQ(limit.pass("a", t0 + 100s), "a");
    EXPECT_EQ(limit.pass("b", t0 + 101s), std::nullopt);
    EXPECT_EQ(limit.pass("c", t0 + 109s), std::nullopt);
    EXPECT_EQ(limit.pass("d", t0 + 110s), "d (and 2 more held back)");
    EXPECT_EQ(limit.pass("e", t0 + 200s), "e");
}

} // namespace
