// What every client does with its server: start it through the daemon and
// ask whether it still runs. The daemon's refusal and the status text can
// be as long as a packet; neither is kept.
#pragma once

namespace zelm::clients {

// zelm_invoke of `program` on this host; false when it was refused.
bool start_server(int* handle, const char* program, const char* args, int fReinvoke);
// The status question; false when it failed, else the code in *status.
bool ask_server_status(int handle, int* status);

} // namespace zelm::clients
