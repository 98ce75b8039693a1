// Anonymous pipes with close-on-exec ends and a chosen capacity.
#include "platform/posix_error.h"

#include <fcntl.h>
#include <unistd.h>

namespace zelm::platform {

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end, size_t capacity) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        set_last_error_from_errno();
        return false;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // The kernel rounds up and may refuse; the default capacity also works.
    if (capacity > 0) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity));
    return true;
}

} // namespace zelm::platform
