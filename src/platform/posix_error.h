// Internal to the POSIX files of this layer: the one place errno is read.
#pragma once

#include <sys/uio.h>

#include <algorithm>

#include "platform/platform.h"

namespace zelm::platform {
Error translate_errno(int e);

// The pieces of a gathered write as the kernel takes them.
struct IoVector {
    iovec parts[kMaxWriteParts];
    int count;
    size_t total = 0;
    IoVector(const WritePart* from, int n) : count(std::clamp(n, 0, kMaxWriteParts)) {
        for (int i = 0; i < count; ++i) {
            parts[i] = iovec{const_cast<void*>(from[i].data), from[i].size};
            total += from[i].size;
        }
    }
};

void set_last_error_from_errno();
void set_last_error(Error e);
} // namespace zelm::platform
