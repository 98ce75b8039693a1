// Starting a client's server and asking its status (see server_start.h).
#include "clients/server_start.h"

#include <vector>

#include "app/app.h"
#include "zelm.h"

namespace zelm::clients {

bool start_server(int* handle, const char* program, const char* args, int fReinvoke) {
    std::vector<char> refusal(ZELM_MAX_TEXT_SIZE + 1);
    return zelm::app::invoke(handle, program, nullptr, args, fReinvoke, refusal.data(), nullptr) !=
           0;
}

bool ask_server_status(int handle, int* status) {
    std::vector<char> answer(ZELM_MAX_TEXT_SIZE + 1);
    return zelm::app::query_status(handle, status, answer.data()) != 0;
}

} // namespace zelm::clients
