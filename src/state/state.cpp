// The library-wide state. See state.h.
#include "state/state.h"

#include <new>

namespace zelm::state {

Library& lib() {
    // Never destroyed: the input thread may still use the locks while the
    // process runs its exit handlers.
    alignas(Library) static unsigned char storage[sizeof(Library)];
    static Library* instance = ::new (storage) Library();
    return *instance;
}

int table_size() {
    int n = lib().table_size;
    return n ? n : ZELM_DEFAULT_ENTRIES;
}

bool on_init_thread() {
    std::thread::id init = lib().init_thread;
    return init == std::thread::id{} || init == std::this_thread::get_id();
}

int fail(int code) {
    ZelmErrorNo = code;
    return 0;
}

int debug_init(int on) {
    lib().debug_console = on;
    return 1;
}

int debug_on() {
    return lib().debug_console;
}

} // namespace zelm::state
