#!/usr/bin/env bash
# Installs what the tests need (Debian 12, as root), then configures, builds and
# runs every CTest test in the plain build and, unless --plain is given, in the
# AddressSanitizer+UBSan and ThreadSanitizer builds. Exits non-zero on any failure.
#
#   bash scripts/test.sh            all three variants
#   bash scripts/test.sh --plain    the plain build only
#
# As root, each variant's tests run in a network namespace of their own, with
# only a loopback interface: the fixed ports (3030, 6060, 6101) are theirs, and
# neither a second run nor a real host with the library loaded can reach them.
# The lab tests build their own namespaces inside it.
#
# A variant's tests run while the next variant builds, when the machine has
# the cores for both; the test logs are printed in variant order at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

variants=(none address thread)
[ "${1:-}" = "--plain" ] && variants=(none)

bash scripts/install-deps.sh

jobs=$(nproc)
# Most tests wait rather than compute: run at least four at once.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
overlap=$(( jobs >= 4 ))

configure_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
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

status=0
pending=()   # variants whose tests run in the background: "variant pid"
finish() {   # finish "variant pid": wait for its tests, print their log
  local v=${1% *} pid=${1#* }
  if ! wait "$pid"; then status=1; fi
  echo "== tests: $v"
  cat "build/$v/ctest.log"
}

for v in "${variants[@]}"; do
  dir="build/$v"
  echo "== build variant: $v"
  start=$SECONDS
  cmake -S . -B "$dir" -DVEQ_SANITIZE="$v" "${configure_flags[@]}" >/dev/null
  if ! cmake --build "$dir" -j "$jobs"; then
    echo "== build of $v FAILED" >&2
    status=1
    continue
  fi
  echo "== built $v in $(( SECONDS - start )) s"
  if [ "$overlap" -eq 1 ]; then
    run_tests "$dir" >"$dir/ctest.log" 2>&1 &
    pending+=("$v $!")
  else
    echo "== tests: $v"
    run_tests "$dir" || status=1
  fi
done
for p in ${pending[@]+"${pending[@]}"}; do
  finish "$p"
done
[ "${1:-}" = "--plain" ] || bash scripts/fuzz.sh || status=1
bash scripts/test-windows.sh || status=1
exit $status
