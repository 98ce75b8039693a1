// An exec argument vector over `argv`'s strings (which must outlive it).
// Made before fork: between fork and exec a child of a threaded process may
// only make system calls, so it must not allocate.
#pragma once

#include <string>
#include <vector>

inline std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}
