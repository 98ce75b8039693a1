// A program of the family for the many-hosts tests.
//
//   cluster_peer server                 serves CMD texts (below)
//   cluster_peer client DIR SCENARIO N  the session program on host "alpha":
//                                       waits for a line on the FIFO DIR/go,
//                                       runs the scenario against "beta",
//                                       reports its progress on standard
//                                       error, exits 0 when every check held
//
// Stream records carry a pattern that depends on their offset in the
// stream, so the receiver checks every byte and sees a lost record.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/peer_check.h"
#include "zelm.h"

namespace {

std::string g_dir;
std::vector<char> g_text(1 << 20);
constexpr long kRecord = 256 * 1024;

void fill(char* out, long offset, long size) {
    for (long i = 0; i < size; ++i)
        out[i] = static_cast<char>(((offset + i) * 131 + ((offset + i) >> 16)) & 0xff);
}

bool matches(const char* data, long offset, long size) {
    std::vector<char> want(static_cast<size_t>(size));
    fill(want.data(), offset, size);
    return std::memcmp(data, want.data(), static_cast<size_t>(size)) == 0;
}

void send_stream(int handle, long total) {
    std::vector<char> record(kRecord);
    zelm_send_msg(handle, ZELM_BEGIN, "stream", 0);
    for (long offset = 0; offset < total; offset += kRecord) {
        long size = std::min(kRecord, total - offset);
        fill(record.data(), offset, size);
        if (!zelm_send_msg(handle, ZELM_DATA, record.data(), static_cast<int>(size))) return;
    }
    zelm_send_msg(handle, ZELM_END, "end", 0);
}

// Reads a stream; the bytes that arrived in order and intact, and the
// category that ended it.
long read_stream(int handle, int& last, bool& intact, void (*first)() = nullptr) {
    int category = 0, length = 0;
    long offset = 0;
    intact = true;
    while (zelm_read_data_n(handle, &category, g_text.data(), static_cast<int>(g_text.size()),
                            &length) &&
           category == ZELM_DATA) {
        if (!matches(g_text.data(), offset, length)) intact = false;
        offset += length;
        if (first && offset >= 4 * kRecord) {
            first();
            first = nullptr;
        }
    }
    last = category;
    return offset;
}

// ---- server -----------------------------------------------------------------

long g_upload = -1;
bool g_upload_intact = false;

void server_callback(int handle) {
    int category = 0;
    if (handle < 0 ||
        !zelm_recv_msg_n(handle, &category, g_text.data(), static_cast<int>(g_text.size())))
        return;
    if (category == ZELM_BEGIN) {
        int last = 0;
        g_upload = read_stream(handle, last, g_upload_intact);
        if (last != ZELM_END) g_upload = -1;
        return;
    }
    if (category != ZELM_CMD) return;
    std::string cmd = g_text.data();
    if (cmd.rfind("echo ", 0) == 0) {
        zelm_send_msg(handle, ZELM_DONE, cmd.substr(5).c_str(), 0);
    } else if (cmd.rfind("stream ", 0) == 0) {
        send_stream(handle, std::atol(cmd.c_str() + 7));
        zelm_send_msg(handle, ZELM_DONE, "streamed", 0);
    } else if (cmd == "upload?") {
        std::string answer = std::to_string(g_upload) + (g_upload_intact ? " intact" : " damaged");
        zelm_send_msg(handle, ZELM_DONE, answer.c_str(), 0);
    } else if (cmd.rfind("kill ", 0) == 0) {
        // Tries to end a process that this one did not start.
        int peer = zelmP_find_entry_exact(cmd.c_str() + 5, 0);
        bool ok = peer >= 0 && zelm_kill(peer);
        zelm_send_msg(handle, ok ? ZELM_DONE : ZELM_ERROR, "", 0);
    } else {
        zelm_send_msg(handle, ZELM_ERROR, "unknown command", 0);
    }
}

// ---- client -------------------------------------------------------------------

// Progress goes to standard error, which the daemon passes on to the test.
void event(const std::string& line) {
    std::fprintf(stderr, "cluster_peer event: %s\n", line.c_str());
}

void streaming() {
    event("streaming");
}

std::string command(int handle, const std::string& text, int* category = nullptr) {
    int cat = 0, length = 0;
    if (!zelm_send_msg(handle, ZELM_CMD, text.c_str(), 0) ||
        !zelm_wait_n(handle, &cat, g_text.data(), static_cast<int>(g_text.size()), &length, 0, 1))
        cat = 0;
    if (category) *category = cat;
    return cat ? std::string(g_text.data()) : std::string("(failed)");
}

int start_remote(char* reason) {
    int handle = -1;
    if (!zelm_invoke(&handle, "cluster_peer", "beta", "server", 0, reason, nullptr)) return -1;
    return handle;
}

void exchange(long bytes) {
    char reason[1024] = "";
    int s = start_remote(reason);
    REQUIRE(s >= 0);
    std::string address = ZelmMessage[s].address;
    CHECK(address.size() > 5 && address.substr(address.size() - 5) == "@beta");
    int category = 0;
    CHECK(command(s, "echo over the link", &category) == "over the link" && category == ZELM_DONE);
    CHECK(command(s, "bogus", &category) == "unknown command" && category == ZELM_ERROR);
    int status = -1;
    char text[256] = "";
    CHECK(zelm_query_status(s, &status, text) && status == ZELM_STATUS_IDLE);

    // Beta to alpha.
    REQUIRE(zelm_send_msg(s, ZELM_CMD, ("stream " + std::to_string(bytes)).c_str(), 0));
    int length = 0;
    REQUIRE(
        zelm_wait_n(s, &category, g_text.data(), static_cast<int>(g_text.size()), &length, 0, 1));
    CHECK(category == ZELM_BEGIN);
    bool intact = false;
    int last = 0;
    CHECK(read_stream(s, last, intact) == bytes && intact && last == ZELM_END);
    CHECK(
        zelm_wait_n(s, &category, g_text.data(), static_cast<int>(g_text.size()), &length, 0, 1) &&
        category == ZELM_DONE);
    // Alpha to beta.
    send_stream(s, bytes);
    CHECK(command(s, "upload?") == std::to_string(bytes) + " intact");

    // QUERY? to an owner on beta: its library names the peer that runs the
    // program (here its parent, this process), or nobody.
    int found = -1;
    char own[256] = "";
    zelm_query_own_address(own);
    CHECK(zelm_connect_server(&found, s, "cluster_peer") && found >= 0 &&
          std::string(ZelmMessage[found].address) == own);
    CHECK(!zelm_connect_server(&found, s, "no_such_program"));

    // Kill rights hold across the link: a process on beta may not end one
    // on alpha that it did not start; its invoker may end it.
    int local = -1;
    REQUIRE(zelm_invoke(&local, "cluster_peer", nullptr, "server", 0, reason, nullptr));
    CHECK(command(s, std::string("kill ") + ZelmMessage[local].address, &category).empty() &&
          category == ZELM_ERROR);
    CHECK(command(local, "echo still here") == "still here");
    CHECK(zelm_kill(local));
    CHECK(zelm_kill(s));
    CHECK(!zelm_query_status(s, &status, text) && status == ZELM_STATUS_DEAD);
    event("done");
}

void refused() {
    char reason[1024] = "";
    CHECK(start_remote(reason) < 0);
    CHECK(ZelmErrorNo == ZELM_E_INVOKE);
    CHECK(std::strstr(reason, "does not accept start requests") != nullptr);
    // A host that nobody answers for is refused at once too.
    int handle = -1;
    CHECK(!zelm_invoke(&handle, "cluster_peer", "gamma", "server", 0, reason, nullptr));
    CHECK(std::strstr(reason, "no daemon answers") != nullptr);
    event("done");
}

// The test breaks the link while the stream runs: the stream ends with
// SRVR_ERR (the loss reported) or arrives whole; never damaged, never hung.
void broken(long bytes) {
    char reason[1024] = "";
    int s = start_remote(reason);
    REQUIRE(s >= 0);
    int category = 0, length = 0;
    REQUIRE(zelm_send_msg(s, ZELM_CMD, ("stream " + std::to_string(bytes)).c_str(), 0));
    REQUIRE(
        zelm_wait_n(s, &category, g_text.data(), static_cast<int>(g_text.size()), &length, 0, 1));
    CHECK(category == ZELM_BEGIN);
    bool intact = false;
    int last = 0;
    long got = read_stream(s, last, intact, streaming);
    CHECK(intact);
    if (last == ZELM_END && got == bytes) {
        event("complete");
    } else {
        CHECK(last == ZELM_SRVR_ERR);
        event("lost: " + std::string(g_text.data()));
    }
}

// A packet over the NATS server's max payload is refused with a reason.
void oversize(long bytes) {
    char reason[1024] = "";
    int s = start_remote(reason);
    REQUIRE(s >= 0);
    int category = 0;
    // The daemon answers SRVR_ERR from the peer, with the reason in its
    // log: the library takes the peer as gone.
    command(s, "echo " + std::string(static_cast<size_t>(bytes), 'x'), &category);
    CHECK(category == ZELM_SRVR_ERR || ZelmErrorNo == ZELM_E_CLOSED);
    CHECK(ZelmMessage[s].entryState == ENTRY_FREE);
    event("refused");
}

} // namespace

int main(int argc, char** argv) {
    g_program = "cluster_peer";
    int parent = -1;
    if (!zelm_init(&argc, argv, &parent)) return 1;
    if (argc >= 2 && std::strcmp(argv[1], "server") == 0) {
        zelm_set_callback(server_callback);
        VLnvtMainLoop();
        return 0;
    }
    if (argc < 5 || std::strcmp(argv[1], "client") != 0) return 2;
    g_dir = argv[2];
    std::string scenario = argv[3];
    long bytes = std::atol(argv[4]);
    // The test says when both daemons know each other.
    char go[16];
    int fd = ::open((g_dir + "/go").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, go, sizeof go) <= 0) return 3;
    ::close(fd);
    if (scenario == "exchange")
        exchange(bytes);
    else if (scenario == "refused")
        refused();
    else if (scenario == "oversize")
        oversize(bytes);
    else if (scenario == "broken")
        broken(bytes);
    else
        return 2;
    std::fflush(nullptr);
    if (g_failures) return 1;
    zelm_deinit(); // exit notice, then exit status 0
    return 0;
}
