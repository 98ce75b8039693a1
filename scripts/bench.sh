#!/usr/bin/env bash
# Builds and runs the benchmarks: the daemon's and the session's. Installs
# what the D-Bus comparison needs (dbus-daemon, libsystemd-dev) when missing.
# Pass --quick for a short run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
packages=(dbus-daemon libsystemd-dev pkg-config)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target daemon_bench session_bench
uptime
build/bench/daemon_bench 2>/dev/null
build/bench/session_bench "$@"
