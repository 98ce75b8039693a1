// corvanesess: the family's status server. Programs open sessions and send
// warning, progress and information messages to them (zelm_status_*); each
// message is shown at once on the server's output, its kind in front:
//
//   [1234] WARNING  disk almost full | /data
//
// The output is standard error (the daemon's log, or the terminal), or the
// file named by CORVANESESS_LOG (a plain name in the server's directory,
// appended to). Messages arrive as DATA and are taken in order; CMD "SYNC"
// is answered DONE once everything before it is shown, and CMD
// "SS_HISTORY n" answers a session's messages. Every command may also come
// as CMD, answered DONE or ERROR; a bad DATA command is logged.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "server_kit.h"
#include "sessions.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

// The shown lines' destination: the log file when one is asked for and
// can be opened, else standard error.
std::unique_ptr<std::FILE, FileCloser> open_log() {
    const char* name = std::getenv("CORVANESESS_LOG");
    if (!name || !*name) return nullptr;
    if (!kit::safe_name(name)) {
        kit::log_line(std::string("CORVANESESS_LOG is not a plain file name: ") + name);
        return nullptr;
    }
    int fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        kit::log_line(std::string(name) + ": " + std::strerror(errno));
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "a");
    if (!f) ::close(fd);
    return std::unique_ptr<std::FILE, FileCloser>(f);
}

} // namespace

int main(int argc, char** argv) {
    int parent = -1;
    std::unique_ptr<std::FILE, FileCloser> log;
    std::unique_ptr<corvanesess::Sessions> sessions;
    return kit::serve("corvanesess", &argc, argv, &parent, [&](int, int, std::string_view text) {
        if (!sessions) {
            log = open_log();
            sessions = std::make_unique<corvanesess::Sessions>(log ? log.get() : stderr);
        }
        return sessions->command(text);
    });
}
