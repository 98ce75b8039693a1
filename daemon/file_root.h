// The file root: the one directory tree that the file service may touch.
//
// Every path a process sends is resolved beneath the root by the kernel, in
// one step, with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) against a
// descriptor of the root held open since start-up. ".." that would leave
// the root, an absolute symlink and a symlink that points outside are
// refused (EXDEV), and since the walk happens inside the one system call,
// a directory swapped for a symlink between a check and the open cannot
// lead outside: there is no check before the open.
//
// Where the kernel lacks openat2 (before 5.6, or a filter that refuses it)
// the walk is done here one component at a time with openat(O_NOFOLLOW),
// each directory held by its descriptor: ".." goes back to the descriptor
// of the parent already held (never past the root), and symlinks are not
// followed at all. That is stricter than openat2, never looser.
//
// Absolute paths are accepted only when they lie lexically inside the
// root's canonical path; they are then taken relative to it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "unique_fd.h"

namespace zelm::daemon {

class FileRoot {
  public:
    enum class Method { openat2, walk };

    // Opens `dir` as the root; `force_walk` uses the fallback even where
    // openat2 works (tests).
    explicit FileRoot(const std::string& dir, bool force_walk = false);

    bool ok() const { return root_.valid(); }
    const std::string& path() const { return path_; }
    Method method() const { return method_; }

    // The path beneath the root for `request`, given relative to the
    // working directory `work_dir` (empty: the daemon's own). False with a
    // reason when it cannot lie beneath the root.
    bool relative(std::string_view work_dir, std::string_view request, std::string& rel,
                  std::string& reason) const;

    // Opens `rel` (from relative()) beneath the root; -1 with a reason.
    UniqueFd open(const std::string& rel, int flags, mode_t mode, std::string& reason) const;
    // Removes the file `rel`; false with a reason.
    bool unlink(const std::string& rel, std::string& reason) const;

  private:
    UniqueFd open_openat2(const std::string& rel, int flags, mode_t mode,
                          std::string& reason) const;
    UniqueFd open_walk(const std::string& rel, int flags, mode_t mode, std::string& reason) const;

    UniqueFd root_;
    std::string path_; // canonical, without a trailing "/"
    Method method_ = Method::openat2;
};

} // namespace zelm::daemon
