// The C interface: sockets to a daemon's port, process queries to any
// daemon, attaching and detaching, and debug console mode's hooks.
#include "app/app.h"
#include "channel/sockets.h"
#include "messaging/debug_console.h"
#include "messaging/process_list.h"
#include "state/library_lock.h"
#include "zelm.h"

extern "C" {

// A null socket pointer returns 0 without reaching the channel layer, though the lock is already
// held by then.
ZELM_API int zelm_sock_create(int* socket) {
    zelm::state::LibraryScope library;
    return socket ? zelm::channel::sock_create(socket) : 0;
}

// This wrapper and the next two call the channel layer without taking the library lock.
ZELM_API int zelm_sock_set_buf(int socket) {
    return zelm::channel::sock_set_buf(socket);
}

ZELM_API int zelm_sock_get_buf(int socket) {
    return zelm::channel::sock_get_buf(socket);
}

ZELM_API int zelm_sock_close(int socket) {
    return zelm::channel::sock_close(socket);
}

ZELM_API int zelm_sock_connect(int socket, const char* host, int port) {
    zelm::state::LibraryScope library;
    return zelm::channel::sock_connect(socket, host, port);
}

ZELM_API int zelm_sock_pmdro_port(void) {
    zelm::state::LibraryScope library;
    return zelm::channel::sock_daemon_port();
}

// Both process queries share query_daemon_processes. The by-name form passes the name, a null
// address and false, while the by-address form below passes a null name, the address and true.
ZELM_API int zelm_query_process_by_name(const char* droAddress, const char* name, int selector,
                                        char** result) {
    zelm::state::LibraryScope library;
    return zelm::messaging::query_daemon_processes(droAddress, name, nullptr, selector, false,
                                                   result);
}

ZELM_API int zelm_query_process_by_addr(const char* droAddress, const char* address, int selector,
                                        char** result) {
    zelm::state::LibraryScope library;
    return zelm::messaging::query_daemon_processes(droAddress, nullptr, address, selector, true,
                                                   result);
}

// word1, word2, the daemon's address and the port are passed to attach unchanged;
// zelm_detach_process_from_dro takes no arguments.
ZELM_API int zelm_attach_process_to_dro(const char* word1, const char* word2,
                                        const char* droAddress, int port) {
    zelm::state::LibraryScope library;
    return zelm::app::attach(word1, word2, droAddress, port);
}

ZELM_API int zelm_detach_process_from_dro(void) {
    zelm::state::LibraryScope library;
    return zelm::app::detach();
}

// A null handle pointer returns 0; otherwise connect_process fills the handle.
ZELM_API int zelm_connect_process(int* handle, const char* program, const char* address,
                                  const char* hostAddress) {
    zelm::state::LibraryScope library;
    return handle ? zelm::app::connect_process(handle, program, address, hostAddress) : 0;
}

ZELM_API int zelm_debug_send_message(int handle, int category, const char* body, int sendState) {
    zelm::state::LibraryScope library;
    return zelm::messaging::debug_send_message(handle, category, body, sendState);
}

// The third argument is accepted for the signature only and is discarded.
ZELM_API int zelm_debug_get_message_str(char** line, int* length, int ignored) {
    (void)ignored;
    zelm::state::LibraryScope library;
    return zelm::messaging::debug_get_line(line, length);
}

// The body's length comes back into a local and is dropped, so this call yields only the category
// and the pointers into line.
ZELM_API int zelm_debug_parse_message(char* line, char** destination, char** source, int* category,
                                      char** body) {
    zelm::state::LibraryScope library;
    // The body's length is the reader's business; callers measure the text.
    int length = 0;
    return zelm::messaging::debug_parse_line(line, destination, source, category, body, &length);
}

// Same argument order as zelm_recv_read_data, but served by the debug console layer.
ZELM_API int zelm_debug_read_data(int handle, int* category, char* buffer, int size, int* length) {
    zelm::state::LibraryScope library;
    return zelm::messaging::debug_read_data(handle, category, buffer, size, length);
}

// Both a receive state and a send state are handed on with the message parts.
ZELM_API int zelm_debug_save_data(int handle, const char* destination, const char* source,
                                  int category, const char* body, int recvState, int sendState) {
    zelm::state::LibraryScope library;
    return zelm::messaging::debug_save_data(handle, destination, source, category, body, recvState,
                                            sendState);
}

} // extern "C"
