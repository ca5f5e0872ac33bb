#!/usr/bin/env bash
# Installs what the windows variant needs: the mingw-w64 cross compiler, the
# googletest sources to build for it, clang for the vtable layout check, and
# wine with its 32-bit half to run the tests. Exits non-zero when they cannot
# be installed, so the caller can skip the variant. Then libsodium, built
# static from Debian's source package (scripts/build-libsodium-mingw.sh).
set -euo pipefail
need=(mingw-w64 googletest clang wine wine32:i386 autoconf automake libtool dpkg-dev make)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  # Waits for another apt run to release the dpkg lock instead of failing.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
    --no-install-recommends "${missing[@]}"
fi
bash "$(dirname "$0")/build-libsodium-mingw.sh"
