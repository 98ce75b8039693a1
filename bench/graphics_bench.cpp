// graphics_bench: rows from zelm_graphics_data into a real dadodav through
// vldaemon, against a plain DATA stream of 100-byte records in the same
// session.
//
//   graphics_bench [--quick]
//
// Each round runs two sessions under vldaemon, one with binary rows and
// one with text rows (-dro_asciionly). In each, the client
//   a. uploads a stream of 100-byte records (BEGIN, DATA..., END) to a
//      plain server (graphics_bench --role server), which reads every
//      record and answers the count;
//   b. streams one group of 8 double columns (a sweep variable and seven
//      fields) to dadodav and waits for the answer to GRAPHICS_OPEN, so
//      the server has read, stored, drawn and written the whole group.
// Both are end to end: from the first send to the server's answer.
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// Set in main from the parsed arguments before any role runs; quick mode cuts the records and rows
// to a quarter and the rounds to one.
bool g_quick = false;
constexpr int kRecord = 100;
constexpr int kColumns = 8;
// One buffer for every receive, wait and open answer in both roles; its size is passed as the text
// limit in each call.
std::vector<char> g_text(ZELM_MAX_TEXT_SIZE + 1);

long records() {
    return g_quick ? 100000 : 400000;
}
long rows() {
    return g_quick ? 50000 : 200000;
}

void expect(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "graphics_bench: %s failed: %s / %s\n", what,
                 zelm_get_error_message(zelm_get_error_no()), zelm_graphics_get_error_message());
    std::exit(1);
}

// The plain server: counts the records of each upload, answers "count".
long g_counted = 0;
// A negative handle ends the server process. BEGIN resets the count, then reads packets until one
// is not DATA (the END) or a read fails. Only records of exactly kRecord bytes are counted, so the
// answer equals records() only if every record arrived whole. A CMD is answered with the count as
// DONE.
void on_message(int handle) {
    if (handle < 0) std::exit(0);
    int category = 0, length = 0;
    if (!zelm_recv_msg_n(handle, &category, g_text.data(), static_cast<int>(g_text.size()))) return;
    if (category == ZELM_BEGIN) {
        g_counted = 0;
        while (zelm_read_data_n(handle, &category, g_text.data(), static_cast<int>(g_text.size()),
                                &length) &&
               category == ZELM_DATA)
            if (length == kRecord) ++g_counted;
    } else if (category == ZELM_CMD) {
        std::string answer = std::to_string(g_counted);
        zelm_send_msg(handle, ZELM_DONE, answer.c_str(), 0);
    }
}

[[noreturn]] void run_server(int argc, char** argv) {
    int parent = -1;
    // zelm_init takes argc and argv by address, which is why both are passed on rather than the
    // parsed role arguments.
    expect(zelm_init(&argc, argv, &parent), "zelm_init (server)");
    zelm_set_callback(on_message);
    // on_message runs from this loop; the process exits once the loop returns.
    VLnvtMainLoop();
    std::exit(0);
}

// The clock starts before BEGIN and stops after DONE, so the server's reading of every record is
// inside the time. For example, 400000 records in 2 s gives 200000 records/s.
double plain_records_s(int server) {
    char record[kRecord];
    std::memset(record, 'r', sizeof record);
    int category = 0, length = 0;
    auto t0 = Clock::now();
    expect(zelm_send_msg(server, ZELM_BEGIN, "records", 0), "BEGIN");
    for (long i = 0; i < records(); ++i)
        expect(zelm_send_msg(server, ZELM_DATA, record, kRecord), "DATA");
    expect(zelm_send_msg(server, ZELM_END, "end", 0), "END");
    expect(zelm_send_msg(server, ZELM_CMD, "count", 0), "CMD");
    expect(zelm_wait_n(server, &category, g_text.data(), static_cast<int>(g_text.size()), &length,
                       0, 1) &&
               category == ZELM_DONE,
           "DONE");
    double seconds = seconds_since(t0);
    // The server's count arrives as text in g_text; a lost or short record fails the run here.
    expect(std::atol(g_text.data()) == records(), "every record read");
    return static_cast<double>(records()) / seconds;
}

// Timed from begin_data to the answer to the open call, so the server has taken in the whole group
// before the clock stops.
double graphics_rows_s() {
    auto t0 = Clock::now();
    expect(zelm_graphics_begin_data(), "begin");
    zelm_graphics_identify("bench");
    zelm_graphics_mode(0);
    zelm_graphics_mgbegin();
    zelm_graphics_caption("graphics_bench");
    zelm_graphics_swpvar("x", "s", 0, 3, 3, 0);
    zelm_graphics_uname("bench\\m", "", "", 1);
    // The count passed, kColumns - 1, matches the seven fname calls below; column 0 is the sweep
    // variable.
    zelm_graphics_mname("m", 2, kColumns - 1);
    for (int c = 1; c < kColumns; ++c)
        zelm_graphics_fname(("f" + std::to_string(c)).c_str(), "V", 3, 3, 0);
    double values[kColumns];
    // zelm_graphics_data takes one pointer per column; each points into values, which is refilled
    // in place for every row.
    void* row[kColumns];
    for (int c = 0; c < kColumns; ++c)
        row[c] = &values[c];
    for (long r = 0; r < rows(); ++r) {
        values[0] = static_cast<double>(r);
        for (int c = 1; c < kColumns; ++c)
            values[c] = static_cast<double>(r % 1000) * c + 0.25;
        zelm_graphics_data(row);
    }
    zelm_graphics_mgend();
    expect(zelm_graphics_end_data(), "end");
    expect(zelm_graphics_open_n(zelm_graphics_get_handle(), g_text.data(),
                                static_cast<int>(g_text.size())),
           "open");
    double seconds = seconds_since(t0);
    // The open answer must contain an 'm' or the run fails.
    expect(std::string_view(g_text.data()).find('m') != std::string_view::npos, "the window");
    return static_cast<double>(rows()) / seconds;
}

[[noreturn]] void run_client(int argc, char** argv, int result_fd) {
    int parent = -1, server = -1;
    char reason[1024] = "";
    expect(zelm_init(&argc, argv, &parent), "zelm_init (client)");
    expect(zelm_invoke(&server, "graphics_bench", nullptr, "--role server", 0, reason, nullptr),
           "invoke");
    expect(zelm_graphics_invoke(), "graphics invoke");
    char dir[] = "/tmp/graphics_bench_XXXXXX";
    expect(mkdtemp(dir) != nullptr, "mkdtemp");
    expect(zelm_graphics_chdir(dir), "chdir");
    // The first upload is discarded, so the measured one runs with the server and the pipes
    // already warm.
    plain_records_s(server); // warm-up
    double plain = plain_records_s(server);
    double graphics = graphics_rows_s();
    char line[128];
    // Two numbers on one line, which main reads back with "%lf %lf".
    int n = std::snprintf(line, sizeof line, "%f %f\n", plain, graphics);
    bench::write_all(result_fd, line, static_cast<size_t>(n));
    zelm_graphics_kill();
    zelm_kill(server);
    // The temporary directory is removed only after the graphics server has been killed.
    std::system((std::string("rm -rf ") + dir).c_str());
    zelm_deinit();
    std::exit(0);
}

} // namespace

int main(int argc, char** argv) {
    const bench::RoleArgs args = bench::parse_role_args(argc, argv);
    g_quick = args.quick;
    // Each role function ends with exit, so past these two lines only the driver runs.
    if (args.role == "server") run_server(argc, argv);
    if (args.role == "client") run_client(argc, argv, args.result_fd);

    struct Round {
        // Index 0 holds the binary session, index 1 the text session.
        double plain[2], rows[2];
    };
    std::vector<Round> results;
    int round_count = g_quick ? 1 : 3;
    for (int r = 0; r < round_count; ++r) {
        Round x{};
        for (int text = 0; text < 2; ++text) {
            std::vector<std::string> extra;
            if (g_quick) extra.push_back("--quick");
            // The second session of each round passes -dro_asciionly so the rows go as text.
            if (text) extra.push_back("-dro_asciionly");
            std::string out = bench::run_client_session(VLDAEMON_BIN, DADODAV_DIR, extra);
            // A session that writes fewer than two numbers stops the whole bench with exit status
            // 1.
            if (std::sscanf(out.c_str(), "%lf %lf", &x.plain[text], &x.rows[text]) != 2) {
                std::fprintf(stderr, "graphics_bench: the session gave no results\n");
                return 1;
            }
        }
        results.push_back(x);
    }
    // Takes the median over the rounds of whatever value picks out of each Round.
    auto median = [&](auto value) {
        std::vector<double> v;
        for (const Round& x : results)
            v.push_back(value(x));
        return bench::median(v);
    };
    std::printf("graphics rows into dadodav, %d double columns, %ld rows per group; "
                "medians of %d round%s\n\n",
                kColumns, rows(), round_count, round_count == 1 ? "" : "s");
    std::printf("  %-8s %16s %14s %16s %12s\n", "mode", "100-B records/s", "rows/s", "values/s",
                "rows/record");
    double binary_values = 0;
    for (int text = 0; text < 2; ++text) {
        double plain = median([&](const Round& x) { return x.plain[text]; });
        double rows_s = median([&](const Round& x) { return x.rows[text]; });
        // The ratio is taken within each round before the median, not from the two medians. For
        // example, 600000 rows/s against 300000 records/s gives 2.00.
        double ratio = median([&](const Round& x) { return x.rows[text] / x.plain[text]; });
        // Each row carries kColumns doubles, so 150000 binary rows/s is 1200000 values/s, which
        // meets the goal.
        if (!text) binary_values = rows_s * kColumns;
        std::printf("  %-8s %16.0f %14.0f %16.0f %12.2f\n", text ? "text" : "binary", plain, rows_s,
                    rows_s * kColumns, ratio);
    }
    std::printf("\n  goal: binary rows at least 1000000 values/s end to end: %s\n",
                binary_values >= 1e6 ? "met" : "missed");
    return 0;
}
