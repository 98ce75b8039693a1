// The C interface: standard I/O, the input and stderr threads, the main
// loop and the raw channel calls.
//
// Thin wrappers: each takes the library lock where the call runs library
// code (not on the threads' own entry points, nor where a call must not
// wait for it) and hands on to the layer that does the work.
#include "runtime/runtime.h"
#include "api/hooks.h"
#include "channel/channel.h"
#include "state/library_lock.h"
#include "zelm.h"

extern "C" {

// No LibraryScope is taken in the raw channel calls here; each goes straight to the channel layer.
ZELM_API int read_file_none_win(void) {
    return zelm::channel::wait_for_channel();
}

// read_file_win reads by channel handle through read_channel, and read_file_win_dro reads by
// socket through read_socket. Both report through outCount.
ZELM_API int read_file_win(int handle, void* buffer, unsigned count, unsigned* outCount) {
    return zelm::channel::read_channel(handle, buffer, count, outCount);
}

ZELM_API int read_file_win_dro(int socket, void* buffer, unsigned count, unsigned* outCount) {
    return zelm::channel::read_socket(socket, buffer, count, outCount);
}

// This is the write counterpart of read_file_win. The buffer is const, and the amount is reported
// through outCount.
ZELM_API int write_file_win(int handle, const void* buffer, unsigned count, unsigned* outCount) {
    return zelm::channel::write_channel(handle, buffer, count, outCount);
}

ZELM_API int write_file_win_dro(int socket, const void* buffer, unsigned count,
                                unsigned* outCount) {
    return zelm::channel::write_socket(socket, buffer, count, outCount);
}

// This is a thread body: arg1 is passed unchanged to input_thread_main, and the lock is not taken
// here.
ZELM_API void zelm_rad_thread(void* arg1) {
    zelm::runtime::input_thread_main(arg1);
}

// This starts the input thread without the lock; the thread itself enters at zelm_rad_thread.
ZELM_API int startStdinThread2(void) {
    return zelm::runtime::start_input_thread();
}

// The delta is passed to stdin_msg_count without the lock, and the count is returned.
ZELM_API int zelm_stdinMsgCount(int delta) {
    return zelm::runtime::stdin_msg_count(delta);
}

// Unlike the stdin counters around it, this takes the lock before registering a socket input.
ZELM_API int zelm_add_sock_input(int arg1, int previous) {
    zelm::state::LibraryScope library;
    return zelm::runtime::add_sock_input(arg1, previous);
}

ZELM_API int zelm_remove_input(void) {
    zelm::state::LibraryScope library;
    return zelm::runtime::remove_input();
}

// Pair this with zelm_deinit_multiple_intr_handler, which calls release_interrupts.
ZELM_API int zelm_init_multiple_intr_handler(void) {
    zelm::state::LibraryScope library;
    return zelm::runtime::hold_interrupts();
}

ZELM_API int zelm_deinit_multiple_intr_handler(void) {
    zelm::state::LibraryScope library;
    return zelm::runtime::release_interrupts();
}

// This takes no lock, like the stdin count calls: arg1 is passed on directly.
ZELM_API int zelm_queueMsgCount(int arg1) {
    return zelm::runtime::queue_msg_count(arg1);
}

ZELM_API int zelm_post_stdin_msg(void) {
    return zelm::runtime::post_stdin_msg();
}

ZELM_API int zelm_remove_stdin_msg(void) {
    return zelm::runtime::remove_stdin_msg();
}

// The accept entry point runs announce_idle under the lock.
ZELM_API int VLnvtAccept(void) {
    zelm::state::LibraryScope library;
    return zelm::runtime::announce_idle();
}

ZELM_API int zelm_rad_stdin_handler(void) {
    zelm::state::LibraryScope library;
    return zelm::runtime::stdin_handler();
}

// VLnvtMainLoop, VLMainLoop and VLMainLoopEx all run the same runtime::main_loop under the lock.
ZELM_API int VLnvtMainLoop(void) {
    zelm::state::LibraryScope library;
    return zelm::runtime::main_loop();
}

ZELM_API int VLMainLoop(void) {
    zelm::state::LibraryScope library;
    return zelm::runtime::main_loop();
}

ZELM_API int VLMainLoopEx(void) {
    zelm::state::LibraryScope library;
    return zelm::runtime::main_loop();
}

// This takes argc by value, unlike zelm_init, so the caller's count cannot change here.
ZELM_API int init_stdio(int argc, char** argv) {
    zelm::state::LibraryScope library;
    return zelm::runtime::init_stdio(argc, argv);
}

// This returns void and takes no lock; it goes to runtime::end_process.
ZELM_API void deinit_stdio(void) {
    zelm::runtime::end_process();
}

ZELM_API int zelm_get_stdout_handle(void) {
    zelm::state::LibraryScope library;
    return zelm::runtime::stdout_handle();
}

// The setter returns nothing; zelm_get_stdout_handle reads the value back.
ZELM_API void zelm_set_stdout_handle(int handle) {
    zelm::state::LibraryScope library;
    zelm::runtime::set_stdout_handle(handle);
}

ZELM_API int zelmDebugMode(void) {
    zelm::state::LibraryScope library;
    return zelm::runtime::ipc_debug_mode();
}

ZELM_API int dro_debugMode(void) {
    zelm::state::LibraryScope library;
    return zelm::runtime::dro_debug_mode();
}

// This is the stderr thread's body: arg1 goes unchanged to stderr_thread_main without the lock.
ZELM_API void zelm_rad_sock_thread(void* arg1) {
    zelm::runtime::stderr_thread_main(arg1);
}

} // extern "C"
