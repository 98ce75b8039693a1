// Invocation requests: the body of INVOKE, INVOKE_EX, INVOKER, INVOKERE and
// INVOKERN, the argument string, and where a program may come from.
//
// Everything in a request comes from another process, so nothing in it is
// trusted: the program is looked up only in the daemon's own program path, a
// name with "/" must be an absolute path whose directory lies inside that
// path, and the
// argument string is split into words here (whitespace separates, double
// quotes group) and handed to the program as an argv vector. No shell ever
// sees it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::daemon {

struct InvokeRequest {
    std::string work_dir;
    std::string target; // as the request carried it: "program" or "host:program"
    std::string host;   // empty when the target names none
    std::string program;
    std::string args; // the raw argument string, may be empty
};

// Splits "workdir target[ args]". The body is text up to its first NUL (the
// padding of the packet is not part of it). Returns nothing and a reason
// when the body lacks a working directory or a target.
std::optional<InvokeRequest> parse_invoke_body(std::string_view body, std::string& reason);

// Splits an argument string into words: runs of spaces and tabs separate
// words, a double-quoted run is part of a word with the quotes removed. An
// unterminated quote is an error.
std::optional<std::vector<std::string>> split_arguments(std::string_view args, std::string& reason);

// The directories programs may be started from, each as an absolute,
// symlink-free path.
class ProgramPath {
  public:
    // `dirs` is a colon-separated list; directories that do not exist are
    // left out (and reported through `skipped`).
    void set(std::string_view dirs, std::vector<std::string>* skipped = nullptr);
    const std::vector<std::string>& dirs() const { return dirs_; }

    // The absolute file to execute for `program`, or nothing with a reason.
    //
    // A program is an entry of a directory that is (or lies inside) one of
    // the path's directories, named either bare or by an absolute path; the
    // entry itself may be a symbolic link, which the operator put there. Both
    // spellings are resolved the same way: the directory part is made
    // canonical (so ".." and links in it are resolved as the kernel would)
    // and must lie inside the path; the last component is taken as it is.
    std::optional<std::string> resolve(std::string_view program, std::string& reason) const;

  private:
    bool inside(const std::string& canonical_dir) const;
    std::vector<std::string> dirs_;
};

// The program name that QUERYP and the log show: the last path component.
std::string_view program_basename(std::string_view program);

} // namespace zelm::daemon
