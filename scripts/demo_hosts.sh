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
logs=$(mktemp -d)
touch "$logs/nats" "$logs/beta"
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$logs"' EXIT
nats-server -a 127.0.0.1 -p "$port" 2>"$logs/nats" &
pids+=($!)
timeout 10 grep -q -m1 "Server is ready" <(tail -f "$logs/nats")
examples=$(pwd)/build/examples
daemon=$(pwd)/build/daemon/vldaemon
# Beta carries out start requests from other hosts; its programs come from --path only.
unshare --uts sh -c 'hostname beta && exec "$@"' sh \
  "$daemon" --no-port --path "$examples" --cluster "$url" --accept-remote-invoke \
  2> >(tee "$logs/beta" >&2) &
pids+=($!)
timeout 10 grep -q -m1 "cluster: host beta on" <(tail -f "$logs/beta")
# Alpha's daemon starts demo_client once the other hosts had a heartbeat's
# time to answer.
unshare --uts sh -c 'hostname alpha && exec "$@"' sh \
  "$daemon" --no-port --path "$examples" --cluster "$url" -- demo_client beta
