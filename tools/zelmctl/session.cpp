// Joining and leaving the daemon, the process list, handles for addresses.
#include "session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "zelm.h"

namespace zelmctl {
namespace {

constexpr int kWordSize = 256;
constexpr int kAllProcesses = 1;

// The token: the first line of the file, without blanks around it.
bool read_token(const std::string& path, std::string& token, std::string& error) {
    std::ifstream in(path);
    if (!in || !std::getline(in, token)) {
        error = "cannot read the token file " + path;
        return false;
    }
    while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.empty()) {
        error = "the token file " + path + " is empty";
        return false;
    }
    return true;
}

bool parse_records(char* result, std::vector<ProcessRecord>& out) {
    char* cursor = nullptr;
    if (!zelm_prep_query_result(result, &cursor)) return true; // no records
    char name[kWordSize], address[kWordSize], word[kWordSize];
    int number = 0;
    while (zelm_get_query_result_n(&cursor, name, address, word, kWordSize, &number))
        out.push_back({name, address, word, number});
    return true;
}

} // namespace

std::string library_error() {
    int code = zelm_get_error_no();
    return std::string(zelm_get_error_message(code)) + " (error " + std::to_string(code) + ")";
}

int Session::port() const {
    return options_.port ? *options_.port : zelm_sock_pmdro_port();
}

std::string Session::where() const {
    if (under_daemon_) return "its daemon";
    return "vldaemon at " + options_.host + " port " + std::to_string(port());
}

bool Session::init(int& argc, char** argv, std::string& error) {
    int handle = -1;
    if (!zelm_init(&argc, argv, &handle)) {
        error = "the library did not start: " + library_error();
        return false;
    }
    under_daemon_ = zelm_is_child_of_daemon() != 0;
    return true;
}

bool Session::join(std::string& error) {
    if (under_daemon_ || attached_) return true;
    if (port() < 1) {
        error = "no port for the daemon (give --port)";
        return false;
    }
    std::string token = "-";
    if (!options_.token_file.empty() && !read_token(options_.token_file, token, error))
        return false;
    std::string dro = "1@" + options_.host;
    if (!zelm_attach_process_to_dro("zelmctl", token.c_str(), dro.c_str(), port())) {
        error = "cannot attach to " + where() + ": " + library_error();
        if (zelm_get_error_no() == ZELM_E_ATTACH)
            error += "; the daemon's log says why (another user or host needs --token-file)";
        return false;
    }
    attached_ = true;
    return true;
}

bool Session::list(std::vector<ProcessRecord>& out, std::string& error) {
    char* result = nullptr;
    int ok;
    // A user with the token only may attach but not ask the port.
    if (under_daemon_ || attached_ || !options_.token_file.empty()) {
        if (!join(error)) return false;
        ok = zelm_query_pg_process(&result);
    } else {
        std::string dro = "1@" + options_.host + "#" + std::to_string(port());
        ok = zelm_query_process_by_name(dro.c_str(), nullptr, kAllProcesses, &result);
    }
    if (!ok) {
        error = "cannot ask " + where() + " for its processes: " + library_error();
        return false;
    }
    return parse_records(result, out);
}

int Session::connect(const std::string& address, std::string& error, int& exit_code) {
    exit_code = kNoDaemon;
    if (!join(error)) return -1;
    std::vector<ProcessRecord> records;
    if (!list(records, error)) return -1;
    const ProcessRecord* found = nullptr;
    for (const auto& r : records)
        if (r.address == address) found = &r;
    exit_code = kFailed;
    if (!found) {
        error = "no process " + address + " at " + where() + " (zelmctl ps lists them)";
        return -1;
    }
    int handle = -1;
    if (!zelm_connect_process(&handle, found->program.c_str(), found->address.c_str(), nullptr) ||
        handle < 0) {
        error = "cannot make an entry for " + address + ": " + library_error();
        return -1;
    }
    return handle;
}

bool Session::ended_notice(const std::string& address, std::string& notice) {
    // A question to the address is answered by the daemon for it: "process
    // ADDRESS is not running", followed by "(NOTICE)" when it ended lately.
    int handle = -1;
    if (!zelm_connect_process(&handle, "-", address.c_str(), nullptr) || handle < 0) return false;
    std::vector<char> text(ZELM_MAX_TEXT_SIZE);
    int status = 0;
    // The daemon's notice in place of an answer: status DEAD and its text.
    if (!zelm_query_status(handle, &status, text.data()) || status != ZELM_STATUS_DEAD)
        return false;
    std::string_view answer = text.data();
    std::string lead = "process " + address + " is not running (";
    if (answer.rfind(lead, 0) != 0 || answer.back() != ')') return false;
    notice = answer.substr(lead.size(), answer.size() - lead.size() - 1);
    return true;
}

void Session::finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (attached_) {
        // Detached, the library reads typed lines from standard input and
        // says so on standard error when it ends; zelmctl is gone by then
        // and has nothing to type: both go to /dev/null first.
        int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
        }
        zelm_detach_process_from_dro();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The library ends a process through its own shutdown with status 0;
    // the status of the command is given here instead.
    ::_exit(code);
}

} // namespace zelmctl
