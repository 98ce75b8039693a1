// The C interface: messages on a peer, packets, reading, dispatch and the
// callbacks.
//
// Thin wrappers: each takes the library lock where the call runs library
// code (not on the threads' own entry points, nor where a call must not
// wait for it) and hands on to the layer that does the work.
#include "api/hooks.h"
#include "app/app.h"
#include "messaging/callbacks.h"
#include "messaging/dispatch.h"
#include "messaging/reader.h"
#include "messaging/sender.h"
#include "messaging/stream_buffer.h"
#include "state/library_lock.h"
#include "wire/packet.h"
#include "zelm.h"

extern "C" {

// Sets the global callback and returns nothing, while zelm_set_callback below returns the
// messaging layer's int.
ZELM_API void zelmP_set_callback(ZelmCallback callback) {
    zelm::state::LibraryScope library;
    zelm::messaging::set_global_callback(callback);
}

ZELM_API int zelm_set_callback(ZelmCallback callback) {
    zelm::state::LibraryScope library;
    return zelm::messaging::set_callback(callback);
}

// noGlobal is handed on with the handle's own callback for set_local_callback to act on.
ZELM_API int zelm_set_local_callback(int handle, ZelmCallback callback, int noGlobal) {
    zelm::state::LibraryScope library;
    return zelm::messaging::set_local_callback(handle, callback, noGlobal);
}

ZELM_API void zelmP_call_callback(int handle) {
    zelm::state::LibraryScope library;
    zelm::messaging::call_callback(handle);
}

// Takes the message already split into source, destination, body, category and length.
ZELM_API int zelm_parse_message(const char* source, const char* destination, const char* body,
                                int category, int length) {
    zelm::state::LibraryScope library;
    return zelm::messaging::parse_message(source, destination, body, category, length);
}

// Same signature as zelm_recv_parse_message below, but handed to parse_packet instead of
// parse_incoming. packet is a non-const char pointer, and the parts come back through the pointer
// arguments.
ZELM_API int zelm_recv_parse_message_dro(char* packet, int length, char** destination,
                                         char** source, int* category, char** body,
                                         int* bodyLength) {
    zelm::state::LibraryScope library;
    return zelm::messaging::parse_packet(packet, length, destination, source, category, body,
                                         bodyLength);
}

ZELM_API int zelm_recv_parse_message(char* packet, int length, char** destination, char** source,
                                     int* category, char** body, int* bodyLength) {
    zelm::state::LibraryScope library;
    return zelm::messaging::parse_incoming(packet, length, destination, source, category, body,
                                           bodyLength);
}

// notify is handed on unchanged.
ZELM_API int zelm_recv_read_and_parse_message(int notify) {
    zelm::state::LibraryScope library;
    return zelm::messaging::read_and_dispatch_one(notify);
}

ZELM_API int zelm_recv_read_and_parse_message_dro(int arg1, int socket) {
    zelm::state::LibraryScope library;
    return zelm::messaging::read_and_dispatch_from_socket(arg1, socket);
}

ZELM_API int zelm_recv_find_entry_exact(const char* address, int exact) {
    zelm::state::LibraryScope library;
    return zelm::messaging::recv_find_entry(address, exact);
}

// send_init and recv_init take no arguments and return the messaging layer's int.
ZELM_API int zelm_send_init(void) {
    zelm::state::LibraryScope library;
    return zelm::messaging::send_init();
}

// send_packet, send_packet_to_socket and send_packet_signal take the same five parts, and the _dro
// form adds a socket.
ZELM_API int zelm_send_packet(const char* destination, const char* source, int category,
                              const char* body, int length) {
    zelm::state::LibraryScope library;
    return zelm::messaging::send_packet(destination, source, category, body, length);
}

ZELM_API int zelm_send_packet_dro(const char* destination, const char* source, int category,
                                  const char* body, int length, int socket) {
    zelm::state::LibraryScope library;
    return zelm::messaging::send_packet_to_socket(destination, source, category, body, length,
                                                  socket);
}

ZELM_API int zelm_send_packet_signal(const char* destination, const char* source, int category,
                                     const char* body, int length) {
    zelm::state::LibraryScope library;
    return zelm::messaging::send_packet_signal(destination, source, category, body, length);
}

// Sends by handle rather than by destination and source addresses.
ZELM_API int zelm_send_send_msg(int handle, int category, const char* body, int length) {
    zelm::state::LibraryScope library;
    return zelm::messaging::send_to_entry(handle, category, body, length);
}

ZELM_API int zelm_recv_init(void) {
    zelm::state::LibraryScope library;
    return zelm::messaging::recv_init();
}

// The caller's size goes on unchanged here, while the next call passes -1 in place of a size.
ZELM_API int zelm_recv_read_data(int handle, int* category, char* buffer, int size, int* length) {
    zelm::state::LibraryScope library;
    return zelm::messaging::recv_read_data(handle, category, buffer, size, length);
}

ZELM_API int zelm_recv_read_data_from_ZelmInStreamData(int handle, int* category, char* buffer,
                                                       int* length) {
    zelm::state::LibraryScope library;
    return zelm::messaging::recv_read_buffered(handle, category, buffer, -1, length);
}

// zelm_send_msg and zelm_send_msg_as go through the application layer, not the messaging sender,
// and the _as form adds a from name.
ZELM_API int zelm_send_msg(int handle, int category, const char* text, int length) {
    zelm::state::LibraryScope library;
    return zelm::app::send_message(handle, category, text, length);
}

ZELM_API int zelm_send_msg_as(const char* from, int handle, int category, const char* text,
                              int length) {
    zelm::state::LibraryScope library;
    return zelm::app::send_message_as(from, handle, category, text, length);
}

// Passes -1 as the size, whereas zelm_recv_msg_n passes the caller's size.
ZELM_API int zelm_recv_msg(int handle, int* category, char* text) {
    zelm::state::LibraryScope library;
    return zelm::app::last_message(handle, category, text, -1);
}

// The build fails here if ZELM_MAX_TEXT_SIZE and the wire layer's kPacketLimit ever differ, which
// keeps the public limit and the packet limit the same number.
static_assert(ZELM_MAX_TEXT_SIZE == zelm::wire::kPacketLimit, "the header names the packet limit");

ZELM_API int zelm_recv_msg_n(int handle, int* category, char* text, int size) {
    zelm::state::LibraryScope library;
    // A text too long for the last buffer is taken again with a larger one.
    if (ZelmErrorNo == ZELM_E_TOO_LONG) ZelmErrorNo = 0;
    // The reset above touches only ZELM_E_TOO_LONG and leaves any other error number set. A
    // negative size is sent as 0, so size -5 becomes 0 and never the -1 that zelm_recv_msg uses.
    return zelm::app::last_message(handle, category, text, size < 0 ? 0 : size);
}

ZELM_API int zelm_read_data(int handle, int* category, char* buffer, int* length) {
    zelm::state::LibraryScope library;
    // Passes -1 in place of a size, as in zelm_recv_msg.
    return zelm::app::read_data(handle, category, buffer, -1, length);
}

ZELM_API int zelm_read_data_n(int handle, int* category, char* buffer, int size, int* length) {
    zelm::state::LibraryScope library;
    // Clamps a negative size to 0 like zelm_recv_msg_n, but does not clear ZelmErrorNo first.
    return zelm::app::read_data(handle, category, buffer, size < 0 ? 0 : size, length);
}

// maxLength goes on unclamped, unlike size in zelm_read_data_n.
ZELM_API int zelm_recv_data(int handle, int* category, char* buffer, int maxLength, int* length) {
    zelm::state::LibraryScope library;
    return zelm::app::receive_data(handle, category, buffer, maxLength, length);
}

} // extern "C"
