// The support functions whose behaviour the library relies on: debug
// switches, file-name extensions, environment expansion.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/kbl.h"

namespace {

// Areas may be separated by a comma or a space. A bare area enables only level 1 ("ipc" is
// inactive at level 2), while "wait=3" enables levels up to 3 but not 4. "all" matches any area.
// Areas match as whole words, so "ipcx" does not enable "ipc", and an empty or unset variable
// enables nothing.
TEST(DebugSwitches, areas_and_levels) {
    struct {
        const char* value;
        const char* area;
        int level;
        int active;
    } cases[] = {
        {"ipc,wait", "ipc", 1, 1},    {"ipc,wait", "wait", 1, 1},
        {"ipc,wait", "file", 1, 0},   {"ipc wait=3", "wait", 3, 1},
        {"ipc wait=3", "wait", 4, 0}, {"ipc", "ipc", 2, 0},
        {"all", "anything", 1, 1},    {"", "ipc", 1, 0},
        {"ipcx", "ipc", 1, 0},
    };
    for (auto c : cases) {
        setenv("ZELM_TEST_DEBUG", c.value, 1);
        EXPECT_EQ(is_debug_mode_active_for("ZELM_TEST_DEBUG", c.area, c.level, 0), c.active)
            << c.value << " / " << c.area << " / " << c.level;
    }
    unsetenv("ZELM_TEST_DEBUG");
    EXPECT_EQ(is_debug_mode_active_for("ZELM_TEST_DEBUG", "ipc", 1, 0), 0);
}

// The position is the index of the dot in the whole path; for "a/b.c/x.y" that is 7. A leading
// dot, as in ".hidden", does not count as an extension, and a path with no extension reports
// position -1.
TEST(Paths, extension_is_found_in_the_last_component_only) {
    struct {
        const char* path;
        int has;
        int position;
    } cases[] = {{"tool.exe", 1, 4},
                 {"dir.d/tool", 0, -1},
                 {"a/b.c/x.y", 1, 7},
                 {".hidden", 0, -1},
                 {"plain", 0, -1}};
    for (auto c : cases) {
        int position = -1;
        EXPECT_EQ(gfile_hasext(c.path, &position), c.has) << c.path;
        EXPECT_EQ(position, c.position) << c.path;
    }
}

// Both $NAME and ${NAME} expand, while an unclosed brace gives -1. In the 12-byte buffer the
// doubled "/opt/x/opt/x" needs 13 bytes with its terminator and fails, but "/opt/x/x" needs 9 and
// fits.
TEST(Environment, expansion_of_variables) {
    setenv("ZELM_TEST_DIR", "/opt/x", 1);
    char out[64];
    ASSERT_EQ(gui_env_expand_str("$ZELM_TEST_DIR/bin:${ZELM_TEST_DIR}", out, sizeof out), 0);
    EXPECT_STREQ(out, "/opt/x/bin:/opt/x");
    EXPECT_EQ(gui_env_expand_str("${ZELM_TEST_DIR", out, sizeof out), -1);
    char small[12];
    EXPECT_EQ(gui_env_expand_str("$ZELM_TEST_DIR$ZELM_TEST_DIR", small, sizeof small), -1);
    EXPECT_EQ(gui_env_expand_str("$ZELM_TEST_DIR/x", small, sizeof small), 0);
    unsetenv("ZELM_TEST_DIR");
}

// Two nulls compare equal, and a null never equals a non-null string, in either order.
TEST(Strings, null_safe_comparison) {
    EXPECT_EQ(kbl_strcmp(nullptr, nullptr), 0);
    EXPECT_NE(kbl_strcmp("a", nullptr), 0);
    EXPECT_NE(kbl_strcmp(nullptr, "a"), 0);
    EXPECT_EQ(kbl_strcmp("dro", "dro"), 0);
}

} // namespace
