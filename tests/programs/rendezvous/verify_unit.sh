#!/bin/sh
# The rendezvous server's systemd unit passes systemd-analyze verify, pointed
# at the built program instead of the installed one.
#   verify_unit.sh UNIT PROGRAM
# Exits 77 (skipped) where systemd-analyze is missing.
set -eu
unit=$1
program=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "skipped: no systemd-analyze"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$program|" "$unit" > "$scratch/veq-rendezvous.service"
grep -q "^ExecStart=$program " "$scratch/veq-rendezvous.service"
systemd-analyze verify "$scratch/veq-rendezvous.service"
# The flags the unit passes are ones the program takes.
flags=$(sed -n "s|^ExecStart=$program ||p" "$scratch/veq-rendezvous.service" |
        sed 's/\$VEQ_RENDEZVOUS_FLAGS//; s|/run/veq-rendezvous/|'"$scratch"'/|')
# shellcheck disable=SC2086
"$program" $flags --help >/dev/null
echo "unit verified"
