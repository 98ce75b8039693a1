// Parsing of invocation requests and lookup of programs in the program path.
#include "invocation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace zelm::daemon {
namespace {

bool is_blank(char c) {
    // Space, tab, newline and carriage return all separate words.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view next_word(std::string_view& rest) {
    // Leading blanks are skipped, the next run of non-blanks is returned and rest is left just
    // after it. An empty or all-blank rest gives an empty word.
    size_t start = 0;
    while (start < rest.size() && is_blank(rest[start]))
        ++start;
    size_t end = start;
    while (end < rest.size() && !is_blank(rest[end]))
        ++end;
    std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return word;
}

std::optional<std::string> canonical(const std::string& path) {
    char buf[PATH_MAX];
    // realpath resolves links and "..", and fails for a path that does not exist; it needs a
    // buffer of PATH_MAX bytes.
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

bool executable_file(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular executable file passes. access checks
    // X_OK against the process's real ids.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::optional<InvokeRequest> parse_invoke_body(std::string_view body, std::string& reason) {
    // The body is cut at its first NUL, so padding never reaches the arguments.
    if (size_t nul = body.find('\0'); nul != std::string_view::npos) body = body.substr(0, nul);
    InvokeRequest req;
    std::string_view rest = body;
    std::string_view dir = next_word(rest);
    std::string_view target = next_word(rest);
    if (dir.empty() || target.empty()) {
        reason = "invocation request needs a working directory and a program";
        return std::nullopt;
    }
    // The argument string is trimmed at both ends only; blanks inside it stay for split_arguments.
    while (!rest.empty() && is_blank(rest.front()))
        rest.remove_prefix(1);
    while (!rest.empty() && is_blank(rest.back()))
        rest.remove_suffix(1);
    req.work_dir = dir;
    req.target = target;
    req.args = rest;
    // The split is at the first colon: "h:p:q" gives host h and program "p:q", ":prog" gives an
    // empty host, and "h:" gives an empty program, which is refused below.
    if (size_t colon = target.find(':'); colon != std::string_view::npos) {
        req.host = target.substr(0, colon);
        req.program = target.substr(colon + 1);
    } else {
        req.program = target;
    }
    if (req.program.empty()) {
        reason = "invocation request names no program";
        return std::nullopt;
    }
    return req;
}

std::optional<std::vector<std::string>> split_arguments(std::string_view args,
                                                        std::string& reason) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    // E.g. a "b c"d "" gives three words: a, "b cd" and an empty word, because a quote starts a
    // word even when nothing is inside it.
    for (char c : args) {
        if (quoted) {
            if (c == '"')
                quoted = false;
            else
                word.push_back(c);
        } else if (c == '"') {
            quoted = true;
            in_word = true;
        } else if (is_blank(c)) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (quoted) {
        reason = "unterminated quote in the argument string";
        return std::nullopt;
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

void ProgramPath::set(std::string_view dirs, std::vector<std::string>* skipped) {
    dirs_.clear();
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
        // Empty entries, as in "a::b", are skipped without being reported.
        if (dir.empty()) continue;
        auto real = canonical(dir);
        struct stat st {};
        // Entries are stored canonical; those that do not resolve or are not directories go to
        // skipped when it is given.
        if (real && ::stat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            dirs_.push_back(*real);
        } else if (skipped) {
            skipped->push_back(dir);
        }
    }
}

bool ProgramPath::inside(const std::string& dir_path) const {
    for (const auto& dir : dirs_) {
        if (dir_path == dir) return true;
        // The prefix ends with "/", so /usr/lib2 does not count as inside /usr/lib; "/" already
        // ends with one.
        std::string prefix = dir == "/" ? dir : dir + "/";
        if (dir_path.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

std::optional<std::string> ProgramPath::resolve(std::string_view program,
                                                std::string& reason) const {
    if (program.empty()) {
        reason = "no program named";
        return std::nullopt;
    }
    std::string_view name = program_basename(program);
    // A trailing slash gives an empty basename, which is refused just like "." and "..".
    if (name.empty() || name == "." || name == "..") {
        reason = "not a program name";
        return std::nullopt;
    }
    if (program.find('/') != std::string_view::npos) {
        if (program.front() != '/') {
            reason = "program names with '/' must be absolute paths inside the program path";
            return std::nullopt;
        }
        // dir keeps its trailing slash, which is dropped before realpath except for "/" itself.
        // E.g. "/opt/bin/../tools/run" canonicalises "/opt/bin/../tools", and "run" is then
        // checked in the result.
        std::string dir(program.substr(0, program.size() - name.size()));
        auto real = canonical(dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir);
        if (!real || !inside(*real)) {
            reason = "program is not inside the program path";
            return std::nullopt;
        }
        std::string file = (*real == "/" ? "" : *real) + "/" + std::string(name);
        if (!executable_file(file)) {
            reason = "program is not an executable file";
            return std::nullopt;
        }
        return file;
    }
    // For a bare name the directories are tried in order, and the first one that holds an
    // executable file wins.
    for (const auto& dir : dirs_) {
        std::string candidate = (dir == "/" ? "" : dir) + "/" + std::string(program);
        if (executable_file(candidate)) return candidate;
    }
    reason = dirs_.empty() ? "no program path is set (--path or VLDAEMON_PATH)"
                           : "program not found in the program path";
    return std::nullopt;
}

std::string_view program_basename(std::string_view program) {
    size_t slash = program.rfind('/');
    return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

} // namespace zelm::daemon
