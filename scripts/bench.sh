#!/usr/bin/env bash
# Builds and runs the benchmarks: the daemon's, the session's, the remote
# files', the graphics server's and the status and network analyzer servers'. Installs
# what the D-Bus comparison needs (dbus-daemon, libsystemd-dev) when missing.
# Pass --quick for a short run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh dbus-daemon libsystemd-dev pkg-config
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target daemon_bench port_bench session_bench flood_bench file_session vldaemon graphics_bench servers_bench
uptime
build/bench/daemon_bench 2>/dev/null
build/bench/port_bench
build/bench/session_bench "$@"
build/bench/flood_bench
# Rows of 8 doubles into dadodav, binary and text, against plain DATA records.
build/bench/graphics_bench "$@"
# Status messages to corvanesess and .s2p files from vlnwa, against the same
# traffic to a plain server.
build/bench/servers_bench "$@"
# Remote files: sequential read and write through the daemon's file service
# against a local copy and cat, in a scratch directory that is the file root.
scratch=$(mktemp -d)
(cd "$scratch" && "$OLDPWD/build/daemon/vldaemon" --channel socket \
    --path "$OLDPWD/build/tests/files" -- file_session bench 268435456 2>/dev/null)
rm -rf "$scratch"
