// Confinement of the file service's paths to the file root; see file_root.h.
#include "file_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace zelm::daemon {
namespace {

// Called through syscall(). The mode is passed only with O_CREAT because openat2 refuses a nonzero
// mode for an open that creates nothing. Failure returns -1 with errno, which is ENOSYS where the
// kernel lacks the call.
int sys_openat2(int dirfd, const char* path, int flags, mode_t mode, unsigned long long resolve) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

std::string canonical(const std::string& path) {
    // realpath resolves symlinks, "." and "..", and fails for a path that does not exist. The
    // empty string returned then is treated by every caller as failure.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// `path` inside `root` (both canonical): the part below it, "" for the root.
bool below(const std::string& root, std::string_view path, std::string& rest) {
    // With "/" as root every absolute path lies inside: "/etc/x" gives "etc/x".
    if (root == "/") {
        rest = std::string(path.substr(1));
        return true;
    }
    if (path == root) {
        rest.clear();
        return true;
    }
    // The separator check stops root "/srv/r" from claiming "/srv/rx"; "/srv/r/a/b" gives "a/b".
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
        rest = std::string(path.substr(root.size() + 1));
        return true;
    }
    return false;
}

// Empty and "." parts are dropped, while ".." is kept for the caller to handle: "a//./b/.." gives
// [a, b, ..].
std::vector<std::string_view> components(std::string_view rel) {
    std::vector<std::string_view> parts;
    while (!rel.empty()) {
        size_t slash = rel.find('/');
        std::string_view part = rel.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        rel.remove_prefix(slash + 1);
    }
    return parts;
}

std::string describe(int err) {
    switch (err) {
    case EXDEV:
        return "path leaves the file root";
    case ELOOP:
        return "path goes through a symbolic link that is not followed";
    default:
        return std::strerror(err);
    }
}

} // namespace

// An empty path_ or an unopened root_ leaves ok() false.
FileRoot::FileRoot(const std::string& dir, bool force_walk) {
    path_ = canonical(dir.empty() ? "." : dir);
    if (path_.empty()) return;
    root_.reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_) return;
    // The fallback is the default. openat2 is chosen only when a probe that resolves "." beneath
    // the root succeeds, which fails where the call is missing or filtered.
    method_ = Method::walk;
    if (!force_walk) {
        UniqueFd probe(sys_openat2(root_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                                   RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
        if (probe) method_ = Method::openat2;
    }
}

bool FileRoot::relative(std::string_view work_dir, std::string_view request, std::string& rel,
                        std::string& reason) const {
    if (request.empty()) {
        reason = "empty path";
        return false;
    }
    if (request.find('\0') != std::string_view::npos) {
        reason = "path holds a NUL byte";
        return false;
    }
    // Absolute requests are checked only lexically. Any ".." inside them stays in rel and is
    // confined at open time. The root itself, "/srv/r", becomes ".".
    if (request.front() == '/') {
        if (!below(path_, request, rel)) {
            reason = "absolute path outside the file root";
            return false;
        }
        if (rel.empty()) rel = ".";
        return true;
    }
    // A relative request gets the working directory's part below the root as prefix. With root
    // /srv/r, working directory /srv/r/a and request b/c, rel is a/b/c. That directory must exist
    // for realpath.
    std::string dir = canonical(work_dir.empty() ? "." : std::string(work_dir));
    std::string base;
    if (dir.empty() || !below(path_, dir, base)) {
        reason = "working directory outside the file root";
        return false;
    }
    rel = base.empty() ? std::string(request) : base + "/" + std::string(request);
    return true;
}

UniqueFd FileRoot::open(const std::string& rel, int flags, mode_t mode, std::string& reason) const {
    return method_ == Method::openat2 ? open_openat2(rel, flags, mode, reason)
                                      : open_walk(rel, flags, mode, reason);
}

UniqueFd FileRoot::open_openat2(const std::string& rel, int flags, mode_t mode,
                                std::string& reason) const {
    // At most 8 tries. If every one meets EAGAIN, the reason describes EAGAIN.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = sys_openat2(root_.get(), rel.c_str(), flags | O_CLOEXEC, mode,
                             RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
        if (fd >= 0) return UniqueFd(fd);
        // EAGAIN: a rename raced the walk; the kernel asks for a retry.
        if (errno != EAGAIN) break;
    }
    reason = describe(errno);
    return UniqueFd();
}

UniqueFd FileRoot::open_walk(const std::string& rel, int flags, mode_t mode,
                             std::string& reason) const {
    std::vector<std::string_view> parts = components(rel);
    std::vector<UniqueFd> held; // held.back() is the current directory
    // The stack starts with a fresh descriptor of the root. Since up() never pops it, ".." can
    // climb no higher than the root.
    held.emplace_back(::openat(root_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held.back()) {
        reason = std::strerror(errno);
        return UniqueFd();
    }
    auto up = [&]() {
        if (held.size() == 1) return false;
        held.pop_back();
        return true;
    };
    // Every component but the last must be a real directory. "a/../b" opens a, pops back to the
    // root on "..", then opens b there as the last part.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "..") {
            if (!up()) {
                reason = describe(EXDEV);
                return UniqueFd();
            }
            continue;
        }
        std::string name(parts[i]);
        int fd = ::openat(held.back().get(), name.c_str(),
                          O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // O_PATH | O_NOFOLLOW opens a symlink itself, which then is no
            // directory: say why.
            reason = errno == ENOTDIR ? describe(ELOOP) : describe(errno);
            return UniqueFd();
        }
        held.emplace_back(fd);
    }
    std::string last = parts.empty() ? std::string(".") : std::string(parts.back());
    if (last == "..") {
        if (!up()) {
            reason = describe(EXDEV);
            return UniqueFd();
        }
        last = ".";
    }
    // The last part is opened with the caller's flags plus O_NOFOLLOW, so a final symlink is not
    // followed either.
    int fd = ::openat(held.back().get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        reason = describe(errno);
        return UniqueFd();
    }
    return UniqueFd(fd);
}

bool FileRoot::unlink(const std::string& rel, std::string& reason) const {
    std::vector<std::string_view> parts = components(rel);
    // Refuses the root itself and a trailing "..", which name no file.
    if (parts.empty() || parts.back() == "..") {
        reason = "not a file";
        return false;
    }
    std::string parent;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!parent.empty()) parent.push_back('/');
        parent.append(parts[i]);
    }
    // The parent goes through open(), so it is confined like any other path. Only the final name
    // reaches unlinkat, whose flags of 0 make it refuse a directory.
    UniqueFd dir = open(parent.empty() ? "." : parent, O_PATH | O_DIRECTORY, 0, reason);
    if (!dir) return false;
    std::string name(parts.back());
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace zelm::daemon
