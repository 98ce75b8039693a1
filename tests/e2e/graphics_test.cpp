// The graphics server end to end: the real vldaemon runs the graphics_sweep
// example, which streams three groups (real, complex, text columns) to a
// real dadodav, in binary and in text mode. The files it leaves are
// checked: each CSV holds exactly the values the example sent, each SVG
// parses and names its traces, each PNG decodes at its size and shows the
// traces, and headless Chromium shows the plots of index.html.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e/session_runner.h"

namespace {

// The example's values (examples/graphics_sweep.c).
double frequency(int i) {
    return 1e6 * (i + 1);
}
double gain(int i) {
    return 20.0 - 0.5 * i + std::sin(static_cast<double>(i));
}
float noise(int i) {
    return static_cast<float>(2.0 + 0.01 * i * i);
}
double s21_re(int i) {
    return std::cos(i * 0.2) / (1.0 + 0.1 * i);
}
double s21_im(int i) {
    return -std::sin(i * 0.2) / (1.0 + 0.1 * i);
}

class Scratch {
  public:
    Scratch() {
        char templ[] = "/tmp/graphics_e2e_XXXXXX";
        path_ = mkdtemp(templ);
    }
    ~Scratch() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The data records of a CSV file (after the "#" records and the names),
// each split into fields with quotes undone; texts keep a leading '"' so
// that an empty text differs from an absent value.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false, in_quotes = false, names_seen = false;
    auto end_row = [&] {
        row.push_back(quoted ? "\"" + field : field);
        bool meta = !row.empty() && !row[0].empty() && row[0][0] == '#';
        if (!meta) {
            if (names_seen) rows.push_back(row);
            names_seen = true;
        }
        row.clear();
        field.clear();
        quoted = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_quotes) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                in_quotes = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            in_quotes = quoted = true;
        } else if (c == ',') {
            row.push_back(quoted ? "\"" + field : field);
            field.clear();
            quoted = false;
        } else if (c == '\n') {
            end_row();
        } else {
            field += c;
        }
    }
    return rows;
}

void check_csv(const Scratch& dir, bool text_mode) {
    auto gain_rows = csv_rows(read_file(dir.file("gain.csv")));
    ASSERT_EQ(gain_rows.size(), 41u);
    for (int i = 0; i < 41; ++i) {
        const auto& r = gain_rows[static_cast<size_t>(i)];
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(std::strtod(r[0].c_str(), nullptr), frequency(i)) << i;
        EXPECT_EQ(std::strtod(r[1].c_str(), nullptr), gain(i)) << i;
        if (i == 7) {
            EXPECT_EQ(r[2], "") << "the missing reading stays missing";
        } else {
            EXPECT_EQ(std::strtof(r[2].c_str(), nullptr), noise(i)) << i;
        }
    }
    auto s21_rows = csv_rows(read_file(dir.file("S21.csv")));
    ASSERT_EQ(s21_rows.size(), 41u);
    for (int i = 0; i < 41; ++i) {
        const auto& r = s21_rows[static_cast<size_t>(i)];
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(std::strtod(r[1].c_str(), nullptr), s21_re(i)) << i;
        EXPECT_EQ(std::strtod(r[2].c_str(), nullptr), s21_im(i)) << i;
    }
    // In binary mode INT_MIN is the mark of an absent integer.
    std::vector<std::vector<std::string>> corners = {
        {"\"tt", "12.5", "0", "\"ok"},
        {"\"ff", "9.75", "2147483647", "\"fast"},
        {"\"ss", "16", text_mode ? "-2147483648" : "", "\"slow \"check\""},
        {"\"fs \"skewed\"", "11", "-7", "\""},
        {"\"sf, cold", "14.25", "42", "\"a, b"},
    };
    EXPECT_EQ(csv_rows(read_file(dir.file("delay.csv"))), corners);
}

struct PngCheck {
    int width = 0, height = 0;
    long non_white = 0, colored = 0; // pixels not white; pixels of a clear hue
};

PngCheck look_at_png(const std::string& path) {
    PngCheck out;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> owner(s,
                                                                             cairo_surface_destroy);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return out;
    cairo_surface_flush(s);
    out.width = cairo_image_surface_get_width(s);
    out.height = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const unsigned char* p = data + y * stride + x * 4; // B G R A
            int b = p[0], g = p[1], r = p[2];
            if (r < 245 || g < 245 || b < 245) ++out.non_white;
            int hi = std::max({r, g, b}), lo = std::min({r, g, b});
            if (hi - lo > 80) ++out.colored;
        }
    return out;
}

zelm::test::Session run_sweep(const Scratch& dir, bool text_mode) {
    std::vector<std::string> program = {"graphics_sweep", dir.path()};
    if (text_mode) program.push_back("-dro_asciionly");
    return zelm::test::run_session(
        E2E_DAEMON, std::string(E2E_EXAMPLES_DIR) + ":" + GRAPHICS_SERVER_DIR, program);
}

// The graphics_session program in `scenario`, its children's standard
// error in the output; `server_dir` is where the daemon finds dadodav.
zelm::test::Session run_graphics_session(const std::string& scenario, const Scratch& dir,
                                         const std::string& server_dir = GRAPHICS_SERVER_DIR) {
    return zelm::test::run_session(E2E_DAEMON, server_dir + ":" + E2E_PROGRAM_DIR,
                                   {"graphics_session", scenario, dir.path()},
                                   {"--child-stderr", "inherit"}, {}, 60);
}

void expect_checks(const zelm::test::Session& s, const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        EXPECT_NE(s.output.find("check: " + line + "\n"), std::string::npos) << line << "\n"
                                                                             << s.output;
}

long check_value(const std::string& output, const std::string& name) {
    size_t at = output.find("check: " + name + " ");
    return at == std::string::npos
               ? -1
               : std::strtol(output.c_str() + at + 8 + name.size(), nullptr, 10);
}

class GraphicsSession : public ::testing::TestWithParam<bool> {};

TEST_P(GraphicsSession, files_hold_what_was_sent) {
    bool text_mode = GetParam();
    Scratch dir;
    zelm::test::Session s = run_sweep(dir, text_mode);
    ASSERT_EQ(s.status, 0) << s.output;
    EXPECT_NE(s.output.find("open windows: gain S21 delay"), std::string::npos) << s.output;
    EXPECT_EQ(s.output.find("dadodav: group"), std::string::npos) << "no group went wrong\n"
                                                                  << s.output;
    check_csv(dir, text_mode);

    struct Plot {
        const char* name;
        std::vector<std::string> traces;
    } plots[] = {
        {"gain", {"gain.gain", "gain.nf"}},
        {"S21", {"|S21|", "arg S21"}},
        {"delay", {"delay.delay", "delay.count"}},
    };
    for (const Plot& p : plots) {
        std::string command =
            std::string("python3 ") + CHECK_SVG + " " + dir.file(p.name) + ".svg 900 600";
        for (const std::string& t : p.traces)
            command += " '" + t + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        PngCheck png = look_at_png(dir.file(std::string(p.name) + ".png"));
        EXPECT_EQ(png.width, 900) << p.name;
        EXPECT_EQ(png.height, 600) << p.name;
        EXPECT_GT(png.non_white, 900 * 600 / 50) << p.name;
        EXPECT_GT(png.colored, 500) << p.name << ": no traces to be seen";
    }
    std::string index = read_file(dir.file("index.html"));
    for (const char* svg : {"gain.svg", "S21.svg", "delay.svg"})
        EXPECT_NE(index.find(std::string("<img src=\"") + svg), std::string::npos) << svg;
}

INSTANTIATE_TEST_SUITE_P(Modes, GraphicsSession, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "text" : "binary");
                         });

// A directory dadodav cannot use is told to the program by the next call
// that hears from the server, with the directory in the error's text:
// the begin of a stream (which then sends nothing), the end of a stream
// within which it was asked for, and a window command.
TEST(GraphicsDirectory, refused_directories_reach_the_program) {
    Scratch dir;
    zelm::test::Session s = run_graphics_session("directory", dir);
    ASSERT_EQ(s.status, 0) << s.output;
    const std::string cannot = "The Graphics Server cannot change directory to " + dir.path();
    for (const std::string& line : {
             std::string("check: invoke 1"),
             std::string("check: chdir 1"),
             std::string("check: chdir_missing 1"),
             std::string("check: begin 0"),
             std::string("check: begin_error 19"),
             "check: begin_message [" + cannot + "/missing: No such file or directory]",
             std::string("check: end_sticky 0"),
             std::string("check: begin_clean 1"),
             std::string("check: chdir_inside 1"),
             std::string("check: end 0"),
             std::string("check: end_error 19"),
             "check: end_message [" + cannot + "/inside: No such file or directory]",
             std::string("check: chdir_file 1"),
             std::string("check: open 0"),
             std::string("check: open_reply [level]"),
             "check: open_message [" + cannot + "/level.csv: Not a directory]",
             std::string("check: chdir_sub 1"),
             std::string("check: begin_sub 1"),
             std::string("check: end_sub 1"),
             std::string("check: kill 1"),
             std::string("check: done 1"),
         })
        EXPECT_NE(s.output.find(line + "\n"), std::string::npos) << line << "\n" << s.output;
    // The stream refused at its begin left nothing; the one refused at its
    // end went to the old directory; the last one to the new.
    std::string csv = read_file(dir.file("level.csv"));
    auto rows = csv_rows(csv);
    ASSERT_EQ(rows.size(), 1u) << csv;
    ASSERT_EQ(rows[0].size(), 2u) << csv;
    EXPECT_EQ(std::strtod(rows[0][0].c_str(), nullptr), 1.0) << csv;
    EXPECT_EQ(std::strtod(rows[0][1].c_str(), nullptr), 2.0) << csv;
    EXPECT_FALSE(std::ifstream(dir.file("level_2.csv")).good());
    EXPECT_TRUE(std::ifstream(dir.file("sub/level.csv")).good());
}

// 96 MiB of text cells in one group, to a server started with a limit of
// 8 MiB: the server's memory grows by about the limit, not the stream, and
// the program's end of the stream fails with error 21 and says why. The
// next stream is taken as usual.
TEST(GraphicsLimit, a_stream_past_the_limit_is_refused_and_memory_stays_bounded) {
    Scratch dir, wrapper;
    // The daemon finds this dadodav first: the real one with a small limit.
    std::ofstream(wrapper.file("dadodav"))
        << "#!/bin/sh\nexec '" << GRAPHICS_SERVER_DIR << "/dadodav' --memory-limit 8M \"$@\"\n";
    ASSERT_EQ(chmod(wrapper.file("dadodav").c_str(), 0755), 0);
    zelm::test::Session s = run_graphics_session("limit", dir, wrapper.path());
    ASSERT_EQ(s.status, 0) << s.output;
    expect_checks(s, {
                         "invoke 1",
                         "end_first 1",
                         "rows_error 0",
                         "end 0",
                         "end_error 21",
                         "begin_after 1",
                         "end_after 1",
                         "open_reply [level level_2]",
                         "done 1",
                     });
    EXPECT_NE(s.output.find("check: end_message [The Graphics Server refused the rest of the "
                            "stream: the data would pass the server's limit of 8388608 bytes ("),
              std::string::npos)
        << s.output;
    long base = check_value(s.output, "base_kb"), peak = check_value(s.output, "peak_kb");
    ASSERT_GT(base, 0) << s.output;
    ASSERT_GT(peak, 0) << s.output;
    // The limit, the records on their way and the drawing's passing copy
    // stay well below the 96 MiB sent. ThreadSanitizer's shadow and history
    // of every byte the server touches are counted in its RSS too, so the
    // figure means nothing there; the refusal above is still checked.
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak - base, 4 * 8 * 1024) << "grew from " << base << " kB to " << peak << " kB";
#endif
    EXPECT_FALSE(std::ifstream(dir.file("notes.csv")).good());
}

// A FIFO where the server writes aside blocked it, and the program's END
// with it, for good: the write is refused, the END fails with error 19
// naming the file, and with the FIFO gone the next stream is drawn.
TEST(GraphicsFiles, a_fifo_in_the_way_fails_the_end_instead_of_hanging_it) {
    Scratch dir;
    zelm::test::Session s = run_graphics_session("fifo", dir);
    ASSERT_EQ(s.status, 0) << s.output;
    expect_checks(s, {
                         "mkfifo 1",
                         "begin 1",
                         "end 0",
                         "end_error 19",
                         "end_message [The Graphics Server cannot write into " + dir.path() +
                             ": .level.csv.part: not a regular file with a single link]",
                         "begin_clear 1",
                         "end_clear 1",
                         "done 1",
                     });
    EXPECT_TRUE(std::ifstream(dir.file("level_2.csv")).good());
}

// A third process that learnt the server's address may list its windows
// and nothing else: its commands are refused, its stream is refused with a
// NAK (its END fails) and never drawn, and the starter's window stays.
TEST(GraphicsPeers, a_third_process_cannot_stream_into_the_server) {
    Scratch dir;
    zelm::test::Session s = run_graphics_session("stranger", dir);
    ASSERT_EQ(s.status, 0) << s.output;
    const std::string refused =
        "ERROR refused: only the program that started the server may change its windows";
    expect_checks(s, {
                         "end 1",
                         "invoke_intruder 1",
                         "intrude_entry 1",
                         "GRAPHICS_CLOSE [" + refused + "]",
                         "GRAPHICS_SAVE level [" + refused + "]",
                         "GRAPHICS_OPEN [DONE level]",
                         "intrude_begin 1",
                         "intrude_end 0",
                         "intrude_nak 1",
                         "intrude_nak [stream refused: only the program that started the server "
                         "may stream into it]",
                         "intruder_gone 1",
                         "open_reply [level]",
                         "done 1",
                     });
    EXPECT_FALSE(std::ifstream(dir.file("intruder.csv")).good());
    EXPECT_NE(s.output.find("dadodav: GRAPHICS_CLOSE from "), std::string::npos) << s.output;
}

TEST(GraphicsPage, headless_chromium_shows_the_plots) {
    const char* browser = nullptr;
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(candidate, X_OK) == 0) browser = candidate;
    if (!browser) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    Scratch dir;
    zelm::test::Session s = run_sweep(dir, false);
    ASSERT_EQ(s.status, 0) << s.output;
    std::string shot = dir.file("screenshot.png");
    std::string command = std::string("timeout 90 ") + browser +
                          " --headless --no-sandbox --disable-gpu --hide-scrollbars"
                          " --user-data-dir=" +
                          dir.file("profile") + " --window-size=1000,1400 --screenshot=" + shot +
                          " file://" + dir.file("index.html") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    PngCheck png = look_at_png(shot);
    ASSERT_EQ(png.width, 1000);
    // The page itself is grey and white: colour comes only from the plots.
    EXPECT_GT(png.colored, 2000) << "no plot to be seen in " << shot;
}

} // namespace
