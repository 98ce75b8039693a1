// The reference servers end to end, under the real vldaemon: the
// nwa_status example reports through corvanesess while vlnwa writes its
// Touchstone files, which are read back here with a parser of this test's
// own and compared with the analyzer's documented model; and
// servers_session drives the status, display, dataset and help servers and
// the launched programs through the library's clients.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/session_runner.h"

namespace {

namespace fs = std::filesystem;

class Scratch {
  public:
    Scratch() {
        char templ[] = "/tmp/servers_e2e_XXXXXX";
        path_ = mkdtemp(templ);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string program_path() {
    return std::string(E2E_EXAMPLES_DIR) + ":" + SERVERS_BIN + ":" + E2E_PROGRAM_DIR;
}

// A Touchstone version 1 file: the option line's words and the data rows,
// comments and blank lines dropped.
struct Touchstone {
    std::vector<std::string> options;
    std::vector<std::vector<double>> rows;
};

bool parse_touchstone(const std::string& path, Touchstone& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('!'));
        std::istringstream words(line);
        if (line.find('#') != std::string::npos) {
            if (!out.options.empty()) return false; // one option line only
            std::string w;
            words >> w; // "#"
            while (words >> w)
                out.options.push_back(w);
            continue;
        }
        std::vector<double> row;
        double v;
        while (words >> v)
            row.push_back(v);
        if (!words.eof()) return false;
        if (!row.empty()) out.rows.push_back(row);
    }
    return true;
}

// The analyzer's model: series R = 10 ohm and C = 10 pF between the ports,
// Z0 = 50 ohm, 100 points from 10 MHz to 1 GHz.
void model(double hz, std::complex<double>& s11, std::complex<double>& s21) {
    const double r = 10, c = 10e-12, z0 = 50;
    std::complex<double> z =
        r + 1.0 / (std::complex<double>(0, 1) * 2.0 * std::numbers::pi * hz * c);
    s11 = z / (z + 2 * z0);
    s21 = 2 * z0 / (z + 2 * z0);
}

void expect_near(std::complex<double> got, std::complex<double> want, const std::string& what) {
    EXPECT_NEAR(got.real(), want.real(), 1e-8) << what;
    EXPECT_NEAR(got.imag(), want.imag(), 1e-8) << what;
}

void check_file(const std::string& path, int ports) {
    Touchstone t;
    ASSERT_TRUE(parse_touchstone(path, t)) << path;
    EXPECT_EQ(t.options, (std::vector<std::string>{"MHZ", "S", "RI", "R", "50"}));
    ASSERT_EQ(t.rows.size(), 100u);
    for (size_t i = 0; i < t.rows.size(); ++i) {
        const std::vector<double>& row = t.rows[i];
        ASSERT_EQ(row.size(), ports == 1 ? 3u : 9u);
        double hz = row[0] * 1e6;
        EXPECT_NEAR(hz, 10e6 + (1e9 - 10e6) * static_cast<double>(i) / 99, 1e-3);
        std::complex<double> s11, s21;
        model(hz, s11, s21);
        std::string at = path + " point " + std::to_string(i);
        expect_near({row[1], row[2]}, s11, at + " S11");
        if (ports == 2) {
            expect_near({row[3], row[4]}, s21, at + " S21");
            expect_near({row[5], row[6]}, s21, at + " S12");
            expect_near({row[7], row[8]}, s11, at + " S22");
        }
    }
    // Passive and lossless but for R: |S11|^2 + |S21|^2 < 1 and falls
    // toward the high end as C stops blocking.
    std::complex<double> low{t.rows.front()[1], t.rows.front()[2]};
    std::complex<double> high{t.rows.back()[1], t.rows.back()[2]};
    EXPECT_GT(std::abs(low), std::abs(high));
}

TEST(ServersE2E, nwa_status_example_writes_touchstone_files) {
    Scratch dir;
    zelm::test::Session s =
        zelm::test::run_session(E2E_DAEMON, program_path(), {"nwa_status", dir.path()});
    ASSERT_EQ(s.status, 0) << s.output;
    EXPECT_NE(s.output.find("nwa_status: files written"), std::string::npos) << s.output;
    // The status server showed each step with its kind, before SYNC was
    // answered, and the session's history on request.
    for (const char* line :
         {"] INFO     network analyzer measurement | ", "] PROGRESS one-port reflection | dut.s1p",
          "] PROGRESS two-port S-parameters | dut.s2p", "] INFO     done",
          "]   PROGRESS two-port S-parameters | dut.s2p"})
        EXPECT_NE(s.output.find(line), std::string::npos) << line << "\n" << s.output;
    check_file(dir.file("dut.s1p"), 1);
    check_file(dir.file("dut.s2p"), 2);
    // The name that pointed out of the directory was refused.
    EXPECT_FALSE(fs::exists(fs::path(dir.path()).parent_path() / "elsewhere.s1p"));
}

TEST(ServersE2E, status_display_help_and_launched_programs) {
    Scratch dir;
    std::ofstream(dir.file("a.txt")) << "a\n";
    zelm::test::Session s = zelm::test::run_session(
        E2E_DAEMON, program_path(), {"servers_session", dir.path()},
        // Every check line, past the daemon's per-process limit on logged lines.
        {"--child-stderr", "inherit"}, {"USE_DATASET_SERVER=no"});
    ASSERT_EQ(s.status, 0) << s.output;
    for (const char* line : {
             "check: session_valid 1",
             "check: sessions_consecutive 1",
             "check: sync 1",
             "check: history [WARNING  disk almost full | /data/PROGRESS step 1 of 2/]",
             "check: sync_after_close 1",
             "check: status_servers 1",
             "check: dds_valid 1",
             "check: dds_again_same 1",
             "check: new_win_answer [win1]",
             "check: open_answer [win1]",
             "check: new_win2_answer [win2]",
             "check: list_two [win1: a.txt/win2:/]",
             "check: close_answer []",
             "check: list_one [win1: a.txt/]",
             "check: dataset_merged 1",
             "check: dataset_same 1",
             "check: list_dataset [win1: a.txt/dataset: a.txt/]",
             "check: dds_servers 1",
             "check: help_invoke 1",
             "check: help_topic 1",
             "check: help_topic_attention 0",
             "check: help_topic_message []",
             "check: help_missing 0",
             "check: help_missing_attention 1",
             "check: help_missing_message [Requested topic is not available]",
             "check: help_kill 1",
             "check: dftool_valid 1",
             "check: dftool_again_same 1",
             "check: instrument_valid 1",
             "check: instrument_old_same 1",
             "check: dftool_running 1",
             "check: instrument_running 1",
             "check: dftool_status 0",
             "check: instrument_idn [ZELM,SIMSOURCE,0,1.0]",
             "check: dftool_kill 1",
             "check: dftool_after_kill 0",
             "check: instrument_kill 1",
             "check: nwa_invoke 1",
             "check: nwa_running 0",
             "check: nwa_pid_found 1",
             "check: nwa_gone 1",
             "check: nwa_gone_error 0",
             "check: nwa_s1p_gone 0",
             "check: nwa_s1p_gone_error 2",
             "check: nwa_restart 1",
             "check: nwa_chdir_missing 1",
             "check: nwa_s1p_refused 0",
             "check: nwa_s1p_refused_error 3",
             "check: nwa_refused_written 0",
             "check: nwa_chdir_made 1",
             "check: nwa_s1p_made 1",
             "check: nwa_made_written 1",
             "check: nwa_kill 1",
             "check: dds_restarted 1",
             "check: dds_restarted_list []",
             "check: dds_restarted_same_handle 1",
             "check: help_again 1",
             "check: help_restarted 1",
             "check: help_restarted_pid 1",
             "check: help_restarted_attention 0",
             "check: done 1",
         })
        EXPECT_NE(s.output.find(line), std::string::npos) << line << "\n" << s.output;
    // Shown live by the status server, and the help topic by the help server.
    EXPECT_NE(s.output.find("] WARNING  disk almost full | /data"), std::string::npos);
    EXPECT_NE(s.output.find("== README: The demo session =="), std::string::npos);
}

} // namespace
