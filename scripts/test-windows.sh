#!/usr/bin/env bash
# The windows variant: cross-builds VEQPhone.dll, the test components DLL and
# the unit tests with mingw-w64 (cmake/mingw-i686.cmake) and runs the tests
# with ctest through wine. Skipped, with a message, when the toolchain cannot
# be installed. Exits non-zero when a test fails.
#
#   bash scripts/test-windows.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

if ! bash scripts/install-deps-windows.sh; then
  echo "== windows variant skipped: mingw-w64 and wine could not be installed"
  exit 0
fi

dir=${VEQ_WINDOWS_BUILD:-build/windows}  # VEQ_WINDOWS_BUILD names another build folder
jobs=$(nproc)
test_jobs=$(( jobs < 4 ? 4 : jobs ))
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Ninja where it is installed; a build folder that an earlier run configured
# with another generator is configured afresh.
generator=()
if command -v ninja >/dev/null; then
  generator=(-G Ninja)
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
fi
echo "== build variant: windows"
start=$(date +%s)
# The Linux build whose veq-host is the peer of veq-host.exe in the lab call
# (VEQ_LINUX_BUILD names another); the call is skipped while it is missing.
linux_build=${VEQ_LINUX_BUILD:-$PWD/build/none}
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEQ_LINE_TABLES=ON -DVEQ_LINUX_BUILD="$linux_build" "${generator[@]}" "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
echo "== windows build took $(( $(date +%s) - start )) s"

# The wine server owns the sockets of every Windows program, in the network
# namespace where it was started: each run starts its own, persistent for the
# run (a program then costs about 0.2 s instead of 3 s), in the namespace of
# the tests, and ends it afterwards.
run_tests() {
  set -euo pipefail
  export WINEPREFIX="$PWD/$dir/wine-prefix" WINEDEBUG=-all
  wineserver -k 2>/dev/null || true  # one left by an earlier run, maybe elsewhere
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # No .NET or HTML engine: the tests need neither, and their installers would ask.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
  wineserver -p
  # The first program of a server starts wine's own services; they must not
  # hold the output pipes of a test (ctest would wait for them to end).
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  local status=0
  # A failed test runs once more: under wine on a busy machine a test
  # program that has passed very rarely crashes inside wine as it exits (seen
  # about once in a thousand programs; never natively, where the same tests run in
  # three variants). A test that fails twice fails the run.
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 300 \
     --repeat until-pass:2 "$@") || status=$?
  wineserver -k 2>/dev/null || true
  return $status
}

echo "== tests: windows"
start=$(date +%s)
status=0
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  # A private network namespace: the tests' fixed ports meet nobody else's.
  unshare -n bash -c "ip link set lo up; $(declare -f run_tests); dir=$dir; test_jobs=$test_jobs; run_tests \"\$@\"" \
    run_tests "$@" || status=$?
else
  run_tests "$@" || status=$?
fi
echo "== windows tests took $(( $(date +%s) - start )) s"
exit $status
