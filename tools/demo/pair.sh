#!/usr/bin/env bash
# The pair demo (scripts/demo.sh --pair): two station servers with
# keepalived in network namespaces of their own (tests/pair/pair_site.sh),
# a call in progress, the active node lost, and what the STC sees: its
# links with their source addresses, and the units' states on the new link.
# Usage: tools/demo/pair.sh BUILD_DIR
set -uo pipefail
PAIR_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PAIR_BUILD=$(cd "${1:?build folder}" && pwd)
export PAIR_SRC PAIR_BUILD
# shellcheck source=tests/pair/pair_site.sh
source "$PAIR_SRC/tests/pair/pair_site.sh"
PAIR_GATEWAY_EXTRA="resyncOnStart: true"

BOLD=$'\033[1m' DIM=$'\033[2m' OFF=$'\033[0m'
[ -t 1 ] || { BOLD='' DIM='' OFF=''; }
STEP=0
step() { STEP=$((STEP + 1)); printf '\n%s== %d. %s%s\n' "$BOLD" "$STEP" "$1" "$OFF"; [ -n "${2:-}" ] && printf '%s\n' "$2" | fold -s -w 76 | sed "s/^/  $DIM/; s/\$/$OFF/"; return 0; }
line() { printf '  %-16s %s\n' "$1" "$2"; }
MARK=0
mark() { MARK=$(wc -l <"$PAIR_WORK/station/stc.out"); }
# What the STC simulator saw since the mark: links, states, the first beat.
stc_seen() {
  tail -n +"$((MARK + 1))" "$PAIR_WORK/station/stc.out" | awk '
    / connected peer=|disconnected peer=/ { print; next }
    / recv alarm-status/ { print; next }
    / recv heartbeat/ && !beat { print; beat = 1 }' | sed 's/ bytes=[0-9A-F]*//' |
    while IFS= read -r l; do line "STC" "$l"; done
}
roles() {
  local n
  for n in a b; do
    local role since
    read -r role since <"$PAIR_WORK/$n/role" 2>/dev/null || role="no role yet"
    [ -n "${since:-}" ] && role="$role since $(date -u -d "@$since" +%H:%M:%S) UTC"
    line "node $n" "$role, $( [ -n "$(pair_gateway_pid "$n")" ] && echo 'gateway runs' || echo 'no gateway')"
    since=""
  done
}
wait_line() {  # SECONDS REGEX: a line of the STC simulator after the mark
  local end=$(($(pair_ms) + $1 * 1000))
  until tail -n +"$((MARK + 1))" "$PAIR_WORK/station/stc.out" | grep -q -E -- "$2"; do
    [ "$(pair_ms)" -ge "$end" ] && return 1
    sleep 0.05
  done
}

reason=$(pair_skip_reason)
if [ -n "$reason" ]; then echo "demo --pair: cannot run the pair here: $reason" >&2; exit 1; fi
trap 'pair_down; echo; line "left running" "nothing: namespaces, processes and folder removed"' EXIT
trap 'exit 130' INT TERM

step "The station" "A bridge is the station segment 192.168.17.0/24. On it: the STC simulator (192.168.17.14:6090), the PBX simulator (.30) and MariaDB (.31); node a (.21) and node b (.22), each with keepalived (the packaged example), stcpbx-ha reading keepalived's FIFO, and gateway started for stcpbx-active.target. The pair's virtual address is 192.168.17.20."
MARK=0
pair_up || exit 1
pair_wait 15 pair_has_master
master=$(pair_master)
other=$([ "$master" = a ] && echo b || echo a)
wait_line 10 'recv heartbeat'
line "keepalived" "node $master is VRRP master and holds 192.168.17.20; node $other is backup"
roles
stc_seen

step "A call: PAIU 2401 calls ICP 2311" "The PBX reports the call; gateway on node $master sends the STC its state."
mark
# 2401's hint follows its channel: what ExtensionStateList reports.
pair_pbx "hint 2401" >/dev/null
pair_pbx "channel PJSIP/2401-00000001 2401 2311 b1" >/dev/null
pair_pbx event "Event: DialBegin" "Privilege: call,all" "Channel: PJSIP/2401-00000001" \
  "CallerIDNum: 2401" "DestChannel: PJSIP/2311-00000002" "DestCallerIDNum: 2311" >/dev/null
pair_pbx event "Event: ExtensionStatus" "Privilege: call,all" "Exten: 2401" "Context: default" \
  "Status: 1" "StatusText: InUse" >/dev/null
wait_line 10 'alarm-status digits=01' || true
sleep 0.5
stc_seen
line "t_extension" "2401: $(pair_sql "SELECT status FROM t_extension WHERE exten='2401'")"

step "Node $master is lost" "Its cable is pulled and every process on it killed, as when the machine dies in the middle of the call. Node $other's keepalived misses three adverts (advert_int 1) and becomes master: the address and the STC route move, stcpbx-ha starts the target, gateway dials from 192.168.17.20:16090. The STC still holds the dead node's link half open: the new connection meets it, the STC resets it, and the next attempt opens the one link."
mark
t0=$(pair_ms)
ip -n "$NS_SW" link set "port-$master" down
for pid in $(pair_node_pids "$master"); do kill -KILL "$pid" 2>/dev/null; done
wait_line 15 ' connected peer=' && wait_line 5 'recv heartbeat'
line "takeover" "the new link's first heartbeat $(($(pair_ms) - t0)) ms after the loss (about)"
sleep 1.5
stc_seen
roles

step "The resync" "With resyncOnStart, gateway asks the PBX for every extension's state once logged in and reports each alarm unit's state on the new link; without it the STC keeps what it last heard until the next event."
if grep -q -a resyncOnStart "$PAIR_BUILD/cmd/gateway/gateway"; then
  line "STC" "$(tail -n +"$((MARK + 1))" "$PAIR_WORK/station/stc.out" | grep -c 'alarm-status') alarm status frame(s) on the new link (above)"
else
  line "gateway" "this build has no resyncOnStart: the STC learns 2401's state at its next event"
fi

step "Node $master comes back" "nopreempt: the recovered node stays backup, the link stays where it is."
mark
ip -n "$NS_SW" link set "port-$master" up
pid=$(pair_gateway_pid "$master"); [ -n "$pid" ] && kill -KILL "$pid"
pair_node_up "$master"
sleep 6
line "keepalived" "master: node $(pair_master)"
roles
stc_seen
line "STC" "links now: $(pair_stc_links_now), the most at once: $(grep -a -o ' most=[0-9]*' "$PAIR_WORK/station/stc.out" | cut -d= -f2 | sort -n | tail -1)"
