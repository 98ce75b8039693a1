// Paths and the working directory on POSIX.
#include "platform/posix_error.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zelm::platform {

// Uses stat, so a symbolic link reports the kind of its target and a dangling link fails like a
// missing path; kind is written only on success.
bool path_kind(const char* path, PathKind& kind) {
    struct stat st;
    if (::stat(path, &st) != 0) {
        set_last_error_from_errno();
        return false;
    }
    // Anything neither a directory nor a regular file, such as a socket, FIFO or device, is other.
    kind = S_ISDIR(st.st_mode)   ? PathKind::directory
           : S_ISREG(st.st_mode) ? PathKind::regular
                                 : PathKind::other;
    return true;
}

bool remove_file(const char* path) {
    if (::unlink(path) == 0) return true;
    set_last_error_from_errno();
    return false;
}

bool current_directory(char* buffer, size_t size) {
    // getcwd fails when the path and its NUL do not fit in size bytes.
    if (::getcwd(buffer, size)) return true;
    set_last_error_from_errno();
    return false;
}

bool change_directory(const char* path) {
    if (::chdir(path) == 0) return true;
    set_last_error_from_errno();
    return false;
}

} // namespace zelm::platform
