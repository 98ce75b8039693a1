// The C interface: the handle table.
//
// Thin wrappers: each takes the library lock where the call runs library
// code (not on the threads' own entry points, nor where a call must not
// wait for it) and hands on to the layer that does the work.
#include "api/hooks.h"
#include "messaging/peers.h"
#include "state/handles.h"
#include "state/library_lock.h"
#include "zelm.h"

extern "C" {

ZELM_API int zelmP_get_new_zelmHandle(int* handle) {
    zelm::state::LibraryScope library;
    return zelm::state::new_handle(handle);
}

ZELM_API int zelmP_find_entry_exact(const char* address, int exact) {
    zelm::state::LibraryScope library;
    return zelm::messaging::find_entry(address, exact);
}

ZELM_API int zelmP_is_connected(const char* program, const char* address) {
    zelm::state::LibraryScope library;
    return zelm::state::is_connected(program, address);
}

ZELM_API void zelmP_deinit_entry(int handle) {
    zelm::state::LibraryScope library;
    zelm::state::deinit_entry(handle);
}

ZELM_API int zelm_deinit_entry(int handle) {
    zelm::state::LibraryScope library;
    return zelm::state::deinit_entry_checked(handle);
}

ZELM_API int zelmP_disconnect_process(int handle) {
    zelm::state::LibraryScope library;
    return zelm::state::disconnect_entry(handle);
}

ZELM_API int zelm_query_zelm_handle(int* handle, const char* address) {
    zelm::state::LibraryScope library;
    return zelm::state::handle_by_address(handle, address);
}

ZELM_API int zelm_query_zelm_handle_byname(int* handle, const char* program) {
    zelm::state::LibraryScope library;
    return zelm::state::handle_by_program(handle, program);
}

ZELM_API int zelm_query_handle_address(int handle, char** program, char** address) {
    zelm::state::LibraryScope library;
    return zelm::state::handle_address(handle, program, address);
}

ZELM_API void zelm_set_fMyChild(int handle, int flag) {
    zelm::state::LibraryScope library;
    zelm::state::set_my_child(handle, flag);
}

ZELM_API int zelm_get_identification(int handle, int* realHandle, int* serverKind) {
    zelm::state::LibraryScope library;
    return zelm::state::identification(handle, realHandle, serverKind);
}

ZELM_API int zelm_set_immediate_intr_kill_mode(int handle, int on) {
    zelm::state::LibraryScope library;
    return zelm::state::set_immediate_intr_kill(handle, on);
}

} // extern "C"
