// Which processes the daemon runs: the question QUERYP?, its answer as a
// flat list of "program address word number" records, the walk over that
// answer, and the program that runs at an address (for naming a peer that
// wrote first). Internal; the C interface is in zelm.h.
#pragma once

#include <string>

namespace zelm::messaging {

enum class Lookup {
    found,       // `program` holds the name (empty when the daemon gave none)
    not_found,   // the daemon runs no process at that address
    unavailable, // the daemon's process list could not be read
};

// The answer stays in the reply slot of the daemon request table until the
// next exchange with the daemon replaces it.
int query_processes(char** result);
// The same question to the daemon at "pid@host[#port]" over a connection
// made for it; `selector` 0..3 picks FirstProcess, AllProcess, FirstPzelm or
// AllPzelm. Errors: 62 no "@", 63 no answer or refused, 59-61 the socket.
int query_daemon_processes(const char* dro_address, const char* name, const char* address,
                           int selector, bool by_address, char** result);
int prep_query_result(char* result, char** cursor);
// The next record's words; false at the end of the list.
// Each word goes into `size` bytes (NUL included), cut when longer.
int next_query_result(char** cursor, char* name, char* address, char* word3, int size, int* number);

Lookup program_at(const char* address, std::string& program);

} // namespace zelm::messaging
