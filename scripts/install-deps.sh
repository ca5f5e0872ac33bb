#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail
need=(cmake g++ libgtest-dev libgmock-dev libbenchmark-dev nftables iproute2
      pkg-config libopus-dev libsndfile1-dev portaudio19-dev libspeexdsp-dev sox espeak-ng python3
      ccache ninja-build clang libclang-rt-14-dev
      make binutils dpkg-dev file lintian help2man redis-server libhiredis-dev vde2
      nettle-dev zlib1g-dev)
# The relay tests' TURN server.
need+=(coturn)
# Sealed audio's crypto.
need+=(libsodium-dev)
# ps, which the test command uses to give a build its normal priority back.
need+=(procps)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
# The tests start turnserver and redis-server themselves, in namespaces or on
# ports of their own, and stop them: the services that the coturn and
# redis-server packages start on install must not run beside them. (Without
# systemd coturn starts nothing unless /etc/default/coturn enables it, but
# redis-server's init script does.) Only packages installed just now: a
# service someone set up before is left as it is.
if [ ${#missing[@]} -gt 0 ]; then
  for service in coturn redis-server; do
    case " ${missing[*]} " in *" $service "*) ;; *) continue ;; esac
    if [ -d /run/systemd/system ] && [ -e "/lib/systemd/system/$service.service" ]; then
      systemctl disable --now "$service.service" >/dev/null 2>&1 || true
    elif [ -x "/etc/init.d/$service" ]; then
      "/etc/init.d/$service" stop >/dev/null 2>&1 || true
      update-rc.d "$service" disable >/dev/null 2>&1 || true
    fi
  done
fi
