// The C interface of the status and network analyzer clients: thin
// wrappers that take the library lock and hand on to the clients layer.
#include "clients/status.h"
#include "clients/nwa.h"
#include "state/library_lock.h"
#include "zelm.h"

extern "C" {

// This returns a session number, which is used by the show and close calls below.
ZELM_API int zelm_status_open_session(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::status_open_session();
}

// The kind value and the three strings are passed unchanged to clients::status_display.
ZELM_API int zelm_status_display_de(int session, int kind, const char* text, const char* text2,
                                    const char* text3) {
    zelm::state::LibraryScope library;
    return zelm::clients::status_display(session, kind, text, text2, text3);
}

// This clears by number, not by session.
ZELM_API int zelm_status_clear_de(int number) {
    zelm::state::LibraryScope library;
    return zelm::clients::status_clear(number);
}

ZELM_API int zelm_status_show_session(int session) {
    zelm::state::LibraryScope library;
    return zelm::clients::status_show_session(session);
}

ZELM_API int zelm_status_close_session(int session) {
    zelm::state::LibraryScope library;
    return zelm::clients::status_close_session(session);
}

// Pair this with zelm_status_unmap; zelm_status_map_to_front takes an on flag.
ZELM_API int zelm_status_map(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::status_map();
}

ZELM_API int zelm_status_unmap(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::status_unmap();
}

ZELM_API int zelm_status_map_to_front(int on) {
    zelm::state::LibraryScope library;
    return zelm::clients::status_map_to_front(on);
}

ZELM_API int zelm_status_sync(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::status_sync();
}

// The C name uses zelmhandle, but the call goes to clients::status_get_handle.
ZELM_API int zelm_status_get_zelmhandle(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::status_get_handle();
}

// Pair this with zelm_nwa_kill; both take no arguments.
ZELM_API int zelm_nwa_invoke(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::nwa_invoke();
}

ZELM_API int zelm_nwa_kill(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::nwa_kill();
}

// The result is written through the state pointer.
ZELM_API int zelm_nwa_query_status(int* state) {
    zelm::state::LibraryScope library;
    return zelm::clients::nwa_query_status(state);
}

// The path is passed unchanged to clients::nwa_chdir.
ZELM_API int zelm_nwa_chdir(const char* path) {
    zelm::state::LibraryScope library;
    return zelm::clients::nwa_chdir(path);
}

// zelm_nwa_s1p and zelm_nwa_s2p each hand one path to their own clients call.
ZELM_API int zelm_nwa_s1p(const char* path) {
    zelm::state::LibraryScope library;
    return zelm::clients::nwa_s1p(path);
}

ZELM_API int zelm_nwa_s2p(const char* path) {
    zelm::state::LibraryScope library;
    return zelm::clients::nwa_s2p(path);
}

ZELM_API int zelm_nwa_get_version(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::nwa_get_version();
}

// This returns the pointer from clients::nwa_error_message unchanged.
ZELM_API const char* zelm_nwa_get_error_message(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::nwa_error_message();
}

} // extern "C"
