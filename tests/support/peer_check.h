// Checks for the test programs that run under a daemon. A failed CHECK is
// printed with its place and the library's error number and counted in
// g_failures, which the program turns into its exit status; a failed
// REQUIRE also ends the program at once with status 2.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zelm.h"

inline std::string g_program = "peer"; // the name failures are printed under
inline int g_failures = 0;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s: %s:%d: check failed: %s (ZelmErrorNo=%d)\n",                 \
                         g_program.c_str(), __FILE__, __LINE__, #cond, ZelmErrorNo);               \
            ++g_failures;                                                                          \
        }                                                                                          \
    } while (0)

#define REQUIRE(cond)                                                                              \
    do {                                                                                           \
        int before_ = g_failures;                                                                  \
        CHECK(cond);                                                                               \
        if (g_failures != before_) std::exit(2);                                                   \
    } while (0)
