// Waiting until a thread is blocked in a write, for tests of what happens to
// a writer that nobody reads. The kernel tells in /proc: the thread sleeps
// ("S" in its stat), and its current system call is a write. No event
// reports that a thread went to sleep, so the wait looks again every
// millisecond, up to a limit; a pass means the state was seen, not that
// enough time went by.
//
// Reading another process's syscall file needs the right to trace it: a
// descendant always qualifies; a process that is not one can allow it with
// prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY) where Yama restricts tracing.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zelm::test {

// Whether thread `tid` of process `pid` sleeps inside write, writev,
// sendmsg or sendto.
inline bool sleeps_in_write(pid_t pid, pid_t tid) {
    std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream calls(task + "/syscall");
    long number = -1;
    if (!(calls >> number)) return false; // gone, not allowed, or "running"
    if (number != SYS_write && number != SYS_writev && number != SYS_sendmsg &&
        number != SYS_sendto)
        return false;
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t name_end = line.rfind(')'); // the name may hold spaces and parentheses
    return name_end != std::string::npos && line.size() > name_end + 2 && line[name_end + 2] == 'S';
}

inline bool wait_until_sleeping_in_write(pid_t pid, pid_t tid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!sleeps_in_write(pid, tid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace zelm::test
