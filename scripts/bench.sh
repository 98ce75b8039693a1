#!/usr/bin/env bash
# Builds and runs the benchmarks: the daemon's and the session's. Installs
# what the D-Bus comparison needs (dbus-daemon, libsystemd-dev) when missing.
# Pass --quick for a short run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh dbus-daemon libsystemd-dev pkg-config
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target daemon_bench session_bench flood_bench
uptime
build/bench/daemon_bench 2>/dev/null
build/bench/session_bench "$@"
build/bench/flood_bench
