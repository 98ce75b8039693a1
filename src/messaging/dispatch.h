// Dispatch: the one place where an incoming message takes effect.
// Internal; the C interface is in zelm.h (zelm_parse_message).
#pragma once

namespace zelm::messaging {

int parse_message(const char* source, const char* destination, const char* body, int category,
                  int length);

} // namespace zelm::messaging
