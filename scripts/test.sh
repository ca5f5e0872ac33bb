#!/usr/bin/env bash
# Installs what the tests need (Debian 12, as root), then configures, builds and
# runs every CTest test in the plain build and, unless --plain is given, in the
# AddressSanitizer+UBSan and ThreadSanitizer builds, the fuzz targets
# (scripts/fuzz.sh) and the Windows DLL's tests under wine
# (scripts/test-windows.sh). Exits non-zero on any failure.
#
#   bash scripts/test.sh            everything
#   bash scripts/test.sh --plain    the plain build only
#
# As root, each variant's tests run in a network namespace of their own, with
# only a loopback interface: the fixed ports (3030, 6060, 6101) are theirs, and
# neither a second run nor a real host with the library loaded can reach them.
# The lab tests build their own namespaces inside it.
#
# The next variant builds on the CPU time that the plain variant's tests leave
# idle, a sanitizer variant's tests run while the next step builds, and the
# fuzz targets and the Windows variant run side by side: most tests wait for
# the network rather than compute, and every test copes with a busy machine.
# Each step's log is printed in order at the end, with a summary.
set -euo pipefail
cd "$(dirname "$0")/.."

variants=(none address thread)
[ "${1:-}" = "--plain" ] && variants=(none)

bash scripts/install-deps.sh

jobs=$(nproc)
# Most tests wait rather than compute: run at least four at once.
test_jobs=$(( jobs < 4 ? 4 : jobs ))

configure_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEQ_LINE_TABLES=ON)
if command -v ninja >/dev/null; then
  configure_flags+=(-G Ninja)
fi
if command -v ccache >/dev/null; then
  configure_flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # The test programs share a precompiled header; ccache may cache them only
  # when told that the header's macros and time stamps do not matter.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # Paths inside the tree count relative to it, so a fresh clone elsewhere
  # finds what an earlier build of the same sources compiled.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi

# Namespace lab tests ask for one "netlab" slot each (RESOURCE_GROUPS): this
# many labs are built at once. They mostly wait for the network, so even a
# small machine runs four side by side; eight at most keep the namespaces and
# neighbour tables within what the kernel is set up for.
lab_slots=$(( jobs / 2 ))
lab_slots=$(( lab_slots < 4 ? 4 : lab_slots > 8 ? 8 : lab_slots ))

# run_tests DIR: the variant's tests, in a private network namespace as root.
run_tests() {
  printf '{"version":{"major":1,"minor":0},"local":[{"netlab":[{"id":"0","slots":%d}]}]}\n' \
    "$lab_slots" >"$1/resources.json"
  local ctest=(ctest --output-on-failure -j "$test_jobs" --timeout 300
               --resource-spec-file resources.json)
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    (cd "$1" && unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${ctest[@]}")
  else
    (cd "$1" && "${ctest[@]}")
  fi
}

mkdir -p build
status=0
steps=()     # steps run in the background: "name pid log"
start_step() {  # start_step NAME LOG COMMAND...: COMMAND in the background
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  steps+=("$name $! $log")
}

# The plain variant's tests measure a real call's audio quality: no other
# tests and nothing at normal priority run beside them. The next variant's
# build starts with them, but as SCHED_IDLE (chrt --idle), which runs only on
# the CPU time that the tests leave unused (about half of it, on 2 cores) and
# gives way at once whenever a test's thread wakes; when they end, the build
# goes back to normal priority, and its tests start after them. A sanitizer
# variant's tests, which check that audio flows but not how well, mostly wait
# for the network and run while the next step builds, on any machine.
# Leaving SCHED_IDLE takes CAP_SYS_NICE: without root (or chrt) the next
# build waits for the plain tests instead, as it would stay idle to its end.
# normal_priority PID...: these processes and all below them back to
# SCHED_OTHER, parents first, so that what they start from then on is too.
normal_priority() {
  local pid
  for pid in "$@"; do
    chrt --other -a -p 0 "$pid" >/dev/null 2>&1 || true
    normal_priority $(ps -o pid= --ppid "$pid" 2>/dev/null || true)
  done
}
plain_tests=  # the pid of the plain variant's tests while they may run
for v in "${variants[@]}"; do
  dir="build/$v"
  if [ -n "$plain_tests" ] && { ! command -v chrt >/dev/null || [ "$(id -u)" != 0 ]; }; then
    wait "$plain_tests" || true
    plain_tests=
  fi
  echo "== build variant: $v"
  start=$SECONDS
  cmake -S . -B "$dir" -DVEQ_SANITIZE="$v" "${configure_flags[@]}" >/dev/null
  if [ -n "$plain_tests" ]; then
    chrt --idle 0 cmake --build "$dir" -j "$jobs" &
    build=$!
    wait "$plain_tests" || true
    plain_tests=
    normal_priority "$build"
    wait "$build" && built=yes || built=
  else
    cmake --build "$dir" -j "$jobs" && built=yes || built=
  fi
  if [ -z "$built" ]; then
    echo "== build of $v FAILED" >&2
    status=1
    continue
  fi
  echo "== built $v in $(( SECONDS - start )) s; its tests start"
  start_step "tests:$v" "$dir/ctest.log" run_tests "$dir"
  [ "$v" = none ] && plain_tests=$(awk '{print $2}' <<<"${steps[-1]}")
done
if [ -n "$plain_tests" ]; then
  wait "$plain_tests" || true
fi
# The library under clang, whose lock analysis fails the build on a lock used
# outside its guard (platform/thread_annotations.h), the programs' libraries
# and the test helpers that share data between threads (locks_apps,
# locks_tests), and the Windows back end and host under the same analysis
# (locks_win32, when the mingw-w64 headers are there). The analysis is the
# compiler's front end and nothing of this build runs, so it compiles without
# optimisation or debug information.
start_step locks build/locks.log bash -c 'CC=clang CXX=clang++ cmake -S . -B build/locks \
  -DVEQ_BENCHMARKS=OFF "$@" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 \
  >/dev/null &&
  cmake --build build/locks --target VEQPhone locks_apps locks_tests locks_win32' \
  sh "${configure_flags[@]}"
if [ "${1:-}" != "--plain" ]; then
  start_step fuzz build/fuzz.log bash scripts/fuzz.sh
  start_step windows build/windows.log bash scripts/test-windows.sh
fi

summary=()
for step in ${steps[@]+"${steps[@]}"}; do
  read -r name pid log <<<"$step"
  result=passed
  wait "$pid" || { result=FAILED; status=1; }
  echo "== $name"
  cat "$log"
  summary+=("$name $result")
done
echo "== summary (after $SECONDS s):"
printf '   %s\n' ${summary[@]+"${summary[@]}"}
# One closing line for every CTest run together.
passed=0 failed=0
for step in ${steps[@]+"${steps[@]}"}; do
  read -r name pid log <<<"$step"
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  [ -n "$line" ] || continue
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$(( passed + t - f )) failed=$(( failed + f ))
done
echo "total: $passed passed, $failed failed"
exit $status
