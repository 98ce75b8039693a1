// The server's window commands and files, in a scratch directory: what
// each command answers, that every file stays inside the directory (names
// with "/" or a leading "." and planted links are refused), and that a
// saved window loads back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

} // namespace
