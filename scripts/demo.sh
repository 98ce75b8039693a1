#!/usr/bin/env bash
# Builds everything and runs the demo session: the daemon starts demo_client,
# which starts demo_server through it and talks to it. Then a second, short
# session on a socket channel writes a file through the daemon's file
# service, reads it back and removes it (remote_copy). Between them,
# graphics_sweep streams a measurement sweep to the graphics server dadodav,
# which leaves its plots in build/plots (open build/plots/index.html).
# nwa_status reports through the status server corvanesess while the
# network analyzer vlnwa writes Touchstone files into build/nwa.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
build/daemon/vldaemon --path build/examples -- demo_client
build/daemon/vldaemon --path build/examples:build/servers/dadodav -- graphics_sweep build/plots
echo "plots: $(pwd)/build/plots/index.html"
mkdir -p build/nwa
build/daemon/vldaemon --path build/examples:build/servers/bin -- nwa_status build/nwa
echo "Touchstone files: $(pwd)/build/nwa/dut.s1p, dut.s2p"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
here=$(pwd)
cd "$root" # the file root: the daemon's working directory
"$here/build/daemon/vldaemon" --channel socket --path "$here/build/examples" -- remote_copy
