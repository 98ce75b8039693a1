#!/usr/bin/env bash
# Builds everything and runs the demo session.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
exec build/examples/hello_zelm
