#!/usr/bin/env bash
# The Pacemaker reference configuration (deploy/ha/pacemaker-cib.xml):
# crm_verify takes it, and crm_simulate shows its policy, one case a row:
# from a cluster state, what is done to it, and the actions the scheduler
# must then plan. States chain: each row may start from one a row before
# it saved. The file's own status is empty; the cluster has quorum (as
# with qnetd's vote, or both nodes up).
# Usage: tests/pair/check_pacemaker.sh SOURCE_DIR
set -uo pipefail
src=$(cd "${1:?source folder}" && pwd)
cib=$src/deploy/ha/pacemaker-cib.xml
for tool in crm_verify crm_simulate; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (pacemaker-cli-utils)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

out=$(crm_verify -x "$cib" -V 2>&1)
if grep -q -E '(^|[[:space:]])error:' <<<"$out"; then
  echo "FAIL crm_verify -x $cib:"; echo "$out"; failed=1
fi
sed 's/<cib /<cib have-quorum="1" /' "$cib" >"$work/none.xml"

# The planned actions of one simulated transition, one per line:
# "Start vip station-a", "Move vip station-a->station-b", "Fence station-a".
plan() {
  crm_simulate "$@" -S 2>&1 | sed -n '/^Transition Summary:/,/^Executing/p' |
    sed -n -E 's/^ *\* (Fence) \([a-z]+\) ([^ ]+).*/\1 \2/p;
      s/^ *\* ([A-Z][a-z]+) +([^ ]+) +\( *([^ ]+)( -> ([^ ]+))? *\).*/\1 \2 \3\4/p' |
    sed -E 's/ -> /->/' | tr -s ' '
}

later=$(date -u -d '+2 min' +%Y-%m-%dT%H:%M:%SZ)
# name | from | to | crm_simulate arguments | the actions expected (";" between)
cases=(
  "both nodes up|none|up|-u station-a -u station-b|Start fence-a station-b;Start fence-b station-a;Start vip station-a;Start stc-route-src station-a;Start daemons station-a"
  "node loss: the active node fails|up|-|-f station-a|Fence station-a;Stop fence-b station-a;Move vip station-a->station-b;Move stc-route-src station-a->station-b;Move daemons station-a->station-b"
  "a failed monitor of the daemons|up|-|-i daemons_monitor_10000@station-a=7|Move vip station-a->station-b;Move stc-route-src station-a->station-b;Recover daemons station-a->station-b"
  "a failed start on the first node|none|fail1|-u station-a -u station-b -F daemons_start_0@station-a=1|Start fence-a station-b;Start fence-b station-a;Start vip station-a;Start stc-route-src station-a;Start daemons station-a"
  "... so the group moves to the second|fail1|fail2|-F daemons_start_0@station-b=1|Move vip station-a->station-b;Move stc-route-src station-a->station-b;Recover daemons station-a->station-b"
  "... where its start fails too: stopped on both|fail2|stopped|-|Stop daemons station-b"
  "... until failure-timeout has passed: started again|stopped|-|-t $later|Start daemons station-b"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name from to args expected <<<"$row"
  save=()
  [ "$to" != - ] && save=(-O "$work/$to.xml")
  # shellcheck disable=SC2086
  [ "$args" = - ] && args=""
  got=$(plan -x "$work/$from.xml" $args "${save[@]}" | paste -sd ';')
  if [ "$got" = "$expected" ]; then
    echo "ok   $name: $got"
  else
    echo "FAIL $name"; echo "  expected: $expected"; echo "  planned:  $got"; failed=1
  fi
done
exit "$failed"
