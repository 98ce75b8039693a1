// The C interface: timers.
//
// Thin wrappers: each takes the library lock and hands on to the layer
// that does the work.
#include "app/app.h"
#include "state/library_lock.h"
#include "zelm.h"

extern "C" {

ZELM_API int zelm_start_time(void) {
    zelm::state::LibraryScope library;
    return zelm::app::start_time();
}

ZELM_API int zelm_elapsed_time(int* seconds, int* microseconds) {
    zelm::state::LibraryScope library;
    return zelm::app::elapsed_time(seconds, microseconds);
}

ZELM_API int zelm_total_time(int* seconds, int* microseconds) {
    zelm::state::LibraryScope library;
    return zelm::app::total_time(seconds, microseconds);
}

ZELM_API int zelm_start_cpu_time(void) {
    zelm::state::LibraryScope library;
    return zelm::app::start_cpu_time();
}

ZELM_API int zelm_elapsed_cpu_time(double* seconds) {
    zelm::state::LibraryScope library;
    return zelm::app::elapsed_cpu_time(seconds);
}

ZELM_API int zelm_total_cpu_time(double* seconds) {
    zelm::state::LibraryScope library;
    return zelm::app::total_cpu_time(seconds);
}

} // extern "C"
