#!/usr/bin/env bash
# The installed units' sandbox: systemd-analyze rates each unit's exposure
# at 1.5 or less (--threshold=15, in tenths), and knows every setting in it.
# A unit stripped of its sandbox must fail the same gate, or the gate would
# let anything through.
# Usage: check_units.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check_units.sh BUILD_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed (scripts/install-deps.sh)"

DESTDIR=$tmp/root cmake --install "$build" --prefix /usr >"$tmp/install.log"
units=$(ls "$tmp"/root/usr/lib/systemd/system/*.service)
[ -n "$units" ] || fail "no units installed"

# gate UNIT: systemd-analyze's verdict; its report goes to $tmp/report.
gate() {
  systemd-analyze security --offline=yes --threshold=15 "$1" >"$tmp/report" 2>"$tmp/errors"
}
for unit in $units; do
  name=$(basename "$unit")
  status=0
  gate "$unit" || status=$?
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$tmp/report")
  echo "$name: exposure $score"
  cat "$tmp/errors" >&2
  if grep -qiE 'unknown (key|section|lvalue)|failed to parse' "$tmp/errors"; then
    fail "$name holds a setting systemd does not know"
  fi
  [ "$status" -eq 0 ] || { cat "$tmp/report" >&2; fail "$name: exposure $score is above 1.5"; }

  # The same unit without its sandbox.
  grep -vE '^(Protect|Private|Restrict|Capability|Ambient|NoNewPriv|SystemCall|Lock|Memory|RemoveIPC|Device|Keyring|ProcSubset|UMask)' \
    "$unit" >"$tmp/$name"
  if gate "$tmp/$name"; then fail "the gate passes $name without its sandbox"; fi
done
echo "units: sandboxed"
