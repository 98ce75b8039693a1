// What messaging asks of the application layer above it: dispatch ends the
// process on KILL and carries out ENABLE, DISABLE and NOTIFY, which start,
// silence and re-address peers; the main loop shuts down when the daemon is
// gone. The application layer installs these before any exported call can
// reach them (api/hooks.h); messaging only calls through them.
#pragma once

namespace zelm::messaging {

struct ApplicationHooks {
    int (*shutdown)();                                               // zelm_deinit
    int (*enable_program)(const char* program, const char* address); // ENABLE
    int (*disable_program)(const char* program);                     // DISABLE
    int (*apply_notice)(const char* text);                           // NOTIFY
    void (*end_process)(); // ends the process without the exit notice
};

void set_application_hooks(const ApplicationHooks& hooks);
const ApplicationHooks& application_hooks();

} // namespace zelm::messaging
