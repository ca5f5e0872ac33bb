#!/usr/bin/env bash
# The demo, in one command (Debian 12, as root): installs what is missing,
# builds the programs a call needs, builds a namespace lab with two NATs,
# places a call with real speech between two veq-host processes, records what
# each side hears, tears the lab down and prints what was measured.
#
#   bash scripts/demo.sh                  a two-party call of 10 seconds
#   bash scripts/demo.sh --conference     a conference of three
#   bash scripts/demo.sh --symmetric      through two symmetric NATs, relayed by coturn
#   bash scripts/demo.sh --loss 5         5 % random loss on A's NAT uplink
#   bash scripts/demo.sh --jitter 20      a random delay of 0 to 20 ms on A's NAT uplink
#   bash scripts/demo.sh --seconds 20     a longer call
#   bash scripts/demo.sh --echo           echo through a simulated room, cancelled or not
#   bash scripts/demo.sh --sweep [--baseline BUILD] [--loss 0,5,10,20]
#                                         the call at several losses, beside another build
#   bash scripts/demo.sh --clear-library BUILD/lab/libVEQPhone.so [--rounds 2]
#                                         the call sealed beside the same call clear, alternating
#   bash scripts/demo.sh --sim            Opus alone under loss, without a call
#   bash scripts/demo.sh --module-options TEXT   components options for both parties' modules
#
# The build goes to build/demo, the files of each run to build/demo/demo-output.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "the demo builds network namespaces and installs packages: run it as root" >&2
  exit 2
fi
bash scripts/install-deps.sh

build=build/demo
echo "== building into $build"
cmake -S . -B "$build" -DVEQ_SANITIZE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target \
  veq-host veq-chat-relay VEQPhoneLab veq-rendezvous VEQAudio veq-audio-compare veq_speech \
  veq-audio-loss-sim
if [ "${1:-}" = "--sim" ]; then
  shift
  exec "$build/apps/demo/veq-audio-loss-sim" "$@"
fi
echo "== calling"
# The call is driven by the lab package in apps/lab (veqlab).
export PYTHONPATH="$PWD/apps/lab${PYTHONPATH:+:$PYTHONPATH}"
if [ "${1:-}" = "--sweep" ]; then
  shift
  exec python3 apps/demo/loss_sweep.py --build "$build" "$@"
fi
exec python3 apps/demo/demo_call.py --build "$build" "$@"
