// Stand-ins for operations whose subsystems are not in the tree yet. Each
// keeps its callers working with the smallest faithful behaviour; the real
// one replaces it (delete the function here when its subsystem lands).
// The switch of debug console mode lives with the state (state.h).
#include "app/app.h"

namespace zelm::app {

// Debug console mode never takes over a start or a status question yet.
int debug_invoke_entry(int, const char*, const char*, const char*, int, const char*, char*) {
    return 0;
}
int debug_query_status(int, int*, char*) {
    return 0;
}

// Attaching and detaching change channels; until then the channel stays.
int close_chan() {
    return 1;
}

} // namespace zelm::app
