// Naming an unknown peer: the program that runs at an address, as the
// process's own daemon reports it.
#pragma once

#include <string>

namespace zelm::procdir {

enum class Lookup {
    found,       // `program` holds the name (empty when the daemon gave none)
    not_found,   // the daemon runs no process at that address
    unavailable, // the daemon's process list could not be read
};

Lookup program_at(const char* address, std::string& program);

} // namespace zelm::procdir
