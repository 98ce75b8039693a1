// vldaemon --capture FILE: every routed packet goes to a pcapng file
// (tools/pcapng/pcapng.h). Blocks are encoded on the event loop's thread and
// written by a writer thread of their own, so routing never waits for the
// disk; the queue between them is bounded, and blocks that find it full are
// dropped and counted (the count is logged at exit). A write that fails (a
// full disk, a file size limit) is logged when it happens; the file is cut
// back to its last whole record and the rest is dropped. The file is created
// with mode 0600 and O_NOFOLLOW: traffic may carry anything the programs say.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "unique_fd.h"

namespace zelm::daemon {

class CaptureFile {
  public:
    explicit CaptureFile(size_t max_queued = 16u << 20) : max_queued_(max_queued) {}
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Creates (or truncates) the file, writes its header and starts the
    // writer. False with `error` on failure.
    bool open(const std::string& path, std::string& error);
    // One packet's bytes, taken at `ns` nanoseconds since the epoch.
    void write(std::string_view bytes, uint64_t ns);
    // Writes what is queued, at most for `limit`, and stops the writer.
    void close(std::chrono::milliseconds limit);
    size_t dropped() const;
    size_t written() const;

  private:
    void writer();

    const size_t max_queued_;
    UniqueFd fd_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> blocks_;
    size_t queued_ = 0;
    size_t dropped_ = 0;
    size_t written_ = 0;
    off_t good_size_ = 0; // the file up to the last whole block (writer thread)
    bool writing_ = false;
    bool stop_ = false;
    bool failed_ = false;
    std::thread thread_;
};

} // namespace zelm::daemon
