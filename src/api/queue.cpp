// The C interface: the message queue and its out-of-band channel.
//
// Thin wrappers: each takes the library lock where the call runs library
// code (not on the threads' own entry points, nor where a call must not
// wait for it) and hands on to the layer that does the work.
#include <cstdarg>

#include "api/hooks.h"
#include "messaging/queue.h"
#include "state/library_lock.h"
#include "zelm.h"

extern "C" {

// This queues a message against a peer handle. zelm_queue_put_msg instead names the source and
// destination as strings.
ZELM_API int zelm_put_msg_in_queue(int handle, int category, const char* text, int length) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_entry_message(handle, category, text, length);
}

// This is the same call as zelm_queue_flush_queue further down; both names run
// messaging::queue_flush_queue.
ZELM_API int zelm_flush_queue(void) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_flush_queue();
}

// Pair this with zelm_queue_deinit; both go to the messaging queue layer.
ZELM_API int zelm_queue_init(void) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_init();
}

// This passes the body and its length separately, so the body is not assumed to be NUL-terminated.
// The category travels with it.
ZELM_API int zelm_queue_put_msg(const char* source, const char* destination, const char* body,
                                int category, int length) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_put_msg(source, destination, body, category, length);
}

// The three char** arguments are out parameters; the callee sets the pointers, and the int
// pointers receive the category and length.
ZELM_API int zelm_queue_get_msg(char** source, char** destination, char** body, int* category,
                                int* length) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_get_msg(source, destination, body, category, length);
}

// This has the same out-parameter shape as zelm_queue_get_msg, but it reads from the out-of-band
// channel.
ZELM_API int zelm_queue_get_outband_msg(char** source, char** destination, char** body,
                                        int* category, int* length) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_get_outband_msg(source, destination, body, category, length);
}

ZELM_API int zelm_queue_has_msg(void) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_has_msg();
}

// This has the same argument shape as zelm_queue_get_msg: three char** outs followed by two int
// outs.
ZELM_API int zelm_queue_get_signal_msg(char** arg1, char** arg2, char** arg3, int* arg4,
                                       int* arg5) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_get_signal_msg(arg1, arg2, arg3, arg4, arg5);
}

// The va_list starts after set, is read only inside queue_set_waitcat, and is ended before
// returning. The list is therefore never used after va_end, and the lock covers the whole walk.
ZELM_API int zelm_queue_set_waitcat(int** set, ...) {
    zelm::state::LibraryScope library;
    va_list categories;
    va_start(categories, set);
    int result = zelm::messaging::queue_set_waitcat(set, categories);
    va_end(categories);
    return result;
}

// This frees what zelm_queue_set_waitcat built in the same set pointer.
ZELM_API int zelm_queue_free_waitcat(int** set) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_free_waitcat(set);
}

// This attaches the int set to a peer handle. zelm_queue_get_outband hands a copy back through a
// pointer to a pointer.
ZELM_API int zelm_queue_set_outband(int handle, int* set) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_set_outband(handle, set);
}

ZELM_API int zelm_queue_get_outband(int** copy) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_get_outband(copy);
}

// This takes no arguments and resets the out-of-band state as a whole.
ZELM_API int zelm_queue_reset_outband(void) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_reset_outband();
}

ZELM_API int zelm_queue_outband_on(void) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_outband_on();
}

// The answer is based only on the source and category; no body is needed.
ZELM_API int zelm_queue_is_outband_chan(const char* source, int category) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_is_outband_chan(source, category);
}

// This takes the same fields that a queued message carries, so a message just read can be tested
// as it is.
ZELM_API int zelm_queue_is_signal_msg(const char* source, int category, const char* body,
                                      int length) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_is_signal_msg(source, category, body, length);
}

ZELM_API int zelm_queue_free_processed_msg(void) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_free_processed_msg();
}

// This duplicates zelm_flush_queue above; the two names share one implementation.
ZELM_API int zelm_queue_flush_queue(void) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_flush_queue();
}

ZELM_API int zelm_queue_deinit(void) {
    zelm::state::LibraryScope library;
    return zelm::messaging::queue_deinit();
}

} // extern "C"
