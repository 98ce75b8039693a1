// Internal to the POSIX files of this layer: the one place errno is read.
#pragma once

#include "platform/platform.h"

namespace zelm::platform {
Error translate_errno(int e);
void set_last_error_from_errno();
void set_last_error(Error e);
} // namespace zelm::platform
