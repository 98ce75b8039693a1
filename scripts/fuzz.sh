#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, 60 by default): the library's packet_fuzz from the seeds in
# tests/fuzz/seeds, the daemon's daemon_fuzz from tests/fuzz/daemon_seeds, the
# graphics server's graphics_row_fuzz from tests/fuzz/graphics_seeds. A
# crash leaves its input in build-fuzz/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZELM_FUZZ=ON -DZELM_TESTS=OFF \
  -DZELM_BENCH=OFF >/dev/null
cmake --build build-fuzz --target packet_fuzz daemon_fuzz graphics_row_fuzz

corpus=build-fuzz/corpus/packet_fuzz
mkdir -p "$corpus"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The library reports every broken packet on stderr; only libFuzzer's own
# output is kept.
(cd build-fuzz && ./tests/fuzz/packet_fuzz -max_total_time="$seconds" -max_len=65536 \
  -timeout=10 -close_fd_mask=2 -print_final_stats=1 \
  "$PWD/corpus/packet_fuzz" "$OLDPWD/tests/fuzz/seeds")

# The daemon's log (standard error) is closed the same way.
mkdir -p build-fuzz/corpus/daemon_fuzz
(cd build-fuzz && ./tests/fuzz/daemon_fuzz -max_total_time="$seconds" -max_len=65536 \
  -timeout=10 -close_fd_mask=2 -print_final_stats=1 \
  "$PWD/corpus/daemon_fuzz" "$OLDPWD/tests/fuzz/daemon_seeds")
# The graphics server's rows, CSV files and streams.
mkdir -p build-fuzz/corpus/graphics_row_fuzz
(cd build-fuzz && ./tests/fuzz/graphics_row_fuzz -max_total_time="$seconds" -max_len=65536 \
  -timeout=10 -print_final_stats=1 \
  "$PWD/corpus/graphics_row_fuzz" "$OLDPWD/tests/fuzz/graphics_seeds")
echo "fuzzing found nothing in ${seconds} s per target"
