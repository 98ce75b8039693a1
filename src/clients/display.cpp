// The display and dataset clients. Each handle is found or started on
// demand and kept while its server lives; a dead display server is killed
// and replaced at the next dds_invoke. The window commands keep the exact
// lengths the servers read, trailing NUL bytes included.
#include "clients/display.h"

#include <string>
#include <vector>

#include "app/app.h"
#include "clients/server_start.h"
#include "state/handles.h"
#include "support/kbl.h"
#include "zelm.h"

namespace zelm::clients {
namespace {

constexpr const char* kDisplayProgram = "corvanedds";
constexpr const char* kDatasetProgram = "corvanedss";

struct DisplayClient {
    int dds_handle = -1;
    bool dds_valid = false;
    int dataset_handle = -1;
    bool dataset_valid = false;
    int merged = -1; // read once: 1 merged, 0 separate
};

DisplayClient& display() {
    static DisplayClient client;
    return client;
}

} // namespace

int dds_invoke() {
    DisplayClient& d = display();
    if (d.dds_valid && d.dds_handle >= 0) {
        int status = ZELM_STATUS_DEAD;
        if (ask_server_status(d.dds_handle, &status) && status != ZELM_STATUS_DEAD)
            return d.dds_handle;
        zelm::app::kill(d.dds_handle);
    }
    d.dds_valid = false;
    d.dds_handle = -1;
    int count = zelm::app::num_chan(-1);
    for (int i = 0; i < count && i < ZELM_MAX_ENTRIES; ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        if (e.entryState == ENTRY_ACTIVE && e.program &&
            kbl_strcmp(e.program, kDisplayProgram) == 0) {
            d.dds_valid = true;
            d.dds_handle = i;
            return i;
        }
    }
    int handle = -1;
    if (!start_server(&handle, kDisplayProgram, nullptr, 1)) return -1;
    d.dds_handle = handle;
    d.dds_valid = true;
    return handle;
}

int dds_new_win(int handle) {
    // Seven letters and one NUL.
    return zelm::app::send_message(handle, ZELM_CMD, "new_win", 8);
}

int dds_close(int handle) {
    // Nine letters and two NULs.
    static const char kClose[11] = {'c', 'l', 'o', 's', 'e', '_', 'w', 'i', 'n', '\0', '\0'};
    return zelm::app::send_message(handle, ZELM_CMD, kClose, 11);
}

int dds_open(int handle, const char* file) {
    std::string text = std::string("open_file ") + (file ? file : "");
    return zelm::app::send_message(handle, ZELM_CMD, text.c_str(), 0);
}

int dataset_is_merged() {
    DisplayClient& d = display();
    if (d.merged < 0) {
        d.merged = 1;
        const char* value = kbl_getenv("USE_DATASET_SERVER");
        if (value) {
            char c = value[0];
            if (c == 'y' || c == 'Y' || (c >= '1' && c <= '9')) d.merged = 0;
        }
    }
    return d.merged;
}

int dataset_invoke() {
    DisplayClient& d = display();
    if (d.dataset_valid) {
        if (d.dataset_handle >= 0) {
            int status = 0;
            if (ask_server_status(d.dataset_handle, &status)) return d.dataset_handle;
            zelm::app::kill(d.dataset_handle);
            d.dataset_handle = -1;
        }
        d.dataset_valid = false;
    }
    if (dataset_is_merged()) {
        d.dataset_handle = dds_invoke();
        d.dataset_valid = true;
        return d.dataset_handle;
    }
    int handle = -1;
    if (!start_server(&handle, kDatasetProgram, "", 0)) return -1;
    d.dataset_handle = handle;
    d.dataset_valid = true;
    return handle;
}

} // namespace zelm::clients
