// The C interface: start-up, shut-down, starting and controlling peers, and
// which programs the process may talk to.
//
// Thin wrappers: each takes the library lock where the call runs library
// code (not on the threads' own entry points, nor where a call must not
// wait for it) and hands on to the layer that does the work.
#include "api/hooks.h"
#include "app/app.h"
#include "state/library_lock.h"
#include "state/state.h"
#include "zelm.h"

extern "C" {

// The LibraryScope is a local object, so the lock stays held until app::init returns. argc is
// passed by pointer, so the callee can change the count that the caller sees.
ZELM_API int zelm_init(int* argc, char** argv, int* handle) {
    zelm::state::LibraryScope library;
    return zelm::app::init(argc, argv, handle);
}

// The value in n is passed to app::num_chan unchanged, and its result is returned as it stands.
ZELM_API int zelm_num_chan(int n) {
    zelm::state::LibraryScope library;
    return zelm::app::num_chan(n);
}

// Even these plain queries take the lock, so they read the channel settings only between other
// library calls and never during one.
ZELM_API int zelm_chan_type(void) {
    zelm::state::LibraryScope library;
    return zelm::app::chan_type();
}

ZELM_API int zelm_get_chan_mode(void) {
    zelm::state::LibraryScope library;
    return zelm::app::chan_mode();
}

ZELM_API int zelm_if_asciionly(void) {
    zelm::state::LibraryScope library;
    return zelm::app::ascii_only();
}

// This calls app::init_line_buffer; the C name is kept for callers while the internal name
// differs.
ZELM_API int zelm_init_zelm_line(void) {
    zelm::state::LibraryScope library;
    return zelm::app::init_line_buffer();
}

// The handle is an int pointer, so app::invoke can write a handle back to the caller. errText is a
// caller buffer that app::invoke may fill.
ZELM_API int zelm_invoke(int* handle, const char* program, const char* host, const char* args,
                         int fReinvoke, char* errText, const char* workDir) {
    zelm::state::LibraryScope library;
    return zelm::app::invoke(handle, program, host, args, fReinvoke, errText, workDir);
}

// This takes the same arguments as zelm_invoke but is routed to app::invoke_nonblocking instead of
// app::invoke.
ZELM_API int zelm_invoke_ex(int* handle, const char* program, const char* host, const char* args,
                            int fReinvoke, char* errText, const char* workDir) {
    zelm::state::LibraryScope library;
    return zelm::app::invoke_nonblocking(handle, program, host, args, fReinvoke, errText, workDir);
}

// Unlike zelm_invoke, this takes invokeMode just before workDir and goes to
// app::invoke_outside_family. The arguments keep the order they were passed in.
ZELM_API int zelm_invoke_nonvelmor_program(int* handle, const char* program, const char* host,
                                           const char* args, int fReinvoke, char* errText,
                                           int invokeMode, const char* workDir) {
    zelm::state::LibraryScope library;
    return zelm::app::invoke_outside_family(handle, program, host, args, fReinvoke, errText,
                                            invokeMode, workDir);
}

// The handle is taken by value, so unlike zelm_invoke the callee cannot hand a handle back through
// it. The fNonVelmor flag selects between the family and outside-family cases in one call.
ZELM_API int zelmP_invoke_entry(int handle, const char* program, const char* host, const char* args,
                                int fReinvoke, int fNonVelmor, char* errText, int invokeMode,
                                const char* workDir) {
    zelm::state::LibraryScope library;
    return zelm::app::invoke_entry(handle, program, host, args, fReinvoke, fNonVelmor, errText,
                                   invokeMode, workDir);
}

// This is the same as zelmP_invoke_entry, but it goes to app::invoke_entry_nonblocking.
ZELM_API int zelmP_invoke_entry_ex(int handle, const char* program, const char* host,
                                   const char* args, int fReinvoke, int fNonVelmor, char* errText,
                                   int invokeMode, const char* workDir) {
    zelm::state::LibraryScope library;
    return zelm::app::invoke_entry_nonblocking(handle, program, host, args, fReinvoke, fNonVelmor,
                                               errText, invokeMode, workDir);
}

// Only a handle and an error buffer are passed; any detail of a failure comes back through
// errText.
ZELM_API int zelm_wait_until_invoked(int handle, char* errText) {
    zelm::state::LibraryScope library;
    return zelm::app::wait_until_invoked(handle, errText);
}

ZELM_API int zelmP_reinvoke_process(int handle) {
    zelm::state::LibraryScope library;
    return zelm::app::reinvoke(handle);
}

ZELM_API int zelm_kill(int handle) {
    zelm::state::LibraryScope library;
    return zelm::app::kill(handle);
}

// A size of -1 tells app::wait that no bound is placed on text, so the caller must supply a buffer
// large enough for any reply.
ZELM_API int zelm_wait(int handle, int* category, char* text, int* length, int disabledCategory,
                       int ignoreDebug) {
    zelm::state::LibraryScope library;
    return zelm::app::wait(handle, category, text, -1, length, disabledCategory, ignoreDebug);
}

// A negative size is clamped to 0 here, so a caller can never pass -1 by mistake and lift the
// bound. For example, a size of -5 becomes 0, which allows at most zero bytes, NUL included.
ZELM_API int zelm_wait_n(int handle, int* category, char* text, int size, int* length,
                         int disabledCategory, int ignoreDebug) {
    zelm::state::LibraryScope library;
    return zelm::app::wait(handle, category, text, size < 0 ? 0 : size, length, disabledCategory,
                           ignoreDebug);
}

ZELM_API int zelm_query_status(int handle, int* status, char* text) {
    zelm::state::LibraryScope library;
    return zelm::app::query_status(handle, status, text);
}

// This goes to app::status_code_of, which writes the code through the pointer. The return value
// reports whether the word was known.
ZELM_API int zelm_util_status_string_to_code(const char* word, int* code) {
    zelm::state::LibraryScope library;
    return zelm::app::status_code_of(word, code);
}

// The debug switch lives in the state layer, not in app, so both of the debug calls here go to
// zelm::state.
ZELM_API int zelm_debug_init(int on) {
    zelm::state::LibraryScope library;
    return zelm::state::debug_init(on);
}

ZELM_API int zelm_debug_true(void) {
    zelm::state::LibraryScope library;
    return zelm::state::debug_on();
}

// In the order that app::debug_invoke_entry declares them, the arguments are: handle, program,
// host, args, fReinvoke, outfile and errText.
ZELM_API int zelm_debug_invoke_entry(int arg1, const char* arg2, const char* arg3, const char* arg4,
                                     int arg5, const char* arg6, char* arg7) {
    zelm::state::LibraryScope library;
    return zelm::app::debug_invoke_entry(arg1, arg2, arg3, arg4, arg5, arg6, arg7);
}

// In order, the arguments are: handle, an out pointer for the status, and a text buffer.
ZELM_API int zelm_debug_query_status(int arg1, int* arg2, char* arg3) {
    zelm::state::LibraryScope library;
    return zelm::app::debug_query_status(arg1, arg2, arg3);
}

// After this call, the channel type becomes CHAN_NONE, and zelm_chan_type reports that.
ZELM_API int zelmP_close_chan(void) {
    zelm::state::LibraryScope library;
    return zelm::app::close_chan();
}

// This form names a peer handle. zelmP_enable_server_protocal below does the same for a program
// and address without a handle.
ZELM_API int zelm_enable_server(int handle, const char* program, const char* address) {
    zelm::state::LibraryScope library;
    return zelm::app::enable_server(handle, program, address);
}

ZELM_API int zelm_disable_server(int handle, const char* program) {
    zelm::state::LibraryScope library;
    return zelm::app::disable_server(handle, program);
}

ZELM_API int zelmP_enable_server_protocal(const char* program, const char* address) {
    zelm::state::LibraryScope library;
    return zelm::app::enable_program(program, address);
}

ZELM_API int zelmP_disable_server_protocal(const char* program) {
    zelm::state::LibraryScope library;
    return zelm::app::disable_program(program);
}

// The notice text is handed to app::apply_notice, which belongs with the server-enabling calls.
ZELM_API int zelmP_notify(const char* text) {
    zelm::state::LibraryScope library;
    return zelm::app::apply_notice(text);
}

// app::shutdown gives the exit notice and then ends the process. The lock guard is released only
// if the call returns.
ZELM_API int zelm_deinit(void) {
    zelm::state::LibraryScope library;
    return zelm::app::shutdown();
}

} // extern "C"
