// The daemon's file service: FOPEN to FTELL answered with the exact FACK
// and FNAK bodies, file bytes without padding, confinement to the file
// root, limits, bad requests, and files closed when their process ends.
//
// Each case runs in its own process and starts the daemon in a fresh
// directory, which is then the daemon's working directory and file root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_harness.h"

namespace zelm::daemon_test {
namespace {

namespace fs = std::filesystem;

// The answer to a request, padded as every packet the daemon sends but
// those that carry file bytes.
std::string answer(Link& to, std::string_view category, std::string_view body = {}) {
    return packet(to.address, "dro", category, body);
}

// A FACK that carries file bytes: exact length, no padding.
std::string raw_answer(Link& to, std::string_view data) {
    std::string rest = to.address + " dro FACK " + std::string(data);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06zu", rest.size());
    return digits + rest;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How many of the process's descriptors are open on files under `dir`.
int descriptors_under(pid_t pid, const fs::path& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && target.string().starts_with(dir.string() + "/")) ++n;
    }
    return n;
}

// A FUSE mount whose file "data" does not answer its first read until
// open_gate(): a disk that hangs, on demand.
class GatedMount {
  public:
    explicit GatedMount(const fs::path& at) : at_(at) {
        fs::create_directories(at);
        int gate[2], ready[2];
        if (::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
        // Made before the fork: the child only calls what is safe there.
        std::string gate_env = "GATED_FS_GATE_FD=" + std::to_string(gate[0]);
        std::string ready_env = "GATED_FS_READY_FD=" + std::to_string(ready[1]);
        std::string at_text = at.string();
        char* argv[] = {const_cast<char*>("gated_fs"), at_text.data(), nullptr};
        char* envp[] = {gate_env.data(), ready_env.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            // Kept across exec where they are: a dup2 onto a fixed number
            // could land on the very descriptor and keep its close-on-exec.
            ::fcntl(gate[0], F_SETFD, 0);
            ::fcntl(ready[1], F_SETFD, 0);
            ::execve(GATED_FS_BIN, argv, envp);
            ::_exit(127);
        }
        ::close(gate[0]);
        ::close(ready[1]);
        gate_ = gate[1];
        pollfd p{ready[0], POLLIN, 0};
        char b;
        mounted_ = pid_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &b, 1) == 1;
        ::close(ready[0]);
    }
    ~GatedMount() {
        open_gate();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    void open_gate() {
        if (gate_ >= 0) ::close(gate_);
        gate_ = -1;
    }

  private:
    fs::path at_;
    pid_t pid_ = -1;
    int gate_ = -1;
    bool mounted_ = false;
};

class FileService : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/file_service_test.XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        base_ = fs::canonical(tmpl);
        root_ = base_ / "root";
        fs::create_directories(root_ / "sub");
        std::ofstream(base_ / "secret.txt") << "secret";
        // The case runs in a process of its own: the daemon inherits this.
        ASSERT_EQ(::chdir(root_.c_str()), 0);
    }
    void TearDown() override {
        if (::chdir("/") != 0) {
        }
        fs::remove_all(base_);
    }
    // Sends a request and returns the answer's bytes.
    std::string ask(Link& who, std::string_view category, std::string_view body) {
        who.send_packet("dro", category, body);
        return who.read_packet().value_or("(none)");
    }
    std::string open(Link& who, const std::string& path, const char* mode, const char* type) {
        std::string a = ask(who, "FOPEN", path + " " + mode + " " + type);
        size_t at = a.find(" FACK ");
        if (at == std::string::npos) return "";
        std::string id = a.substr(at + 6);
        return id.substr(0, id.find('\0'));
    }

    // A peer started by `invoker` in the root (the harness's own peers start
    // in a directory outside it).
    std::unique_ptr<Link> invoke_inside(Daemon& d, Link& invoker) {
        invoker.send_packet("dro", "INVOKE",
                            root_.string() + " relay_client --connect " + d.socket_path());
        auto accepted = invoker.read_packet();
        auto peer = d.accept_peer();
        if (!accepted || !peer) return nullptr;
        EXPECT_EQ(*accepted, packet(invoker.address, "dro", "ACCEPT", peer->address));
        return peer;
    }

    fs::path base_, root_;
};

TEST_F(FileService, a_binary_file_round_trips_with_its_trailing_nuls) {
    Daemon d;
    Link& a = d.session();
    std::string id = open(a, "sub/data.bin", "WRITE", "BINARY");
    ASSERT_EQ(id, "1");
    const std::string data("a b\0c\n\0\0", 8); // blanks, NULs inside and at the end
    // The body as the library sends it: header, data, then the packet's padding.
    EXPECT_EQ(ask(a, "FWRITE", id + " 8 " + data), answer(a, "FACK"));
    EXPECT_EQ(ask(a, "FCLOSE", id), answer(a, "FACK"));
    EXPECT_EQ(slurp(root_ / "sub/data.bin"), data);

    id = open(a, "sub/data.bin", "READ", "BINARY");
    ASSERT_EQ(id, "2");
    EXPECT_EQ(ask(a, "FEOF", id), answer(a, "FACK", "0"));
    // Never more than asked: 5 bytes, then the remaining 3 (all NUL but one).
    EXPECT_EQ(ask(a, "FREAD", id + " 5"), raw_answer(a, data.substr(0, 5)));
    EXPECT_EQ(ask(a, "FTELL", id), answer(a, "FACK", "5"));
    EXPECT_EQ(ask(a, "FREAD", id + " 100"), raw_answer(a, data.substr(5)));
    EXPECT_EQ(ask(a, "FEOF", id), answer(a, "FACK", "1"));
    EXPECT_EQ(ask(a, "FREAD", id + " 100"), answer(a, "FNAK", "0"));
    EXPECT_EQ(ask(a, "FSEEK", id + " -2 2"), answer(a, "FACK", "6"));
    EXPECT_EQ(ask(a, "FEOF", id), answer(a, "FACK", "0"));
    EXPECT_EQ(ask(a, "FREAD", id + " 2"), raw_answer(a, std::string("\0\0", 2)));
    EXPECT_EQ(ask(a, "FSEEK", id + " 2 0"), answer(a, "FACK", "2"));
    EXPECT_EQ(ask(a, "FSEEK", id + " 1 1"), answer(a, "FACK", "3"));
    EXPECT_EQ(ask(a, "FREWIND", id), answer(a, "FACK"));
    EXPECT_EQ(ask(a, "FTELL", id), answer(a, "FACK", "0"));
    EXPECT_EQ(ask(a, "FCLOSE", id), answer(a, "FACK"));

    id = open(a, "sub/data.bin", "APPEND", "TEXT");
    EXPECT_EQ(ask(a, "FWRITE", id + " 3 xyz"), answer(a, "FACK"));
    EXPECT_EQ(ask(a, "FCLOSE", id), answer(a, "FACK"));
    EXPECT_EQ(slurp(root_ / "sub/data.bin"), data + "xyz");

    EXPECT_EQ(ask(a, "FSTAT", "sub/data.bin"), answer(a, "FACK", "2"));
    EXPECT_EQ(ask(a, "FSTAT", "sub"), answer(a, "FACK", "1"));
    EXPECT_EQ(ask(a, "FSTAT", "."), answer(a, "FACK", "1"));
    EXPECT_EQ(ask(a, "FUNLINK", "sub/data.bin"), answer(a, "FACK"));
    EXPECT_FALSE(fs::exists(root_ / "sub/data.bin"));
    EXPECT_EQ(ask(a, "FSTAT", "sub/data.bin"), answer(a, "FNAK", "No such file or directory"));
    EXPECT_EQ(ask(a, "FUNLINK", "sub/data.bin"), answer(a, "FNAK", "No such file or directory"));
}

// Requests sent back to back, as a reader with reads in flight sends them:
// each answer in the order of the requests, with its own bytes, the end of
// the file in the middle, and other requests between the reads.
TEST_F(FileService, reads_sent_together_are_answered_in_order) {
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    std::ofstream(root_ / "big.bin", std::ios::binary) << data;
    Daemon d;
    Link& a = d.session();
    std::string id = open(a, "big.bin", "READ", "BINARY");
    ASSERT_EQ(id, "1");
    struct Step {
        const char* category;
        std::string body;
        std::string expected;
    };
    std::vector<Step> steps;
    size_t at = 0;
    for (int i = 0; i < 3; ++i, at += 30208)
        steps.push_back({"FREAD", id + " 30208", raw_answer(a, data.substr(at, 30208))});
    steps.push_back({"FTELL", id, answer(a, "FACK", std::to_string(at))});
    steps.push_back({"FREAD", id + " 30208", raw_answer(a, data.substr(at))}); // short: the end
    steps.push_back({"FREAD", id + " 30208", answer(a, "FNAK", "0")});
    steps.push_back({"FEOF", id, answer(a, "FACK", "1")});
    steps.push_back({"FSEEK", id + " 7 0", answer(a, "FACK", "7")});
    steps.push_back({"FREAD", id + " 5", raw_answer(a, data.substr(7, 5))});
    for (int round = 0; round < 2; ++round) {
        for (const Step& s : steps)
            a.send_packet("dro", s.category, s.body);
        for (const Step& s : steps)
            EXPECT_EQ(a.read_packet().value_or("(none)"), s.expected)
                << s.category << " " << s.body;
        EXPECT_EQ(ask(a, "FREWIND", id), answer(a, "FACK"));
    }
}

TEST_F(FileService, a_read_answer_carries_at_most_30208_bytes) {
    std::string big(40000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    std::ofstream(root_ / "big.txt", std::ios::binary) << big;
    Daemon d;
    Link& a = d.session();
    std::string id = open(a, "big.txt", "READ", "BINARY");
    EXPECT_EQ(ask(a, "FREAD", id + " 100000"), raw_answer(a, big.substr(0, 30208)));
    EXPECT_EQ(ask(a, "FREAD", id + " 30208"), raw_answer(a, big.substr(30208)));
}

TEST_F(FileService, bad_requests_get_fnak_and_change_nothing) {
    std::ofstream(root_ / "in.txt") << "content";
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    Daemon d;
    Link& a = d.session();
    auto b = invoke_inside(d, a);
    ASSERT_TRUE(b);
    std::string r = open(a, "in.txt", "READ", "TEXT");
    std::string w = open(a, "out.txt", "WRITE", "TEXT");
    ASSERT_EQ(r, "1");
    ASSERT_EQ(w, "2");
    const struct {
        const char* category;
        std::string body;
        const char* reason;
    } cases[] = {
        {"FOPEN", "in.txt READ", "malformed FOPEN request"},
        {"FOPEN", "in.txt UPDATE TEXT", "unknown mode UPDATE"},
        {"FOPEN", "in.txt READ ASCII", "unknown type ASCII"},
        {"FOPEN", "missing.txt READ TEXT", "No such file or directory"},
        {"FOPEN", "sub READ TEXT", "not a regular file"},
        {"FOPEN", "fifo READ TEXT", "not a regular file"}, // and no worker hangs on it
        {"FREAD", "9 10", "unknown file id"},
        {"FREAD", r + " 0", "malformed FREAD request"},
        {"FREAD", r + " -5", "malformed FREAD request"},
        {"FREAD", r + " 1x", "malformed FREAD request"},
        {"FREAD", r, "malformed FREAD request"},
        {"FREAD", w + " 10", "file not opened for reading"},
        {"FWRITE", r + " 3 abc", "file opened for reading"},
        {"FWRITE", w + " 9 abc", "FWRITE count does not match its data"},
        {"FWRITE", w + " 2 abc", "FWRITE count does not match its data"},
        {"FWRITE", w + " 1 abcdef", "FWRITE count does not match its data"},
        {"FWRITE", w + " x abc", "malformed FWRITE request"},
        {"FSEEK", r + " 0 3", "bad origin"},
        {"FSEEK", r + " -100 0", "Invalid argument"},
        {"FSEEK", r + " 1.5 0", "malformed request"},
        {"FTELL", "", "malformed request"},
        {"FTELL", "+1", "malformed request"},
        {"FCLOSE", "77", "unknown file id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.category) + " " + c.body);
        EXPECT_EQ(ask(a, c.category, c.body), answer(a, "FNAK", c.reason));
    }
    // Another process's file ids are not its own.
    EXPECT_EQ(ask(*b, "FREAD", r + " 10"), answer(*b, "FNAK", "unknown file id"));
    EXPECT_EQ(ask(*b, "FCLOSE", w), answer(*b, "FNAK", "unknown file id"));
    // The files are still open and untouched.
    EXPECT_EQ(ask(a, "FREAD", r + " 100"), raw_answer(a, "content"));
    EXPECT_EQ(ask(a, "FCLOSE", w), answer(a, "FACK"));
    EXPECT_EQ(slurp(root_ / "out.txt"), "");
}

TEST_F(FileService, paths_outside_the_root_are_refused_and_logged) {
    fs::create_symlink(base_ / "secret.txt", root_ / "out_link");
    fs::create_symlink(base_, root_ / "out_dir");
    Daemon d;
    Link& a = d.session();
    const struct {
        const char* category;
        std::string body;
        const char* reason;
    } cases[] = {
        {"FOPEN", "../secret.txt READ TEXT", "path leaves the file root"},
        {"FOPEN", "sub/../../secret.txt READ TEXT", "path leaves the file root"},
        {"FOPEN", (base_ / "secret.txt").string() + " READ TEXT",
         "absolute path outside the file root"},
        {"FOPEN", "out_dir/secret.txt READ TEXT", "path leaves the file root"},
        {"FOPEN", "../planted.txt WRITE TEXT", "path leaves the file root"},
        {"FSTAT", "../secret.txt", "path leaves the file root"},
        {"FUNLINK", "out_dir/secret.txt", "path leaves the file root"},
        {"FUNLINK", "/etc/hostname", "absolute path outside the file root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string got = ask(a, c.category, c.body);
        // openat2 says EXDEV; the component walk refuses the link itself.
        if (got != answer(a, "FNAK", c.reason)) {
            EXPECT_EQ(got,
                      answer(a, "FNAK", "path goes through a symbolic link that is not followed"));
        }
    }
    EXPECT_EQ(ask(a, "FOPEN", "out_link READ TEXT").find(" FNAK "), a.address.size() + 10);
    EXPECT_TRUE(fs::exists(base_ / "secret.txt"));
    EXPECT_FALSE(fs::exists(base_ / "planted.txt"));
    EXPECT_TRUE(d.wait_log(a.address + ": file request refused: ../secret.txt: path leaves the "
                                       "file root"));
    // An absolute path inside the root is fine.
    EXPECT_EQ(open(a, (root_ / "new.txt").string(), "WRITE", "TEXT"), "1");
}

TEST_F(FileService, paths_count_from_the_invoke_directory) {
    std::ofstream(root_ / "sub" / "here.txt") << "here";
    Daemon d;
    Link& a = d.session();
    // The harness's peers start in their own directory, outside this root.
    auto outside = d.invoke_peer(a);
    ASSERT_TRUE(outside);
    EXPECT_EQ(ask(*outside, "FSTAT", "x"),
              answer(*outside, "FNAK", "working directory outside the file root"));
    a.send_packet("dro", "INVOKE",
                  (root_ / "sub").string() + " relay_client --connect " + d.socket_path());
    auto accepted = a.read_packet();
    auto inside = d.accept_peer();
    ASSERT_TRUE(inside);
    EXPECT_EQ(ask(*inside, "FSTAT", "here.txt"), answer(*inside, "FACK", "2"));
    EXPECT_EQ(ask(*inside, "FSTAT", "../sub/here.txt"), answer(*inside, "FACK", "2"));
    EXPECT_EQ(ask(a, "FSTAT", "sub/here.txt"), answer(a, "FACK", "2"));
}

TEST_F(FileService, open_files_are_limited_per_process_and_in_total) {
    Daemon d({"--file-limit", "2", "--file-total", "3"});
    Link& a = d.session();
    auto b = invoke_inside(d, a);
    ASSERT_TRUE(b);
    EXPECT_EQ(open(a, "a1", "WRITE", "TEXT"), "1");
    EXPECT_EQ(open(a, "a2", "WRITE", "TEXT"), "2");
    EXPECT_EQ(ask(a, "FOPEN", "a3 WRITE TEXT"),
              answer(a, "FNAK", "too many open files for this process"));
    EXPECT_EQ(open(*b, "b1", "WRITE", "TEXT"), "1");
    EXPECT_EQ(ask(*b, "FOPEN", "b2 WRITE TEXT"),
              answer(*b, "FNAK", "too many open files in the daemon"));
    // A close gives the place back.
    EXPECT_EQ(ask(a, "FCLOSE", "1"), answer(a, "FACK"));
    EXPECT_EQ(open(*b, "b2", "WRITE", "TEXT"), "2");
}

TEST_F(FileService, files_close_when_their_process_ends) {
    Daemon d({"--file-total", "5"});
    Link& a = d.session();
    auto b = invoke_inside(d, a);
    ASSERT_TRUE(b);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(open(*b, "f" + std::to_string(i), "WRITE", "TEXT"), std::to_string(i + 1));
    EXPECT_EQ(descriptors_under(d.pid(), root_), 5);
    EXPECT_EQ(ask(a, "FOPEN", "x WRITE TEXT"),
              answer(a, "FNAK", "too many open files in the daemon"));
    ::kill(b->pid(), SIGKILL);
    ASSERT_EQ(a.read_packet(),
              packet(a.address, b->address, "SRVR_ERR", "killed by signal 9 (KILL)"));
    EXPECT_EQ(descriptors_under(d.pid(), root_), 0);
    EXPECT_EQ(ask(a, "FOPEN", "x WRITE TEXT"), answer(a, "FACK", "1"));
}

// Under a file size limit (ulimit -f), a write past it fails that request
// and nothing else: the daemon must not end by SIGXFSZ, taking every
// session with it. The programs it starts get the signal's default back.
TEST_F(FileService, a_write_past_the_file_size_limit_fails_alone) {
    constexpr rlim_t kLimit = 4096;
    rlimit limit{kLimit, kLimit};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0); // this case's process and the daemon
    Daemon d;
    Link& a = d.session();
    std::string id = open(a, "big.bin", "WRITE", "BINARY");
    ASSERT_EQ(id, "1");
    std::string chunk(3000, 'z');
    EXPECT_EQ(ask(a, "FWRITE", id + " 3000 " + chunk), answer(a, "FACK"));
    EXPECT_EQ(ask(a, "FWRITE", id + " 3000 " + chunk), answer(a, "FNAK", "File too large"));
    EXPECT_EQ(ask(a, "FTELL", id), answer(a, "FACK", "4096"));
    EXPECT_EQ(ask(a, "FCLOSE", id), answer(a, "FACK"));
    EXPECT_EQ(fs::file_size(root_ / "big.bin"), kLimit);

    auto b = invoke_inside(d, a);
    ASSERT_TRUE(b);
    std::ifstream status("/proc/" + std::to_string(b->pid()) + "/status");
    std::string line;
    unsigned long long ignored = ~0ull;
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << std::hex << ignored;
}

// A read that waits on a hung disk holds up that process's later answers
// only: packets are routed to and from it, and other processes' file
// requests are served, until the disk answers; then its answers come in
// the order of its requests.
TEST_F(FileService, a_read_that_waits_on_the_disk_holds_up_only_its_process) {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse to mount a filesystem";
    GatedMount disk(root_ / "gated");
    if (!disk.mounted()) GTEST_SKIP() << "could not mount the FUSE filesystem";
    std::ofstream(root_ / "here.txt") << "here";
    Daemon d;
    Link& a = d.session();
    auto b = invoke_inside(d, a);
    ASSERT_TRUE(b);
    std::string id = open(a, "gated/data", "READ", "BINARY");
    ASSERT_EQ(id, "1");
    a.send_packet("dro", "FREAD", id + " 5");
    a.send_packet("dro", "FTELL", id);

    b->send_packet(a.address, "CMD", "ping");
    EXPECT_EQ(a.read_packet(), packet(a.address, b->address, "CMD", "ping"));
    a.send_packet(b->address, "DONE", "pong");
    EXPECT_EQ(b->read_packet(), packet(b->address, a.address, "DONE", "pong"));
    EXPECT_EQ(ask(*b, "FSTAT", "here.txt"), answer(*b, "FACK", "2"));
    std::string bid = open(*b, "here.txt", "READ", "TEXT");
    EXPECT_EQ(ask(*b, "FREAD", bid + " 10"), raw_answer(*b, "here"));

    disk.open_gate();
    EXPECT_EQ(a.read_packet(), raw_answer(a, "abcde"));
    EXPECT_EQ(a.read_packet(), answer(a, "FACK", "5"));
    EXPECT_EQ(ask(a, "FCLOSE", id), answer(a, "FACK"));
}

} // namespace
} // namespace zelm::daemon_test
