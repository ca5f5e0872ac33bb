#!/bin/bash
# Figures of veq-rendezvous on loopback, in a network namespace of its own:
# pairings per second and registration-to-pairing latency in closed and open
# loop, and what a flood from one source does to honest calls' success with
# and without the per-source limits. Run as root from the repository root:
#   bash apps/bench/rendezvous_figures.sh [BUILD_DIR]      (default build/none)
# Every datagram goes to 127.0.0.1 inside the namespace; each run is bounded.
set -eu
if [ "${VEQ_FIGURES_IN_NAMESPACE:-}" != 1 ]; then
  exec unshare -n env VEQ_FIGURES_IN_NAMESPACE=1 bash "$0" "$@"
fi
ip link set lo up
build=${1:-build/none}
server=$build/apps/rendezvous/veq-rendezvous
load=$build/apps/bench/veq-rendezvous-load
scratch=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$scratch"' EXIT
seconds=${VEQ_FIGURES_SECONDS:-5}

# Starts the server with the given flags, logging to a file as a service would.
start_server() {
  "$server" --bind 127.0.0.1 --metrics-file "$scratch/metrics" "$@" > "$scratch/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$scratch/server.log" 2>/dev/null && return
    sleep 0.05
  done
  echo "server did not start" >&2
  exit 1
}
stop_server() {
  printf '%-44s %s\n' "server's peak memory" "$(grep VmHWM "/proc/$server_pid/status")"
  kill "$server_pid"
  wait "$server_pid" || true
}
run() {  # label, load flags...
  local label=$1
  shift
  printf '%-44s ' "$label"
  "$load" --seconds "$seconds" "$@" | grep -v '^result ' | tr '\n' ' '
  echo
}

no_limits="--source-requests-per-second 0 --source-answer-bytes-per-second 0
  --subnet-requests-per-second 0 --subnet-answer-bytes-per-second 0"
echo "== capacity, one instance, per-source and per-/24 limits off (the load comes from 64 addresses)"
# shellcheck disable=SC2086
start_server $no_limits
run "closed loop, 1 set-up in flight" --mode closed --concurrency 1
run "closed loop, 64 in flight" --mode closed --concurrency 64
run "closed loop, 256 in flight" --mode closed --concurrency 256
run "open loop, 1000 set-ups/s" --mode open --rate 1000
run "open loop, 10000 set-ups/s" --mode open --rate 10000
run "open loop, 30000 set-ups/s" --mode open --rate 30000
stop_server

echo "== a flood of 50000 registrations/s from one address beside 200 honest set-ups/s"
echo "   (table of 10000, so that the flood can fill it)"
start_server --max-registrations 10000
run "default limits" --mode open --rate 200 --flood-rate 50000
stop_server
# shellcheck disable=SC2086
start_server --max-registrations 10000 $no_limits --source-registrations 1000000
run "no per-source limits" --mode open --rate 200 --flood-rate 50000
stop_server
