// Small utilities of the public interface: owned-string assignment, argv
// compression, sleeping.
#include <cstdlib>
#include <cstring>

#include "core/library_lock.h"
#include "core/state.h"
#include "platform/platform.h"
#include "support/kbl.h"

extern "C" {

ZELM_API int zelm_util_strcpy(char** field, const char* src) {
    zelm::core::LibraryScope library;
    if (*field && src && std::strcmp(*field, src) == 0) return 1;
    std::free(*field);
    *field = nullptr;
    if (!src || !*src) return 1;
    size_t size = std::strlen(src) + 1;
    char* copy = static_cast<char*>(kbl_malloc(size));
    if (!copy) return zelm::core::fail(ZELM_E_MALLOC);
    std::memcpy(copy, src, size);
    *field = copy;
    return 1;
}

ZELM_API int zelm_util_strlen(const char* s) {
    zelm::core::LibraryScope library;
    return s ? static_cast<int>(std::strlen(s)) : 0;
}

ZELM_API int zelm_util_compress_args(char** argv, int index, int* argc, int count) {
    zelm::core::LibraryScope library;
    for (int i = index; i + count < *argc; ++i)
        argv[i] = argv[i + count];
    *argc -= count;
    // Keep argv NULL-terminated as main() received it.
    if (count > 0 && *argc >= 0) argv[*argc] = nullptr;
    return 1;
}

ZELM_API int zelm_util_sleep(int seconds, int milliseconds) {
    zelm::platform::sleep_ms(seconds * 1000L + milliseconds);
    return 1;
}

ZELM_API int zelm_sleep(int seconds, int milliseconds) {
    zelm::core::LibraryScope library;
    return zelm_util_sleep(seconds, milliseconds);
}

// Signals need no blocking around the queue here; also serves as a callback
// that does nothing.
ZELM_API void zelm_util_sigaction(int) {}

} // extern "C"
