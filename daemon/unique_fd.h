// An owned file descriptor. The daemon holds every descriptor it opens in one
// of these, so that a connection, a pipe end or a signal fd closes exactly
// once, on every path, including the error paths of process start-up. It is
// the one class of the library's OS layer, which the tools may use too.
#pragma once

#include "platform/unique_fd.h"

namespace zelm::daemon {

using platform::UniqueFd;

} // namespace zelm::daemon
