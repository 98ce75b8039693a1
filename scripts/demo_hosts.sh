#!/usr/bin/env bash
# Two hosts on one machine: a NATS server on a loopback port and two
# daemons, each in a UTS namespace of its own with the host name "alpha" or
# "beta" (so their programs' addresses are pid@alpha and pid@beta). The
# daemon on alpha runs demo_client, which starts demo_server on beta through
# beta's daemon and drives it across the link. Needs root for unshare --uts.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target vldaemon demo_client demo_server
port=${NATS_PORT:-14222}
url="nats://127.0.0.1:$port"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
nats-server -a 127.0.0.1 -p "$port" 2>/dev/null &
pids+=($!)
examples=$(pwd)/build/examples
daemon=$(pwd)/build/daemon/vldaemon
# Beta carries out start requests from other hosts; its programs come from --path only.
unshare --uts sh -c 'hostname beta && exec "$@"' sh \
  "$daemon" --no-port --path "$examples" --cluster "$url" --accept-remote-invoke &
pids+=($!)
sleep 1 # beta subscribes before alpha's client asks for it
unshare --uts sh -c 'hostname alpha && sleep 1 && exec "$@"' sh \
  "$daemon" --no-port --path "$examples" --cluster "$url" -- demo_client beta
