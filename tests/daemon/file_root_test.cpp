// Confinement of file paths to the file root, with openat2 and with the
// component walk used where the kernel lacks it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "file_root.h"

namespace zelm::daemon {
namespace {

namespace fs = std::filesystem;

std::string read_all(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// A root with a file, a subdirectory, and a secret next to (outside) it.
class FileRootTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/file_root_test.XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        base_ = fs::canonical(tmpl);
        root_ = base_ / "root";
        fs::create_directories(root_ / "sub");
        std::ofstream(root_ / "inside.txt") << "inside";
        std::ofstream(root_ / "sub" / "deep.txt") << "deep";
        std::ofstream(base_ / "secret.txt") << "secret";
        fs::create_symlink(base_ / "secret.txt", root_ / "abs_out");
        fs::create_symlink("../secret.txt", root_ / "rel_out");
        fs::create_symlink("inside.txt", root_ / "link_in");
        fs::create_symlink(base_, root_ / "dir_out");
    }
    void TearDown() override { fs::remove_all(base_); }
    bool walk() const { return GetParam(); }

    fs::path base_, root_;
};

TEST_P(FileRootTest, paths_resolve_beneath_the_root_or_are_refused) {
    FileRoot root(root_.string(), walk());
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root.method() == FileRoot::Method::walk, walk());
    const struct {
        std::string work_dir;
        std::string path;
        const char* content; // null: refused
        bool symlink_inside; // followed by openat2 only
    } cases[] = {
        {"", "inside.txt", "inside", false},
        {"", "sub/deep.txt", "deep", false},
        {"", "sub/../inside.txt", "inside", false},
        {"", "./sub/./deep.txt", "deep", false},
        {"", (root_ / "sub/deep.txt").string(), "deep", false},
        {(root_ / "sub").string(), "deep.txt", "deep", false},
        {(root_ / "sub").string(), "../inside.txt", "inside", false},
        {"", "../secret.txt", nullptr, false},
        {"", "sub/../../secret.txt", nullptr, false},
        {(root_ / "sub").string(), "../../secret.txt", nullptr, false},
        {"", (base_ / "secret.txt").string(), nullptr, false},
        {"", "/etc/passwd", nullptr, false},
        {"", "abs_out", nullptr, false},
        {"", "rel_out", nullptr, false},
        {"", "dir_out/secret.txt", nullptr, false},
        {base_.string(), "secret.txt", nullptr, false},
        {"", "link_in", "inside", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.work_dir + " : " + c.path);
        std::string rel, reason;
        bool placed =
            root.relative(c.work_dir.empty() ? root_.string() : c.work_dir, c.path, rel, reason);
        UniqueFd fd;
        if (placed) fd = root.open(rel, O_RDONLY, 0, reason);
        bool expect_open = c.content && !(c.symlink_inside && walk());
        ASSERT_EQ(fd.valid(), expect_open) << reason;
        if (fd) {
            EXPECT_EQ(read_all(fd.get()), c.content);
        } else {
            EXPECT_FALSE(reason.empty());
        }
    }
}

TEST_P(FileRootTest, creating_and_unlinking_stay_beneath_the_root) {
    FileRoot root(root_.string(), walk());
    std::string reason;
    UniqueFd made = root.open("sub/new.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644, reason);
    ASSERT_TRUE(made) << reason;
    EXPECT_TRUE(fs::exists(root_ / "sub/new.txt"));
    // A dangling link that points outside is not a way to create a file there.
    fs::create_symlink(base_ / "planted.txt", root_ / "plant");
    EXPECT_FALSE(root.open("plant", O_WRONLY | O_CREAT, 0644, reason));
    EXPECT_FALSE(fs::exists(base_ / "planted.txt"));

    EXPECT_TRUE(root.unlink("sub/new.txt", reason)) << reason;
    EXPECT_FALSE(fs::exists(root_ / "sub/new.txt"));
    EXPECT_FALSE(root.unlink("../secret.txt", reason));
    EXPECT_FALSE(root.unlink("dir_out/secret.txt", reason));
    EXPECT_FALSE(root.unlink("..", reason));
    EXPECT_TRUE(fs::exists(base_ / "secret.txt"));
    // Unlinking a link removes the link, not what it points to.
    EXPECT_TRUE(root.unlink("abs_out", reason)) << reason;
    EXPECT_TRUE(fs::exists(base_ / "secret.txt"));
}

// A directory swapped for a symlink to the outside while paths through it
// are opened: every open finds the inside file or fails, never the secret.
TEST_P(FileRootTest, a_directory_swapped_for_a_symlink_never_leads_outside) {
    FileRoot root(root_.string(), walk());
    fs::create_directory(root_ / "d");
    std::ofstream(root_ / "d" / "secret.txt") << "harmless";
    fs::create_symlink(base_, root_ / "d_link");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // rename(2) replaces atomically: "d" is a directory or the link.
        while (!stop.load()) {
            ::rename((root_ / "d").c_str(), (root_ / "d_real").c_str());
            ::rename((root_ / "d_link").c_str(), (root_ / "d").c_str());
            ::rename((root_ / "d").c_str(), (root_ / "d_link").c_str());
            ::rename((root_ / "d_real").c_str(), (root_ / "d").c_str());
        }
    });
    // Under load the swapper may be descheduled while "d" is the link: go
    // on past the 20000 tries until one open has found the directory.
    int opened = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 20000 || (opened == 0 && std::chrono::steady_clock::now() < deadline);
         ++i) {
        std::string reason;
        UniqueFd fd = root.open("d/secret.txt", O_RDONLY, 0, reason);
        if (!fd) continue;
        ++opened;
        ASSERT_EQ(read_all(fd.get()), "harmless");
    }
    stop = true;
    swapper.join();
    EXPECT_GT(opened, 0);
}

INSTANTIATE_TEST_SUITE_P(Method, FileRootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

} // namespace
} // namespace zelm::daemon
