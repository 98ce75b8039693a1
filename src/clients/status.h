// The status server client: finds or starts the family's status server
// "corvanesess", hands out session numbers unique within the process and
// sends the server its short text commands. Internal; the C interface is
// in zelm.h (zelm_status_*), whose names these mirror.
#pragma once

namespace zelm::clients {

// Display texts and the other commands stay below this size.
constexpr int kStatusCommandSize = 5800;

int status_open_session();
int status_display(int session, int kind, const char* text, const char* text2, const char* text3);
int status_clear(int number);
int status_show_session(int session);
int status_close_session(int session);
int status_map();
int status_unmap();
int status_map_to_front(int on);
int status_sync();
int status_get_handle();

// The candidate session number for process id `pid` (before it is moved
// past the numbers already handed out).
int status_session_candidate(int pid);

} // namespace zelm::clients
