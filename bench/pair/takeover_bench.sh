#!/usr/bin/env bash
# Takeover time of the pair over N takeovers (default 20): the master's
# node is lost (every process killed and its cable pulled, as a machine
# that dies), and the time runs from then to the new link's first heartbeat
# at the STC simulator. The lost node then comes back as the backup, and the
# next round takes the role from the other node. keepalived with advert_int
# 1, as in deploy/ha/keepalived.conf. The goal: 5 s, worst case included.
#
# Usage: sudo bench/pair/takeover_bench.sh BUILD_DIR [N]
set -uo pipefail
PAIR_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PAIR_BUILD=$(cd "${1:?build folder}" && pwd)
ROUNDS=${2:-20}
export PAIR_SRC PAIR_BUILD
source "$PAIR_SRC/tests/pair/pair_site.sh"
reason=$(pair_skip_reason)
[ -z "$reason" ] || { echo "takeover_bench: cannot run: $reason" >&2; exit 77; }
trap pair_down EXIT
pair_up || exit 1
pair_wait 15 pair_has_master || { echo "no master" >&2; exit 1; }

stc_clock() { awk -v n="$(pair_ms)" -v t="$STC_T0" 'BEGIN { printf "%.3f", (n - t) / 1000 }'; }
first_after() {  # REGEX AFTER [SAME]: the time of the first line after AFTER (or at it)
  awk -v a="$2" -v r="$1" -v s="${3:-0}" '($1 + 0 > a + 0 || (s && $1 + 0 == a + 0)) && $0 ~ r { print $1; exit }' \
    "$PAIR_WORK/station/stc.out"
}

times=()
for ((i = 1; i <= ROUNDS; i++)); do
  master=$(pair_master)
  [ "$(wc -w <<<"$master")" -eq 1 ] || { echo "round $i: masters '$master'" >&2; exit 1; }
  sleep "0.$((RANDOM % 10))"  # any phase of the adverts
  f=$(stc_clock)
  ip -n "$NS_SW" link set "port-$master" down
  for pid in $(pair_node_pids "$master"); do kill -KILL "$pid" 2>/dev/null; done
  beat=""
  end=$(($(pair_ms) + 15000))
  while [ -z "$beat" ] && [ "$(pair_ms)" -lt "$end" ]; do
    c=$(first_after ' connected peer=' "$f")
    [ -n "$c" ] && beat=$(first_after ' recv heartbeat counter=[0-9]+ bytes=[0-9A-F]+$' "$c" 1)
    sleep 0.02
  done
  [ -n "$beat" ] || { echo "round $i: no new link within 15 s" >&2; exit 1; }
  ms=$(awk -v b="$beat" -v f="$f" 'BEGIN { printf "%d", (b - f) * 1000 }')
  times+=("$ms")
  printf 'round %2d: node %s lost, first heartbeat of the new link after %d ms\n' "$i" "$master" "$ms"
  # The lost node back, as the backup.
  ip -n "$NS_SW" link set "port-$master" up
  pid=$(pair_gateway_pid "$master"); [ -n "$pid" ] && kill -KILL "$pid"
  pair_node_up "$master"
  sleep 2
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
p50=$(sed -n "$(((ROUNDS + 1) / 2))p" <<<"$sorted")
worst=$(tail -n 1 <<<"$sorted")
most=$(grep -a -o ' most=[0-9]*' "$PAIR_WORK/station/stc.out" | cut -d= -f2 | sort -n | tail -1)
echo "takeovers=$ROUNDS p50_ms=$p50 worst_ms=$worst goal_ms=5000 most_links_at_once=$most"
