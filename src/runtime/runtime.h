// The runtime: standard I/O set-up, the input thread, the stderr thread and
// the serving program's main loop. Internal; the C interface is in zelm.h.
#pragma once

namespace zelm::runtime {

// Standard I/O set-up (stdio.cpp): takes the daemon channel into private
// descriptors and keeps it from the rest of the process.
int init_stdio(int argc, char** argv);
// Ends the process: on the application's thread through exit(), from the
// input thread (KILL) at once after flushing with a deadline.
void end_process();
bool stdio_ready();
// The console-line body leaves debug console mode when its source goes.
void clear_dro_debug();
int stdout_handle();
void set_stdout_handle(int handle);
int ipc_debug_mode();
int dro_debug_mode();
// The stderr thread's body: each line written to standard error goes to the
// daemon as STDERR.
void stderr_thread_main(void*);

// The input thread (input_thread.cpp).
void input_thread_main(void*);
int start_input_thread();
int stdin_msg_count(int delta);
int add_sock_input(int socket, int previous);
int remove_input();
int hold_interrupts();
int release_interrupts();
// Stand-ins of the pipe notification, which the inbox made unnecessary.
int queue_msg_count(int delta);
int post_stdin_msg();
int remove_stdin_msg();

// The main loop (main_loop.cpp).
int announce_idle();
int stdin_handler();
int main_loop();

} // namespace zelm::runtime
