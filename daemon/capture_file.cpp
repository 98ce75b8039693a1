// The capture file's queue and writer thread (see capture_file.h).
#include "capture_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "pcapng.h"

namespace zelm::daemon {
namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

} // namespace

CaptureFile::~CaptureFile() {
    close(std::chrono::milliseconds(0));
}

bool CaptureFile::open(const std::string& path, std::string& error) {
    // Not blocking in open: a FIFO without reader would hold the start up.
    fd_.reset(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st {};
    if (!fd_ || ::fstat(fd_.get(), &st) != 0) {
        error = std::strerror(errno);
        fd_.reset();
        return false;
    }
    // A FIFO or a device could block the writer for ever, and the daemon
    // waits for it at exit.
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        fd_.reset();
        return false;
    }
    ::fcntl(fd_.get(), F_SETFL, 0);
    if (!write_all(fd_.get(), pcapng::file_header())) {
        error = std::strerror(errno);
        fd_.reset();
        return false;
    }
    good_size_ = static_cast<off_t>(pcapng::file_header().size());
    thread_ = std::thread([this] {
        // Signals are the event loop's (signalfd); the writer takes none.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        writer();
    });
    return true;
}

void CaptureFile::write(std::string_view bytes, uint64_t ns) {
    std::string block = pcapng::packet_block(bytes, ns);
    std::lock_guard lock(mutex_);
    if (stop_ || failed_ || queued_ + block.size() > max_queued_) {
        ++dropped_;
        return;
    }
    queued_ += block.size();
    blocks_.push_back(std::move(block));
    wake_.notify_one();
}

void CaptureFile::writer() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !blocks_.empty() || stop_; });
        if (blocks_.empty()) return; // stopped with nothing left
        std::string block = std::move(blocks_.front());
        blocks_.pop_front();
        writing_ = true;
        lock.unlock();
        bool ok = write_all(fd_.get(), block);
        if (ok) {
            good_size_ += static_cast<off_t>(block.size());
        } else {
            // A full disk or a file size limit: the file keeps the whole
            // records before this one, so that readers find no torn record.
            int error = errno;
            (void)!::ftruncate(fd_.get(), good_size_);
            Log::event("capture: write failed (%s); the packets from here on are dropped",
                       std::strerror(error));
        }
        lock.lock();
        writing_ = false;
        queued_ -= block.size();
        if (ok) {
            ++written_;
        } else {
            failed_ = true; // what is left is dropped
            dropped_ += 1 + blocks_.size();
            for (auto& b : blocks_)
                queued_ -= b.size();
            blocks_.clear();
        }
        if (blocks_.empty()) idle_.notify_all();
    }
}

void CaptureFile::close(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return;
    {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, limit, [&] { return blocks_.empty() && !writing_; });
        // Past the limit the rest is dropped; a block being written finishes.
        dropped_ += blocks_.size();
        for (auto& b : blocks_)
            queued_ -= b.size();
        blocks_.clear();
        stop_ = true;
        wake_.notify_one();
    }
    thread_.join();
    fd_.reset();
}

size_t CaptureFile::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

size_t CaptureFile::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

} // namespace zelm::daemon
