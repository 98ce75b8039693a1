// Helpers of the tools' tests: a real vldaemon on a free port with its log
// read on a thread, commands run to their end with their output and exit
// status, and a command left running (a monitor).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pcapng_reader.h"

namespace zelm::tools_test {

using namespace std::chrono_literals;
inline constexpr auto kWait = 15s;

// vldaemon --port 0 --path <examples> <extra>, serving with no session, in
// a scratch directory of its own.
class Daemon {
  public:
    explicit Daemon(std::vector<std::string> extra = {});
    ~Daemon();
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string log();
    bool wait_log(const std::string& needle, size_t count = 1,
                  std::chrono::milliseconds limit = kWait);
    // SIGTERM, and the wait for its exit; its exit status.
    int stop();

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = -1;
    int log_fd_ = -1;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string log_;
    bool log_done_ = false;
    std::thread reader_;
};

struct Result {
    int status = -1; // exit status, 128+N for signal N, -1 on time-out
    std::string out, err;
};

// Runs `argv` (argv[0] a path) to its end, standard input /dev/null; as
// uid/gid 65534 when `as_nobody`.
Result run(const std::vector<std::string>& argv, bool as_nobody = false,
           std::chrono::milliseconds limit = kWait);

// A command left running, its standard output read on request.
class Running {
  public:
    explicit Running(const std::vector<std::string>& argv);
    ~Running();
    // Waits until standard output holds `needle`.
    bool wait_output(const std::string& needle, std::chrono::milliseconds limit = kWait);
    // Its exit status once it ends, reading its output meanwhile.
    int wait_exit(std::chrono::milliseconds limit = kWait);
    const std::string& output() const { return out_; }

  private:
    bool read_some(std::chrono::milliseconds limit);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string out_;
};

std::string read_file(const std::string& path);

} // namespace zelm::tools_test
