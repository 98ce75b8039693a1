// The display server and dataset server clients: find or start the
// family's display server "corvanedds" and send it window and file
// commands, and find or start whichever program serves datasets (the
// display server itself, or "corvanedss" when USE_DATASET_SERVER asks for
// a separate one). Internal; the C interface is in zelm.h (zelm_dds_*,
// zelm_dataset_*), whose names these mirror.
#pragma once

namespace zelm::clients {

int dds_invoke();
int dds_new_win(int handle);
int dds_close(int handle);
int dds_open(int handle, const char* file);
int dataset_is_merged();
int dataset_invoke();

} // namespace zelm::clients
