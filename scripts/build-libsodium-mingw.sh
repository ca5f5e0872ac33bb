#!/usr/bin/env bash
# Builds libsodium static for i686-w64-mingw32 from Debian's own source
# package, once: into PREFIX (default /opt/veq-mingw/libsodium), with a stamp
# that names the source version, so a second run costs a second. Called by
# scripts/install-deps-windows.sh, which has installed the toolchain and
# autoconf, automake, libtool and dpkg-dev. Needs root the first time (it adds
# deb-src lines beside the machine's own deb sources).
#
#   bash scripts/build-libsodium-mingw.sh [PREFIX]
set -euo pipefail
prefix=${1:-/opt/veq-mingw/libsodium}
stamp="$prefix/veq-source-version"

# Several builds may ask at once: one builds, the others wait and find it.
mkdir -p "$(dirname "$prefix")"
exec 9>"$(dirname "$prefix")/.libsodium.lock"
flock 9

# deb-src lines copied from the deb sources (same URIs and suites), when the
# machine has none.
have_src() {
  grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}
if ! have_src; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "libsodium for Windows: no deb-src lines (run as root to add them)" >&2
    exit 1
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed -n 's/^Types:.*/Types: deb-src/; p' "$f" >"/etc/apt/sources.list.d/veq-src-$(basename "$f")"
  done
  if [ -s /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      >/etc/apt/sources.list.d/veq-src.list || true
  fi
  apt-get update -qq
fi
version=$(apt-cache showsrc libsodium 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
if [ -z "$version" ]; then
  apt-get update -qq
  version=$(apt-cache showsrc libsodium | sed -n 's/^Version: //p' | sort -V | tail -1)
fi
if [ -f "$prefix/lib/libsodium.a" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
  exit 0
fi

echo "== building libsodium $version for i686-w64-mingw32"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(
  cd "$work"
  apt-get source -qq "libsodium=$version" >/dev/null 2>&1 || apt-get source -qq libsodium >/dev/null
  cd libsodium-*/
  # The source has no configure; its autogen.sh would download files.
  if ! { autoreconf -if &&
          ./configure --host=i686-w64-mingw32 CC=i686-w64-mingw32-gcc-posix --disable-shared \
            --enable-static --prefix="$work/install" &&
          make -j"$(nproc)" install; } >"$work/build.log" 2>&1; then
    tail -40 "$work/build.log" >&2
    exit 1
  fi
)
rm -rf "$prefix.new"
mv "$work/install" "$prefix.new"
echo "$version" >"$prefix.new/veq-source-version"
rm -rf "$prefix"
mv "$prefix.new" "$prefix"
