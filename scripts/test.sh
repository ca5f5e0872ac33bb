#!/usr/bin/env bash
# Installs what the tests need (Debian 12, as root), then configures, builds and
# runs every CTest test in the plain build and, unless --plain is given, in the
# AddressSanitizer+UBSan and ThreadSanitizer builds. Exits non-zero on any failure.
#
#   bash scripts/test.sh            all three variants
#   bash scripts/test.sh --plain    the plain build only
set -euo pipefail
cd "$(dirname "$0")/.."

variants=(none address thread)
[ "${1:-}" = "--plain" ] && variants=(none)

bash scripts/install-deps.sh

jobs=$(nproc)
# Most tests wait rather than compute: run at least four at once.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
status=0
for v in "${variants[@]}"; do
  dir="build/$v"
  echo "== build variant: $v"
  cmake -S . -B "$dir" -DVEQ_SANITIZE="$v" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests: $v"
  if ! (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 300); then
    status=1
  fi
done
exit $status
