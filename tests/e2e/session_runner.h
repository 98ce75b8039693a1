// Runs one session under the real vldaemon with a time limit and collects
// everything the daemon and its programs write.
#pragma once

#include <string>
#include <vector>

namespace zelm::test {

struct Session {
    int status = -1;    // exit status, or -1 when it did not exit normally
    std::string output; // everything the daemon and the programs wrote
};

// `daemon` with --path `program_dir`, `options`, then "--" and `program`
// (the session program and its arguments). A session that outlives
// `limit_seconds` is killed, with its whole process group, and fails.
Session run_session(const std::string& daemon, const std::string& program_dir,
                    const std::vector<std::string>& program,
                    const std::vector<std::string>& options = {},
                    const std::vector<std::string>& env = {}, int limit_seconds = 120);

} // namespace zelm::test
