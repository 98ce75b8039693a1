// A session program for the remote-file sessions and the file benchmark,
// run by the real vldaemon. Scenarios:
//   copy BYTES   writes a remote file through zelm_fwrite, copies it
//                remote -> local -> remote and checks every copy's checksum
//   pipe         on a pipe channel: zelm_fopen with local 0 opens a local file
//   count        reads a 1 MiB remote file 10 bytes at a time (the test
//                counts the FREAD packets in the daemon's log)
//   bench BYTES  remote sequential write and read against a local copy and
//                `cat file > /dev/null`, with the ratios
//   read BYTES   remote sequential read alone (for profiling), of a file
//                written locally
// Each prints "file_session: ok" and exits 0 when all went as it should.
// It writes to standard output only: standard error would go through the
// library's stderr thread, which is not what is under test here.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zelm.h"

namespace {

constexpr int kChunk = 65536;

int fail(const char* what) {
    std::fprintf(stdout, "file_session: FAILED %s (error %d: %s)\n", what, ZelmErrorNo,
                 zelm_get_error_message(ZelmErrorNo));
    return 1;
}

// FNV-1a over the bytes of a stream, read in chunks through zelm_fread.
bool checksum(FILE* f, int local, uint64_t& sum, long& size) {
    std::vector<char> buf(kChunk);
    sum = 1469598103934665603ull;
    size = 0;
    for (;;) {
        int n = zelm_fread(f, 1, kChunk, buf.data(), local);
        for (int i = 0; i < n; ++i)
            sum = (sum ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
        size += n;
        if (n < kChunk) return true;
    }
}

// Pattern bytes with NULs at the end of the file.
void fill(std::vector<char>& buf, long offset, long total) {
    for (size_t i = 0; i < buf.size(); ++i) {
        long at = offset + static_cast<long>(i);
        buf[i] = at >= total - 3 ? '\0' : static_cast<char>((at * 131 + at / 7) & 0xff);
    }
}

bool write_pattern(const char* path, long total, int local) {
    FILE* f = nullptr;
    if (!zelm_fopen(&f, path, 0, 0, local)) return false;
    std::vector<char> buf(kChunk);
    for (long at = 0; at < total; at += kChunk) {
        int n = static_cast<int>(total - at < kChunk ? total - at : kChunk);
        buf.resize(static_cast<size_t>(n));
        fill(buf, at, total);
        if (zelm_fwrite(f, 1, n, buf.data(), local) != n) return false;
    }
    return zelm_fclose(f, local) == 1;
}

bool copy(const char* from, int from_local, const char* to, int to_local) {
    FILE *in = nullptr, *out = nullptr;
    if (!zelm_fopen(&in, from, 1, 0, from_local) || !zelm_fopen(&out, to, 0, 0, to_local))
        return false;
    std::vector<char> buf(kChunk);
    for (;;) {
        int n = zelm_fread(in, 1, kChunk, buf.data(), from_local);
        if (n > 0 && zelm_fwrite(out, 1, n, buf.data(), to_local) != n) return false;
        if (n < kChunk) break;
    }
    return zelm_fclose(in, from_local) == 1 && zelm_fclose(out, to_local) == 1;
}

bool sum_of(const char* path, int local, uint64_t& sum, long& size) {
    FILE* f = nullptr;
    if (!zelm_fopen(&f, path, 1, 0, local)) return false;
    bool ok = checksum(f, local, sum, size);
    return zelm_fclose(f, local) == 1 && ok;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int copy_scenario(long total) {
    if (!write_pattern("remote.bin", total, 0)) return fail("remote write");
    if (!copy("remote.bin", 0, "local.bin", 1)) return fail("copy remote -> local");
    if (!copy("local.bin", 1, "remote2.bin", 0)) return fail("copy local -> remote");
    uint64_t a, b, c;
    long sa, sb, sc;
    if (!sum_of("remote.bin", 0, a, sa) || !sum_of("local.bin", 1, b, sb) ||
        !sum_of("remote2.bin", 0, c, sc))
        return fail("checksum");
    std::fprintf(stdout, "file_session: sizes %ld %ld %ld sums %llx %llx %llx\n", sa, sb, sc,
                 static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                 static_cast<unsigned long long>(c));
    if (sa != total || sb != total || sc != total || a != b || b != c) return fail("mismatch");
    int kind = -1;
    if (!zelm_stat("remote2.bin", &kind, 0) || kind != 2) return fail("stat");
    if (!zelm_unlink("remote.bin", 0) || !zelm_unlink("remote2.bin", 0)) return fail("unlink");
    if (zelm_stat("remote.bin", &kind, 0)) return fail("stat after unlink");
    ::unlink("local.bin");
    return 0;
}

int bench_scenario(long total) {
    auto t = std::chrono::steady_clock::now();
    if (!write_pattern("bench.bin", total, 0)) return fail("remote write");
    double remote_write = seconds_since(t);
    t = std::chrono::steady_clock::now();
    if (!copy("bench.bin", 0, "/dev/null", 1)) return fail("remote read");
    double remote_read = seconds_since(t);
    // The daemon's file root is the current directory: the same file, locally.
    t = std::chrono::steady_clock::now();
    if (!copy("bench.bin", 1, "bench_copy.bin", 1)) return fail("local copy");
    double local_copy = seconds_since(t);
    t = std::chrono::steady_clock::now();
    if (std::system("cat bench.bin > /dev/null") != 0) return fail("cat");
    double cat = seconds_since(t);
    double mib = static_cast<double>(total) / (1 << 20);
    std::printf("file bench, %.0f MiB, 16384-byte buffered remote streams:\n", mib);
    std::printf("  remote write   %8.1f MiB/s\n", mib / remote_write);
    std::printf("  remote read    %8.1f MiB/s\n", mib / remote_read);
    std::printf("  local fread copy %6.1f MiB/s\n", mib / local_copy);
    std::printf("  cat > /dev/null %7.1f MiB/s\n", mib / cat);
    std::printf("  remote read / local copy = %.2f, remote read / cat = %.2f, remote write / "
                "local copy = %.2f\n",
                local_copy / remote_read, cat / remote_read, local_copy / remote_write);
    std::printf("  round trip per 16384-byte refill: %.1f us\n",
                remote_read / (static_cast<double>(total) / 16384) * 1e6);
    std::fflush(stdout);
    ::unlink("bench.bin");
    ::unlink("bench_copy.bin");
    return 0;
}

int read_scenario(long total) {
    // One chunk of pattern over and over: quick to write, so that a profile
    // shows the reading.
    std::vector<char> buf(kChunk);
    fill(buf, 0, total);
    FILE* f = std::fopen("read.bin", "wb");
    if (!f) return fail("local write");
    for (long at = 0; at < total; at += kChunk)
        std::fwrite(buf.data(), 1, static_cast<size_t>(std::min<long>(kChunk, total - at)), f);
    if (std::fclose(f) != 0) return fail("local write");
    auto t = std::chrono::steady_clock::now();
    if (!copy("read.bin", 0, "/dev/null", 1)) return fail("remote read");
    double mib = static_cast<double>(total) / (1 << 20);
    std::printf("  remote read    %8.1f MiB/s\n", mib / seconds_since(t));
    ::unlink("read.bin");
    return 0;
}

int run(const std::string& scenario, long bytes) {
    if (scenario == "copy") return copy_scenario(bytes);
    if (scenario == "read") return read_scenario(bytes);
    if (scenario == "bench") return bench_scenario(bytes);
    if (scenario == "pipe") {
        if (zelm_chan_type() != CHAN_PIPE) return fail("channel");
        FILE* f = nullptr;
        if (!zelm_fopen(&f, "pipe_local.txt", 0, 1, 0)) return fail("open");
        zelm_fprintf(f, 0, "local %d%%\n", 100);
        if (!zelm_fclose(f, 0)) return fail("close");
        struct stat st;
        if (::stat("pipe_local.txt", &st) != 0 || st.st_size != 11) return fail("local file");
        if (zelm_chdir("/") != 0) return fail("chdir");
        return 0;
    }
    if (scenario == "count") {
        if (!write_pattern("count.bin", 1 << 20, 0)) return fail("write");
        FILE* f = nullptr;
        if (!zelm_fopen(&f, "count.bin", 1, 0, 0)) return fail("open");
        char buf[10];
        long got = 0;
        while (zelm_fread(f, 1, 10, buf, 0) == 10)
            got += 10;
        std::fprintf(stdout, "file_session: read %ld bytes\n", got);
        zelm_fclose(f, 0);
        zelm_unlink("count.bin", 0);
        return got == (1 << 20) - (1 << 20) % 10 ? 0 : fail("count");
    }
    return fail("unknown scenario");
}

} // namespace

int main(int argc, char** argv) {
    int parent = -1;
    if (!zelm_init(&argc, argv, &parent)) return 3;
    std::string scenario = argc > 1 ? argv[1] : "";
    long bytes = argc > 2 ? std::atol(argv[2]) : 0;
    int status = run(scenario, bytes);
    if (status == 0) std::fprintf(stdout, "file_session: ok\n");
    std::fflush(nullptr);
    return status;
}
