// The C interface: utilities, categories and errors.
//
// Thin wrappers: each takes the library lock where the call runs library
// code (not on the threads' own entry points, nor where a call must not
// wait for it) and hands on to the layer that does the work.
#include "state/util.h"
#include "api/hooks.h"
#include "state/errors.h"
#include "state/library_lock.h"
#include "zelm.h"

extern "C" {

ZELM_API int zelm_util_category_to_int(const char* word, int* code) {
    zelm::state::LibraryScope library;
    return zelm::state::category_to_int(word, code);
}

ZELM_API int zelm_util_int_to_category(int code, char* word) {
    zelm::state::LibraryScope library;
    return zelm::state::int_to_category(code, word);
}

ZELM_API int zelm_get_error_no(void) {
    zelm::state::LibraryScope library;
    return zelm::state::error_number();
}

ZELM_API const char* zelm_get_error_message(int code) {
    return zelm::state::error_message(code);
}

ZELM_API int zelm_no_memory_msg(size_t threshold, size_t request, char** message) {
    zelm::state::LibraryScope library;
    return zelm::state::no_memory_message(threshold, request, message);
}

ZELM_API int zelm_util_strcpy(char** field, const char* src) {
    zelm::state::LibraryScope library;
    return zelm::state::assign_string(field, src);
}

ZELM_API int zelm_util_strlen(const char* s) {
    zelm::state::LibraryScope library;
    return zelm::state::string_length(s);
}

ZELM_API int zelm_util_compress_args(char** argv, int index, int* argc, int count) {
    zelm::state::LibraryScope library;
    return zelm::state::compress_args(argv, index, argc, count);
}

ZELM_API int zelm_util_sleep(int seconds, int milliseconds) {
    return zelm::state::sleep(seconds, milliseconds);
}

ZELM_API int zelm_sleep(int seconds, int milliseconds) {
    zelm::state::LibraryScope library;
    return zelm::state::sleep(seconds, milliseconds);
}

ZELM_API void zelm_util_sigaction(int arg1) {
    zelm::state::ignore_signal(arg1);
}

} // extern "C"
