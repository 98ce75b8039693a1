// The controlling terminal, for the few messages that wait for a user.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix_error.h"

namespace zelm::platform {

bool terminal_confirm(const char* message, const char* prompt) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        set_last_error_from_errno();
        return false;
    }
    for (const char* text : {message, prompt}) {
        if (text && ::write(fd, text, std::strlen(text)) < 0) break;
    }
    char byte;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return true;
}

} // namespace zelm::platform
