#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (ASan + UBSan, in
# build/fuzz) and runs each one from its seed corpus for a bounded number of
# executions. A time budget for all of them caps the run on a slow machine:
# the targets run fastest first, and each may take its share of what is left
# of the budget. Fails on any finding: a crash, a broken invariant, a leak, a
# timeout. Prints executions and executions per second of every target, and
# keeps them in build/fuzz/fuzz-report.txt.
#
#   bash scripts/fuzz.sh                      every target
#   bash scripts/fuzz.sh rendezvous ...       only these
#   FUZZ_RUNS=N FUZZ_BUDGET=S bash scripts/fuzz.sh
#
# A finding is left in build/fuzz/findings/<target>/; once the fault is
# mended, copy the input into tests/fuzz/corpus/<target>/ as a regression
# input (every corpus input runs first in every later run).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${FUZZ_RUNS:-100000}       # executions per target
budget=${FUZZ_BUDGET:-300}      # seconds for all targets together
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(stun_messages relay_frames rendezvous redis_replies audio_packets phone_script p2p_datagrams)

bash scripts/install-deps.sh

dir=build/fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Ninja where it is installed; a build folder that an earlier run configured
# with another generator is configured afresh.
generator=()
if command -v ninja >/dev/null; then
  generator=(-G Ninja)
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
fi
CC=clang CXX=clang++ cmake -S . -B "$dir" -DVEQ_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEQ_LINE_TABLES=ON \
  "${generator[@]}" "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target veq_fuzz

# The sanitizer runtimes are shared libraries here (the components modules
# need them), so they cannot come first in the load order.
# A small quarantine keeps the threaded targets' memory (and page faults) low.
export ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=1:quarantine_size_mb=32:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

report="$dir/fuzz-report.txt"
: >"$report"
status=0
budget_start=$SECONDS
left=${#targets[@]}
for t in "${targets[@]}"; do
  seconds=$(( (budget - (SECONDS - budget_start)) / left ))
  [ "$seconds" -lt 10 ] && seconds=10
  left=$(( left - 1 ))
  binary="$dir/tests/fuzz/fuzz_$t"
  seeds="tests/fuzz/corpus/$t"
  work="$dir/work/$t"
  findings="$dir/findings/$t/"
  rm -rf "$work" && mkdir -p "$work" "$findings"
  log="$dir/work/$t.log"
  options=(-max_len=4096)
  [ "$t" = rendezvous ] && options=(-max_len=8192)
  # Punch workers free their last bytes on detached threads after an input
  # has ended, so a leak check after every input would scan the heap every
  # time; leaks of this target are looked for when it exits.
  [ "$t" = p2p_datagrams ] && options+=(-detect_leaks=0)
  echo "== fuzz: $t ($runs runs, at most $seconds s)"
  started=$(date +%s.%N)
  # New inputs go to the scratch corpus (the first folder); the seeds stay as
  # they are.
  if "$binary" -runs="$runs" -max_total_time="$seconds" "${options[@]}" -timeout=20 \
       -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings" \
       "$work" "$seeds" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 40 "$log"
  fi
  ended=$(date +%s.%N)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(awk -v n="${execs:-0}" -v a="$started" -v b="$ended" 'BEGIN { printf "%.0f", n / (b - a) }')
  line=$(printf '%-14s %-6s %8s executions in %5.1f s, %6s per second' "$t" "$result" \
    "${execs:-?}" "$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')" "$rate")
  echo "$line" | tee -a "$report"
  if [ "$result" = ok ] && [ "${execs:-0}" -lt "$runs" ]; then
    echo "   ($t reached ${execs:-0} of $runs executions in its $seconds s)" | tee -a "$report"
  fi
done
exit $status
