#!/usr/bin/env bash
# The packaged systemd unit is accepted by systemd-analyze verify, without a single complaint, and
# its sandbox keeps the exposure that systemd-analyze security rates "OK".
#
# Neither command needs a running systemd (this runs in containers without one), but verify
# checks that ExecStart's program exists, and the package is not installed here. So both look at
# a scratch root: the package's files unpacked, next to the machine's own units (the targets the
# unit refers to).
set -euo pipefail
. "$(dirname "$0")/package_deb.sh"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing (scripts/setup --package)" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"

status=0
out=$(systemd-analyze verify --root="$root" nps-server.service 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
  echo "systemd-analyze verify (status $status):" >&2
  echo "$out" >&2
  exit 1
fi
echo "systemd-analyze verify: no complaint"

# The threshold is the unit's own rating, 1.5 on the 0-10 scale (the tool compares against ten
# times the number it prints): dropping any one protection (ProtectSystem, ProtectHome,
# PrivateTmp, NoNewPrivileges, the address families, the empty capability set, the user) raises
# the rating to 1.7 or more and fails here. A unit hardened further rates lower and passes.
if ! systemd-analyze security --offline=yes --root="$root" --threshold=15 nps-server.service \
  >"$root/security.txt" 2>&1; then
  cat "$root/security.txt" >&2
  echo "systemd-analyze security: the unit's exposure is above 1.5" >&2
  exit 1
fi
grep 'Overall exposure' "$root/security.txt"
