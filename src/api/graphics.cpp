// The C interface of the graphics server client: thin wrappers that take
// the library lock and hand on to the clients layer.
#include "clients/graphics.h"
#include "state/library_lock.h"
#include "zelm.h"

extern "C" {

// Each graphics wrapper holds the library lock for its whole call. invoke, kill and get_handle
// take no arguments and return the clients layer's int.
ZELM_API int zelm_graphics_invoke(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_invoke();
}

ZELM_API int zelm_graphics_kill(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_kill();
}

ZELM_API int zelm_graphics_get_handle(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_get_handle();
}

// path goes to graphics_chdir unchanged.
ZELM_API int zelm_graphics_chdir(const char* path) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_chdir(path);
}

// save and load both pair a handle with a name and hand both on as given.
ZELM_API int zelm_graphics_save(int handle, const char* name) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_save(handle, name);
}

ZELM_API int zelm_graphics_load(int handle, const char* name) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_load(handle, name);
}

// Passes -1 in place of a reply size; zelm_graphics_open_n below passes the caller's size, and
// passes even a negative one unchanged.
ZELM_API int zelm_graphics_open(int handle, char* reply) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_open(handle, reply, -1);
}

ZELM_API int zelm_graphics_open_n(int handle, char* reply, int size) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_open(handle, reply, size);
}

// Takes no handle or reply buffer and returns the clients layer's int.
ZELM_API int zelm_graphics_open_test_only(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_open_test_only();
}

// close, clear, minimize and restore share one form: a handle and a name, handed on unchanged.
ZELM_API int zelm_graphics_close(int handle, const char* name) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_close(handle, name);
}

ZELM_API int zelm_graphics_clear(int handle, const char* name) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_clear(handle, name);
}

ZELM_API int zelm_graphics_minimize(int handle, const char* name) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_minimize(handle, name);
}

ZELM_API int zelm_graphics_restore(int handle, const char* name) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_restore(handle, name);
}

// Each call from here through zelm_graphics_mgend returns nothing, so a caller gets no status from
// them. zelm_graphics_get_error_message is the one call in this file that returns a text.
ZELM_API void zelm_graphics_identify(const char* benchId) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_identify(benchId);
}

ZELM_API void zelm_graphics_mode(int mode) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_mode(mode);
}

// mgbegin and mgend take no arguments.
ZELM_API void zelm_graphics_mgbegin(void) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_mgbegin();
}

ZELM_API void zelm_graphics_caption(const char* text) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_caption(text);
}

// All six arguments go to graphics_swpvar in the order given.
ZELM_API void zelm_graphics_swpvar(const char* swpName, const char* text, int value1, int dataType,
                                   int dataForm, int value2) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_swpvar(swpName, text, value1, dataType, dataForm, value2);
}

// The two doubles a and b are handed on with the name as given.
ZELM_API void zelm_graphics_swptol(const char* name, double a, double b) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_swptol(name, a, b);
}

ZELM_API void zelm_graphics_auxvar(const char* name1, const char* name2, double a, double b) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_auxvar(name1, name2, a, b);
}

ZELM_API void zelm_graphics_uname(const char* uname, const char* text2, const char* text3,
                                  int mnameCount) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_uname(uname, text2, text3, mnameCount);
}

// meas and fnameCount are ints handed on after the name.
ZELM_API void zelm_graphics_mname(const char* name, int meas, int fnameCount) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_mname(name, meas, fnameCount);
}

ZELM_API void zelm_graphics_fname(const char* name, const char* text2, int dataType, int dataForm,
                                  int value) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_fname(name, text2, dataType, dataForm, value);
}

ZELM_API void zelm_graphics_grid_topology_length(int length) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_grid_topology_length(length);
}

ZELM_API void zelm_graphics_mgend(void) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_mgend();
}

// Returns the clients layer's pointer as it is; this wrapper makes no copy of the text.
ZELM_API const char* zelm_graphics_get_error_message(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_error_message();
}

// begin_data and end_data return ints, while zelm_graphics_data between them returns nothing.
ZELM_API int zelm_graphics_begin_data(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_begin_data();
}

// values is a void** handed on unchanged; the wrapper does not look at it.
ZELM_API void zelm_graphics_data(void** values) {
    zelm::state::LibraryScope library;
    zelm::clients::graphics_data(values);
}

ZELM_API int zelm_graphics_end_data(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_end_data();
}

// Returns a double from the clients layer, under the lock like the rest.
ZELM_API double zelm_graphics_nan(void) {
    zelm::state::LibraryScope library;
    return zelm::clients::graphics_nan();
}

} // extern "C"
