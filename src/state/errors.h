// Error codes and their sentences, and the low-memory check that the support
// library's allocator calls when memory runs short. Internal; the C
// interface is in zelm.h.
#pragma once

#include <cstddef>

namespace zelm::state {

int error_number();
// The sentence for a code; "Unknown error code." outside 0..75.
const char* error_message(int code);
// Checks memory as the handler does, but only hands the message back.
int no_memory_message(size_t threshold, size_t request, char** message);

// The low-memory handler that start-up installs.
int low_memory_handler(size_t threshold, size_t request);

} // namespace zelm::state
