// The C interface of the display, dataset and help clients and of the
// launchers: thin wrappers that take the library lock and hand on to the
// clients layer.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clients/display.h"
#include "clients/help.h"
#include "state/library_lock.h"
#include "support/kbl.h"
#include "zelm.h"

extern "C" {

// The dataset display calls below take a window handle, except this one, which starts the client.
ZELM_API int zelm_dds_invoke(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::dds_invoke();
}

ZELM_API int zelm_dds_new_win(int handle) {
    zelm::state::LibraryScope library;
    return zelm::clients::dds_new_win(handle);
}

ZELM_API int zelm_dds_close(int handle) {
    zelm::state::LibraryScope library;
    return zelm::clients::dds_close(handle);
}

// The file path is passed unchanged to dds_open with the window handle.
ZELM_API int zelm_dds_open(int handle, const char* file) {
    zelm::state::LibraryScope library;
    return zelm::clients::dds_open(handle, file);
}

ZELM_API int zelm_dataset_is_merged(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::dataset_is_merged();
}

ZELM_API int zelm_dataset_invoke(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::dataset_invoke();
}

ZELM_API int zelm_help_invoke(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::help_invoke();
}

ZELM_API int zelm_help_get_handle(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::help_get_handle();
}

ZELM_API int zelm_help_kill(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::help_kill();
}

ZELM_API int zelm_help_get_version(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::help_get_version();
}

// The url is passed unchanged to help_open_url.
ZELM_API int zelm_help_open_url(const char* url) {
    zelm::state::LibraryScope library;
    return zelm::clients::help_open_url(url);
}

ZELM_API int zelm_help_weblinked_error(const char* text) {
    zelm::state::LibraryScope library;
    return zelm::clients::help_weblinked_error(text);
}

// The message buffer must hold ZELM_HELP_MESSAGE_SIZE bytes; zelm_help_open_n lets the caller name
// the size instead.
ZELM_API int zelm_help_open(const char* book, const char* topic, int* attention, char* message) {
    zelm::state::LibraryScope library;
    return zelm::clients::help_open(book, topic, attention, message, ZELM_HELP_MESSAGE_SIZE);
}

// Unlike zelm_wait_n, size is passed unchanged, so no clamping is done here.
ZELM_API int zelm_help_open_n(const char* book, const char* topic, int* attention, char* message,
                              int size) {
    zelm::state::LibraryScope library;
    return zelm::clients::help_open(book, topic, attention, message, size);
}

// This is help_open with the topic fixed to "Manuals" and the default message size.
ZELM_API int zelm_help_manual(const char* book, int* attention, char* message) {
    zelm::state::LibraryScope library;
    return zelm::clients::help_open(book, "Manuals", attention, message, ZELM_HELP_MESSAGE_SIZE);
}

// This returns the pointer from clients::help_error_message unchanged.
ZELM_API const char* zelm_help_get_error_message(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::help_error_message();
}

// This formats into a stack buffer of kSolvedMessageSize, so longer output is cut off. The copy
// uses strlen and not n, so it is the cut-off length. A null fmt or a failed format yields an
// empty string, and a failed allocation returns null.
ZELM_API char* zelm_help_get_error_solved_message(const char* fmt, ...) {
    char text[zelm::clients::kSolvedMessageSize];
    va_list args;
    va_start(args, fmt);
    int n = fmt ? std::vsnprintf(text, sizeof text, fmt, args) : -1;
    va_end(args);
    if (n < 0) text[0] = '\0';
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(kbl_malloc(length + 1));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

// This takes no arguments and returns the result of clients::dftool_invoke.
ZELM_API int zelm_dftool_invoke(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::dftool_invoke();
}

ZELM_API int zelm_instrument_invoke(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::instrument_invoke();
}

// The old and current instrument launchers are separate entry points in the clients layer.
ZELM_API int zelm_instrument_invoke_old(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::instrument_invoke_old();
}

} // extern "C"
