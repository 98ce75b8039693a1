#!/usr/bin/env bash
# Builds everything and runs the demo session: the daemon starts demo_client,
# which starts demo_server through it and talks to it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
exec build/daemon/vldaemon --path build/examples -- demo_client
