// The daemon's file service: FOPEN, FCLOSE, FREAD, FWRITE, FEOF, FSEEK,
// FTELL, FREWIND, FUNLINK and FSTAT from the processes, answered FACK or
// FNAK from "dro".
//
// Threads. The event loop must never wait for a disk, so file work runs on
// a small pool of worker threads. Each process has its own FIFO of
// requests and at most one of them is in a worker at a time: a process's
// answers come back in the order of its requests, and a slow disk or a
// large write holds up only that process's answers, never the routing of
// everyone's packets (the loop only queues) nor more than one worker. A
// worker hands its answer back through an eventfd that the loop watches;
// the loop sends it, so channels are only ever touched by the loop thread.
// Threads rather than io_uring: file work here is open, read, write, seek,
// stat and unlink on paths that must be resolved beneath the root, which
// io_uring mostly hands to its own kernel workers anyway, and io_uring is
// often disabled by container seccomp profiles; a blocking call on a thread
// of our own works everywhere and keeps each request one plain function.
//
// State. The table of open files lives here, under one mutex that is held
// only for lookups and bookkeeping, never across I/O. An open file is
// shared with the job that uses it, so a process that ends while its
// request runs loses its table at once and the descriptor closes when that
// job is done. Limits: open files per process and in total; a process's
// queue of waiting requests is bounded too.
//
// Paths are confined to the file root (file_root.h). Requests are parsed
// strictly: a number that is not a whole decimal number, an unknown file
// id, another process's id, a write to a file opened READ, a write whose
// count does not match its data, all get FNAK with the reason.
//
// Answers that carry file bytes (FACK to FREAD) are sent without padding:
// a reader takes the packet's exact length, so the file data never gains
// trailing NULs. The worker reads the bytes straight into the framed packet,
// which the loop queues as it is.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "event_loop.h"
#include "file_root.h"
#include "unique_fd.h"

namespace zelm::daemon {

struct FileServiceOptions {
    std::string root;         // --file-root; empty: the daemon's working directory
    int per_process = 30;     // --file-limit
    int total = 1024;         // --file-total
    int workers = 2;          // threads doing file work
    size_t queue_limit = 256; // requests waiting per process
    bool force_walk = false;  // resolve without openat2 (tests)
};

class FileService {
  public:
    struct Answer {
        std::string address; // the requesting process
        uint64_t seq = 0;    // its start number: a reused address gets nothing
        std::string category;
        std::string body;
        // File bytes: `body` is the whole packet, framed around the bytes
        // as they were read and unpadded, sent as it is (no copy).
        bool framed = false;
        size_t file_bytes = 0; // framed: how many
        std::string log;       // a line for the daemon's log, or empty
    };
    // May take the answer's body.
    using Deliver = std::function<void(Answer&)>;

    FileService(EventLoop& loop, FileServiceOptions options, Deliver deliver);
    ~FileService();
    FileService(const FileService&) = delete;
    FileService& operator=(const FileService&) = delete;

    bool ok() const { return root_.ok(); }
    const FileRoot& root() const { return root_; }

    // A request of `category` (a wire code) from a process; `body` is the
    // raw body with its padding, which began `offset` bytes into its packet
    // (the padding is told from data by it). The answer comes through
    // `deliver`.
    void request(const std::string& address, uint64_t seq, const std::string& work_dir,
                 int category, std::string_view body, size_t offset);
    // The process ended: its files close, its waiting requests are dropped.
    void process_ended(const std::string& address);

    int open_files() const;

  private:
    struct OpenFile {
        UniqueFd fd;
        int mode = 0; // 1 READ, 2 WRITE, 3 APPEND
        bool eof = false;
    };
    struct Job {
        int category;
        std::string body;
        size_t offset; // of the body in its packet
    };
    struct Client {
        std::string address;
        uint64_t seq = 0;
        std::string work_dir;
        std::deque<Job> jobs;
        bool busy = false; // a worker has its next job
        bool gone = false;
        std::map<int, std::shared_ptr<OpenFile>> files;
        int next_id = 1;
    };

    void work();
    Answer run(Client& client, const Job& job);
    Answer open_file(Client& client, std::string_view body);
    Answer close_file(Client& client, std::string_view body);
    Answer read_file(Client& client, std::string_view body);
    Answer write_file(Client& client, const Job& job);
    Answer file_op(Client& client, int category, std::string_view body);
    Answer path_op(Client& client, int category, std::string_view body);
    std::shared_ptr<OpenFile> find_file(Client& client, int id);
    void post(std::vector<Answer>& batch); // takes the answers
    void on_answers();

    EventLoop& loop_;
    FileServiceOptions options_;
    FileRoot root_;
    Deliver deliver_;
    UniqueFd wake_; // eventfd: answers are waiting

    mutable std::mutex mutex_;
    std::condition_variable work_cv_;
    std::unordered_map<std::string, std::shared_ptr<Client>> clients_;
    std::deque<std::shared_ptr<Client>> ready_;
    std::deque<Answer> answers_;
    int open_total_ = 0; // open files plus opens under way
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace zelm::daemon
