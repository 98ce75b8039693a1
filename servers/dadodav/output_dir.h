// The directory the server writes into. Every file is opened relative to a
// descriptor of that directory, by a plain name (no "/", not starting with
// "."), without following links, so no peer-given name reaches outside it.
#pragma once

#include <string>
#include <string_view>

namespace dadodav {

// A name a peer may give for a window or file.
bool safe_name(std::string_view name);

class OutputDir {
  public:
    OutputDir(); // the working directory
    ~OutputDir();
    OutputDir(const OutputDir&) = delete;
    OutputDir& operator=(const OutputDir&) = delete;

    // Moves to an existing directory; false with `error`, keeping the old.
    bool change(const std::string& path, std::string& error);
    const std::string& path() const { return path_; }

    // Replaces `name` whole (written aside, then renamed over it).
    bool write(const std::string& name, std::string_view data, std::string& error);
    // At most `limit` bytes; false when missing, larger, or not a file.
    bool read(const std::string& name, std::string& data, size_t limit, std::string& error);

  private:
    int fd_ = -1;
    std::string path_;
};

} // namespace dadodav
