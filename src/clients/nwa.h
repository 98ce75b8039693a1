// The network analyzer server client: starts and kills the family's network
// analyzer server "vlnwa", tells it its directory and asks it for one-port
// and two-port data files and for its title. Internal; the C interface is
// in zelm.h (zelm_nwa_*), whose names these mirror.
#pragma once

namespace zelm::clients {

// The client's error numbers (ZelmNwaErrorNo).
enum NwaError {
    NE_NONE = 0,
    NE_MESSAGE = 1,
    NE_UNAVAILABLE = 2,
    NE_DATA_FILE = 3,
    NE_SERVER = 4,
    NE_CLOSED = 5,
    NE_DISABLED = 6,
    NE_HANDLE = 7,
    NE_MALLOC = 8,
};

// Server states of nwa_query_status.
enum NwaState { NS_RUNNING = 0, NS_DEAD = 1, NS_NOT_STARTED = 2, NS_UNKNOWN = 3 };

int nwa_invoke();
int nwa_kill();
int nwa_query_status(int* state);
int nwa_chdir(const char* path);
int nwa_s1p(const char* path);
int nwa_s2p(const char* path);
int nwa_get_version();
const char* nwa_error_message();

} // namespace zelm::clients
