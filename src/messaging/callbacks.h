// The application's callbacks: one global callback and one per entry.
// Internal; the C interface is in zelm.h.
#pragma once

#include "zelm.h"

namespace zelm::messaging {

void set_global_callback(ZelmCallback callback);
int set_callback(ZelmCallback callback);
int set_local_callback(int handle, ZelmCallback callback, int noGlobal);
// Runs the callbacks for `handle` (-1: the global one only).
void call_callback(int handle);

} // namespace zelm::messaging
