// servers_bench: the status and network analyzer clients against their
// reference servers through vldaemon, next to the same traffic to a plain
// server in the same session.
//
//   servers_bench [--quick]
//
// In each round the client measures
//   a. N status messages (zelm_status_display_de, 40-byte texts) and one
//      zelm_status_sync, against N DATA messages of the same size to a
//      plain server (servers_bench --role server) and one CMD answered
//      DONE: messages per second, end to end, shown included;
//   b. zelm_nwa_s2p round trips (vlnwa writes a 100-point .s2p file each
//      time) against plain CMD/DONE round trips.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.h"
#include "zelm.h"

namespace {

using bench::Clock;
using bench::seconds_since;

// Set from the parsed arguments before either role runs, so messages() and files() in a client
// started with --quick use the smaller counts.
bool g_quick = false;
// One byte larger than ZELM_MAX_TEXT_SIZE, this is the receive buffer for both on_message in the
// server process and round_trip in the client process.
std::vector<char> g_text(ZELM_MAX_TEXT_SIZE + 1);

long messages() {
    return g_quick ? 20000 : 100000;
}
long files() {
    return g_quick ? 200 : 1000;
}

// On failure, prints the library's last error and exits with status 1, so a failing client writes
// no result line and main reports that the session gave no results.
void expect(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "servers_bench: %s failed: %s\n", what,
                 zelm_get_error_message(zelm_get_error_no()));
    std::exit(1);
}

// DATA messages are read and dropped; only a CMD is answered with DONE, so the client's clock
// stops only once the server has received the CMD sent after the DATA stream.
void on_message(int handle) {
    if (handle < 0) return;
    int category = 0;
    if (!zelm_recv_msg_n(handle, &category, g_text.data(), static_cast<int>(g_text.size()))) return;
    if (category == ZELM_CMD) zelm_send_msg(handle, ZELM_DONE, "", 0);
}

// zelm_init gets argc by address and may change the arguments; the process exits once
// VLnvtMainLoop returns.
[[noreturn]] void run_server(int argc, char** argv) {
    int parent = -1;
    expect(zelm_init(&argc, argv, &parent), "zelm_init (server)");
    zelm_set_callback(on_message);
    VLnvtMainLoop();
    std::exit(0);
}

// Succeeds only when the send succeeds, a reply arrives and that reply's category is DONE.
bool round_trip(int server) {
    int category = 0, length = 0;
    return zelm_send_msg(server, ZELM_CMD, "ping", 0) &&
           zelm_wait_n(server, &category, g_text.data(), static_cast<int>(g_text.size()), &length,
                       0, 1) &&
           category == ZELM_DONE;
}

const char kText[] = "measurement step, 40 bytes of text.....";

// The DATA body carries the same 40-byte kText as the status messages, so both paths move
// comparable sizes. The closing CMD/DONE is inside the timing: for example, 100000 messages in 2 s
// give 50000 per second.
double plain_messages_s(int server) {
    std::string body = "DISPLAY_PROGRESS_DE 1234\x0f" + std::string(kText) + "\x0f\x0f";
    auto t0 = Clock::now();
    for (long i = 0; i < messages(); ++i)
        expect(zelm_send_msg(server, ZELM_DATA, body.c_str(), 0), "DATA");
    expect(round_trip(server), "CMD");
    return static_cast<double>(messages()) / seconds_since(t0);
}

// zelm_status_sync plays the part of the closing round trip, so the status rate also counts the
// messages as handled.
double status_messages_s(int session) {
    auto t0 = Clock::now();
    for (long i = 0; i < messages(); ++i)
        expect(zelm_status_display_de(session, ZELM_STATUS_PROGRESS, kText, nullptr, nullptr),
               "display");
    expect(zelm_status_sync(), "sync");
    return static_cast<double>(messages()) / seconds_since(t0);
}

double plain_round_trips_s(int server) {
    auto t0 = Clock::now();
    for (long i = 0; i < files(); ++i)
        expect(round_trip(server), "round trip");
    return static_cast<double>(files()) / seconds_since(t0);
}

// Each call writes bench.s2p into the temporary directory that run_client set with zelm_nwa_chdir.
double s2p_files_s() {
    auto t0 = Clock::now();
    for (long i = 0; i < files(); ++i)
        expect(zelm_nwa_s2p("bench.s2p"), "s2p");
    return static_cast<double>(files()) / seconds_since(t0);
}

// The network analyzer's directory is set before zelm_nwa_invoke. Both message paths get one
// discarded warm-up pass before the measured calls.
[[noreturn]] void run_client(int argc, char** argv, int result_fd) {
    int parent = -1, server = -1;
    char reason[1024] = "";
    expect(zelm_init(&argc, argv, &parent), "zelm_init (client)");
    expect(zelm_invoke(&server, "servers_bench", nullptr, "--role server", 0, reason, nullptr),
           "invoke");
    // mkdtemp fills in the X characters in place, and the resulting name is used again for the
    // final rm -rf.
    char dir[] = "/tmp/servers_bench_XXXXXX";
    expect(mkdtemp(dir) != nullptr, "mkdtemp");
    expect(zelm_nwa_chdir(dir), "nwa chdir");
    expect(zelm_nwa_invoke(), "nwa invoke");
    int session = zelm_status_open_session();
    expect(session != 0, "status session");
    plain_messages_s(server); // warm-up
    status_messages_s(session);
    double plain = plain_messages_s(server);
    double status = status_messages_s(session);
    double trips = plain_round_trips_s(server);
    double s2p = s2p_files_s();
    char line[160];
    // The four numbers must stay in this order: plain, status, trips, s2p. main reads them back in
    // the same order.
    int n = std::snprintf(line, sizeof line, "%f %f %f %f\n", plain, status, trips, s2p);
    bench::write_all(result_fd, line, static_cast<size_t>(n));
    zelm_nwa_kill();
    zelm_kill(server);
    std::system((std::string("rm -rf ") + dir).c_str());
    zelm_deinit();
    std::exit(0);
}

} // namespace

int main(int argc, char** argv) {
    const bench::RoleArgs args = bench::parse_role_args(argc, argv);
    g_quick = args.quick;
    if (args.role == "server") run_server(argc, argv);
    if (args.role == "client") run_client(argc, argv, args.result_fd);

    // Quick runs use one round; otherwise 3 rounds are run and the median is reported.
    int round_count = g_quick ? 1 : 3;
    std::vector<double> plain, status, trips, s2p, status_ratio, s2p_ratio;
    for (int r = 0; r < round_count; ++r) {
        std::vector<std::string> extra;
        if (g_quick) extra.push_back("--quick");
        std::string out = bench::run_client_session(VLDAEMON_BIN, SERVERS_BIN, extra);
        double x[4];
        if (std::sscanf(out.c_str(), "%lf %lf %lf %lf", &x[0], &x[1], &x[2], &x[3]) != 4) {
            std::fprintf(stderr, "servers_bench: the session gave no results\n");
            return 1;
        }
        plain.push_back(x[0]);
        status.push_back(x[1]);
        trips.push_back(x[2]);
        s2p.push_back(x[3]);
        // Each ratio is taken within its own round before the median is taken. For example, a
        // round with 80000 status and 100000 plain messages per second gives 0.80.
        status_ratio.push_back(x[1] / x[0]);
        s2p_ratio.push_back(x[3] / x[2]);
    }
    std::printf("status and network analyzer clients through vldaemon; medians of %d round%s\n\n",
                round_count, round_count == 1 ? "" : "s");
    std::printf("  status messages/s %12.0f   plain DATA/s %12.0f   ratio %.2f\n",
                bench::median(status), bench::median(plain), bench::median(status_ratio));
    std::printf("  .s2p files/s      %12.0f   CMD/DONE/s   %12.0f   ratio %.2f\n",
                bench::median(s2p), bench::median(trips), bench::median(s2p_ratio));
    return 0;
}
