// The C interface: the process's link to its daemon and the daemon's
// process list.
//
// Thin wrappers: each takes the library lock where the call runs library
// code (not on the threads' own entry points, nor where a call must not
// wait for it) and hands on to the layer that does the work.
#include "api/hooks.h"
#include "app/app.h"
#include "messaging/process_list.h"
#include "state/library_lock.h"
#include "zelm.h"

extern "C" {

// The LibraryScope object holds the library lock until the wrapper returns, and each wrapper below
// starts the same way. The text this fills in is what zelm_prep_query_result takes to set the
// cursor that zelm_get_query_result then advances.
ZELM_API int zelm_query_pg_process(char** result) {
    zelm::state::LibraryScope library;
    return zelm::messaging::query_processes(result);
}

ZELM_API int zelm_prep_query_result(char* result, char** cursor) {
    zelm::state::LibraryScope library;
    return zelm::messaging::prep_query_result(result, cursor);
}

// Passes ZELM_QUERY_WORD_SIZE as the buffer size for name, address and word3;
// zelm_get_query_result_n takes that size from the caller instead.
ZELM_API int zelm_get_query_result(char** cursor, char* name, char* address, char* word3,
                                   int* number) {
    zelm::state::LibraryScope library;
    return zelm::messaging::next_query_result(cursor, name, address, word3, ZELM_QUERY_WORD_SIZE,
                                              number);
}

ZELM_API int zelm_get_query_result_n(char** cursor, char* name, char* address, char* word3,
                                     int size, int* number) {
    zelm::state::LibraryScope library;
    return zelm::messaging::next_query_result(cursor, name, address, word3, size, number);
}

ZELM_API int zelm_set_status(int code, const char* text) {
    zelm::state::LibraryScope library;
    return zelm::app::set_status(code, text);
}

ZELM_API int zelm_send_status_to_daemon(int code) {
    zelm::state::LibraryScope library;
    return zelm::app::send_status_to_daemon(code);
}

ZELM_API int zelm_send_dro_cmd(const char* command) {
    zelm::state::LibraryScope library;
    return zelm::app::send_daemon_command(command);
}

ZELM_API int zelm_set_chan_mode(int mode) {
    zelm::state::LibraryScope library;
    return zelm::app::set_chan_mode(mode);
}

ZELM_API int zelm_broadcast(const char* text) {
    zelm::state::LibraryScope library;
    return zelm::app::broadcast(text);
}

ZELM_API int zelm_send_trace_msg(const char* text) {
    zelm::state::LibraryScope library;
    return zelm::app::send_trace(text);
}

// The switch is set for one handle by on, and zelm_get_serial_protocol_state reads it back for the
// same handle.
ZELM_API int zelm_serial_protocol(int handle, int on) {
    zelm::state::LibraryScope library;
    return zelm::app::serial_protocol(handle, on);
}

ZELM_API int zelm_get_serial_protocol_state(int handle) {
    zelm::state::LibraryScope library;
    return zelm::app::serial_protocol_state(handle);
}

// Takes a handle the caller already has, while zelm_connect_to_daemon below reports a handle
// through its pointer.
ZELM_API int zelmP_connect_to_daemon(int handle) {
    zelm::state::LibraryScope library;
    return zelm::app::connect_entry_to_daemon(handle);
}

ZELM_API int zelm_connect_to_daemon(int* handle) {
    zelm::state::LibraryScope library;
    return zelm::app::connect_to_daemon(handle);
}

ZELM_API int zelm_is_child_of_daemon(void) {
    zelm::state::LibraryScope library;
    return zelm::app::is_child_of_daemon();
}

// name and id are caller buffers passed straight on, so their needed size is set by the
// application layer.
ZELM_API int zelm_get_parent_info(char* name, char* id) {
    zelm::state::LibraryScope library;
    return zelm::app::parent_info(name, id);
}

ZELM_API int zelm_query_own_address(char* buffer) {
    zelm::state::LibraryScope library;
    return zelm::app::own_address(buffer);
}

// The address comes back through a char** filled by the application layer, unlike
// zelm_query_own_address, which writes into the caller's buffer.
ZELM_API int zelm_query_server_address(const char* program, char** address) {
    zelm::state::LibraryScope library;
    return zelm::app::server_address(program, address);
}

// owner is handed on unchanged beside the out handle and the server's name.
ZELM_API int zelm_connect_server(int* handle, int owner, const char* server) {
    zelm::state::LibraryScope library;
    return zelm::app::connect_server(handle, owner, server);
}

} // extern "C"
