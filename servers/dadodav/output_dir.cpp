// The output directory, on a descriptor.
#include "output_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dadodav {
namespace {

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string os_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

bool safe_name(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    for (char c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

OutputDir::OutputDir() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    char cwd[4096];
    path_ = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
}

OutputDir::~OutputDir() {
    if (fd_ >= 0) ::close(fd_);
}

bool OutputDir::change(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno); // the caller names the directory
        return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    // What the index and the log call it; opening never goes by this text.
    char resolved[4096];
    path_ = ::realpath(path.c_str(), resolved) ? resolved : path;
    return true;
}

bool OutputDir::write(const std::string& name, std::string_view data, std::string& error) {
    if (!safe_name(name)) {
        error = "unsafe file name";
        return false;
    }
    std::string aside = "." + name + ".part";
    // Whatever else sits at the aside name is refused, not used: a FIFO
    // would block the open (and the server with it) until someone read,
    // and a second link would let the truncation reach another file. A
    // regular file of its own is one left by an earlier write.
    Fd f(::openat(fd_, aside.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0644));
    struct stat st {};
    if (f.fd < 0 && errno != ELOOP && errno != ENXIO) {
        error = os_error(("cannot write " + aside).c_str());
        return false;
    }
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        error = aside + ": not a regular file with a single link";
        return false;
    }
    if (::ftruncate(f.fd, 0) != 0) {
        error = os_error(("cannot write " + aside).c_str());
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = os_error(("cannot write " + aside).c_str());
            ::unlinkat(fd_, aside.c_str(), 0);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::renameat(fd_, aside.c_str(), fd_, name.c_str()) != 0) {
        error = os_error(("cannot rename " + aside + " to " + name).c_str());
        ::unlinkat(fd_, aside.c_str(), 0);
        return false;
    }
    return true;
}

bool OutputDir::read(const std::string& name, std::string& data, size_t limit, std::string& error) {
    if (!safe_name(name)) {
        error = "unsafe file name";
        return false;
    }
    Fd f(::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (f.fd < 0) {
        error = os_error("cannot open");
        return false;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (static_cast<size_t>(st.st_size) > limit) {
        error = "file too large";
        return false;
    }
    data.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = os_error("cannot read");
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > limit) {
            error = "file too large";
            return false;
        }
    }
    return true;
}

} // namespace dadodav
