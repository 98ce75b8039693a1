// Running a case in a child process, for code that keeps process-wide state
// or ends the process.
//
//   EXPECT_IN_CHILD({
//       CHILD_CHECK(zelm_init(&argc, argv, &handle));
//       CHILD_EQ(handle, -1);
//   });
//
// The block runs in a forked child (GoogleTest's death-test machinery); a
// failed check prints the expression and both values to stderr and exits
// with status 1, which the parent reports together with that output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace zelm::test {

[[noreturn]] inline void child_failure(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

template <typename A, typename B>
std::string describe_pair(const char* ea, const char* eb, const A& a, const B& b) {
    std::ostringstream out;
    out << ea << " == " << eb << " (" << a << " vs " << b << ")";
    return out.str();
}

} // namespace zelm::test

#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) ::zelm::test::child_failure(__FILE__, __LINE__, #cond);                       \
    } while (0)

#define CHILD_EQ(a, b)                                                                             \
    do {                                                                                           \
        const auto& child_a_ = (a);                                                                \
        const auto& child_b_ = (b);                                                                \
        if (!(child_a_ == child_b_))                                                               \
            ::zelm::test::child_failure(__FILE__, __LINE__,                                        \
                                        ::zelm::test::describe_pair(#a, #b, child_a_, child_b_));  \
    } while (0)

#define CHILD_STREQ(a, b) CHILD_EQ(std::string((a) ? (a) : "(null)"), std::string(b))

namespace zelm::test {

template <typename F> [[noreturn]] void run_then_exit(F&& body) {
    body();
    std::fflush(nullptr);
    std::_Exit(0);
}

// Runs the braced block in a child that must end with status 0 (after the
// block, the child exits 0 itself). Variadic so that commas in the block
// need no extra parentheses.
#define EXPECT_IN_CHILD(...)                                                                       \
    EXPECT_EXIT(::zelm::test::run_then_exit([&]() __VA_ARGS__), ::testing::ExitedWithCode(0), "")

// The same, for a child that must end with `status` and print what `regex`
// matches on stderr.
#define EXPECT_CHILD_EXIT(status, regex, ...)                                                      \
    EXPECT_EXIT(::zelm::test::run_then_exit([&]() __VA_ARGS__), ::testing::ExitedWithCode(status), \
                regex)

} // namespace zelm::test
