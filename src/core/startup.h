// What start-up asks of the other subsystems. Each of these is exported and
// lives with its subsystem; start-up only calls them in order.
#pragma once

#include "zelm.h"

namespace zelm::core {

// Takes the library's options out of the command line (see options.cpp).
// False only when a value cannot be copied (ZELM_E_MALLOC).
bool parse_options(int* argc, char** argv);

// The low-memory handler that start-up installs (errors.cpp).
int low_memory_handler(size_t threshold, size_t request);

} // namespace zelm::core
