#!/usr/bin/env bash
# Builds and runs every test: a normal build, one with ThreadSanitizer, one
# with AddressSanitizer and UndefinedBehaviorSanitizer, then a bounded fuzz
# run (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja >/dev/null
cmake --build build
(cd build && ctest --output-on-failure -j"$jobs")

# Allocation-failure tests ask for impossible sizes and expect null back.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Long-running tests scale their load down under the sanitizers.
export ZELM_SANITIZED=1
# A ThreadSanitizer build of everything, tests included.
cmake -S . -B build-tsan -G Ninja -DZELM_TSAN=ON -DZELM_BENCH=OFF >/dev/null
cmake --build build-tsan
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1 \
    ctest --output-on-failure -j"$jobs")

cmake -S . -B build-asan -G Ninja -DZELM_SANITIZE=ON -DZELM_BENCH=OFF >/dev/null
cmake --build build-asan
(cd build-asan && ctest --output-on-failure -j"$jobs")
unset ZELM_SANITIZED

scripts/fuzz.sh
echo "all tests passed"
