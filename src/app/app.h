// The application layer: start-up and shut-down, starting and controlling
// peers through the daemon, the message operations on a peer, which
// programs the process may talk to, and the process's link to its daemon.
// Internal; the C interface is in zelm.h, whose names these mirror.
#pragma once

namespace zelm::app {

// Start-up (init.cpp, options.cpp).
int init(int* argc, char** argv, int* handle);
// Takes the library's "-dro_" options out of the command line. False only
// when a value cannot be copied (ZELM_E_MALLOC).
bool parse_options(int* argc, char** argv);
int num_chan(int n);
int chan_type();
int chan_mode();
int ascii_only();
int init_line_buffer();
// The hooks that messaging calls up through (messaging/application_hooks.h).
void install_application_hooks();

// Shut-down (shutdown.cpp): the exit notice, then the end of the process.
int shutdown();

// Starting and controlling peers (invoke.cpp).
int invoke(int* handle, const char* program, const char* host, const char* args, int fReinvoke,
           char* errText, const char* workDir);
int invoke_nonblocking(int* handle, const char* program, const char* host, const char* args,
                       int fReinvoke, char* errText, const char* workDir);
int invoke_outside_family(int* handle, const char* program, const char* host, const char* args,
                          int fReinvoke, char* errText, int invokeMode, const char* workDir);
int invoke_entry(int handle, const char* program, const char* host, const char* args, int fReinvoke,
                 int fNonVelmor, char* errText, int invokeMode, const char* workDir);
int invoke_entry_nonblocking(int handle, const char* program, const char* host, const char* args,
                             int fReinvoke, int fNonVelmor, char* errText, int invokeMode,
                             const char* workDir);
int wait_until_invoked(int handle, char* errText);
int reinvoke(int handle);
int kill(int handle);
// `size` bounds what is written to `text` (NUL included); -1 leaves the
// room to the caller.
int wait(int handle, int* category, char* text, int size, int* length, int disabledCategory,
         int ignoreDebug);
int query_status(int handle, int* status, char* text);
int status_code_of(const char* word, int* code);

// Message operations on a peer (exchange.cpp).
int send_message(int handle, int category, const char* text, int length);
int send_message_as(const char* from, int handle, int category, const char* text, int length);
int last_message(int handle, int* category, char* text, int size);
// `size` bounds a record and the END text (NUL included); -1 leaves the
// room to the caller.
int read_data(int handle, int* category, char* buffer, int size, int* length);
int receive_data(int handle, int* category, char* buffer, int maxLength, int* length);

// Which programs the process may talk to (serving.cpp).
int enable_server(int handle, const char* program, const char* address);
int disable_server(int handle, const char* program);
int enable_program(const char* program, const char* address);
int disable_program(const char* program);
int apply_notice(const char* text);

// The process and its daemon (daemon_link.cpp).
int set_status(int code, const char* text);
int send_status_to_daemon(int code);
int send_daemon_command(const char* command);
int set_chan_mode(int mode);
int broadcast(const char* text);
int send_trace(const char* text);
int serial_protocol(int handle, int on);
int serial_protocol_state(int handle);
int connect_entry_to_daemon(int handle);
int connect_to_daemon(int* handle);
int is_child_of_daemon();
int parent_info(char* name, char* id);
int own_address(char* buffer);
int server_address(const char* program, char** address);
int connect_server(int* handle, int owner, const char* server);

// Debug console mode's peers (debug_peers.cpp).
int debug_invoke_entry(int handle, const char* program, const char* host, const char* args,
                       int fReinvoke, const char* outfile, char* errText);
int debug_query_status(int handle, int* status, char* text);

// Joining and leaving a daemon (attach.cpp). Errors: 62 no "@" in the
// address, 64 attach under a daemon, 65 detach while alone, 66/67 refused
// or unanswered, 43 the daemon went away during a detach.
int attach(const char* word1, const char* word2, const char* dro_address, int port);
int detach();
// Closes the daemon channel; the channel type becomes CHAN_NONE.
int close_chan();
int connect_process(int* handle, const char* program, const char* address,
                    const char* host_address);

// Timers (timers.cpp).
int start_time();
int elapsed_time(int* seconds, int* microseconds);
int total_time(int* seconds, int* microseconds);
int start_cpu_time();
int elapsed_cpu_time(double* seconds);
int total_cpu_time(double* seconds);

} // namespace zelm::app
