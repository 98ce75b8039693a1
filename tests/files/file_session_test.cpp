// Remote files under the real vldaemon: a large file copied remote -> local
// -> remote with identical checksums, buffered reads counted in the daemon's
// packet log, and a pipe-channel program that keeps its files local.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/session_runner.h"

namespace {

namespace fs = std::filesystem;

struct Dir {
    fs::path path;
    Dir() {
        char tmpl[] = "/tmp/file_session.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Dir() { fs::remove_all(path); }
};

zelm::test::Session run(const Dir& dir, std::vector<std::string> program,
                        std::vector<std::string> options) {
    // The session program starts in the daemon's directory, the file root.
    fs::current_path(dir.path);
    program.insert(program.begin(), "file_session");
    return zelm::test::run_session(FILE_DAEMON, FILE_PROGRAM_DIR, program, options, {}, 600);
}

TEST(FileSession, a_large_file_round_trips_with_identical_checksums) {
    // 1 GiB, the size the service is made for (about 40 s on two loaded
    // cores); under the sanitizers 8 MiB covers the same paths.
    const char* size = std::getenv("ZELM_SANITIZED") ? "8388608" : "1073741824";
    Dir dir;
    auto s = run(dir, {"copy", size}, {"--channel", "socket"});
    EXPECT_EQ(s.status, 0) << s.output;
    EXPECT_NE(s.output.find("file_session: ok"), std::string::npos) << s.output;
}

TEST(FileSession, buffered_reads_need_one_request_per_buffer) {
    Dir dir;
    auto s = run(dir, {"count"}, {"--channel", "socket", "-v"});
    ASSERT_EQ(s.status, 0) << s.output;
    size_t freads = 0;
    for (size_t at = 0; (at = s.output.find("-> dro FREAD", at)) != std::string::npos; ++at)
        ++freads;
    // 1 MiB in 16384-byte refills, and the one that finds the end.
    EXPECT_EQ(freads, 65u) << s.output.substr(0, 4000);
}

TEST(FileSession, a_pipe_channel_program_keeps_its_files_local) {
    Dir dir;
    fs::create_directory(dir.path / "root");
    auto s = run(dir, {"pipe"}, {"--channel", "pipe", "--file-root", (dir.path / "root").string()});
    EXPECT_EQ(s.status, 0) << s.output;
    EXPECT_TRUE(fs::exists(dir.path / "pipe_local.txt"));
    EXPECT_FALSE(fs::exists(dir.path / "root" / "pipe_local.txt"));
}

} // namespace
