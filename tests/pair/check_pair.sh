#!/usr/bin/env bash
# The pair end to end, one table of cases, each on a station of its own
# (tests/pair/pair_site.sh): real keepalived on both nodes, stcpbx-ha, and
# gateway started and stopped for the target. What counts is what the STC
# simulator saw: the most links it held at once and each link's source.
#
# Usage: tests/pair/check_pair.sh SOURCE_DIR BUILD_DIR [CASE...]
# Exit 0 when every case held, 1 otherwise, 77 when the machine cannot run
# the pair (said why). A figures line per case goes to standard output.
set -uo pipefail
PAIR_SRC=$(cd "${1:?source folder}" && pwd)
PAIR_BUILD=$(cd "${2:?build folder}" && pwd)
shift 2
export PAIR_SRC PAIR_BUILD
# shellcheck source=tests/pair/pair_site.sh
source "$PAIR_SRC/tests/pair/pair_site.sh"

reason=$(pair_skip_reason)
if [ -n "$reason" ]; then
  echo "SKIP: the pair cannot run here: $reason"
  exit 77
fi

FAILED=0
fail() { echo "  FAIL $CASE: $*"; FAILED=1; CASE_OK=0; }

STC_OUT() { cat "$PAIR_WORK/station/stc.out"; }
# The STC simulator's clock (seconds since it started) at this moment.
stc_now() { awk -v n="$(pair_ms)" -v t="$STC_T0" 'BEGIN { printf "%.3f", (n - t) / 1000 }'; }

# wait_stc SECONDS REGEX [AFTER [SAME]]: until a line of the STC simulator
# matching REGEX is stamped after AFTER (its own seconds; with SAME 1, at
# AFTER too); prints that line.
wait_stc() {
  local limit=$1 regex=$2 after=${3:-0} same=${4:-0} end l
  end=$(($(pair_ms) + limit * 1000))
  while [ "$(pair_ms)" -lt "$end" ]; do
    l=$(awk -v a="$after" -v r="$regex" -v s="$same" \
      '($1 + 0 > a + 0 || (s && $1 + 0 == a + 0)) && $0 ~ r { print; exit }' "$PAIR_WORK/station/stc.out")
    [ -n "$l" ] && { echo "$l"; return 0; }
    sleep 0.02
  done
  return 1
}

# The first heartbeat of the first link that opened after AFTER: its time.
new_link_beat() {  # SECONDS AFTER
  local connected t
  connected=$(wait_stc "$1" ' connected peer=' "$2") || return 1
  t=$(awk '{ print $1 }' <<<"$connected")
  wait_stc "$1" ' recv heartbeat counter=[0-9]+ bytes=[0-9A-F]+$' "$t" 1 | awk '{ print $1 }'
}

# What the STC saw: the most links at once, and every source address.
most_links() { STC_OUT | grep -a -o ' most=[0-9]*' | cut -d= -f2 | sort -n | tail -1; }
sources() { STC_OUT | sed -n -E 's/.* connected peer=([0-9.]+):[0-9]+ .*/\1/p' | sort -u | tr '\n' ' '; }

running_gateways() {
  local n out=""
  for n in a b; do [ -n "$(pair_gateway_pid "$n")" ] && out+="$n"; done
  echo "${out:-none}"
}

expect_one_link_from_vip() {
  local most src
  most=$(most_links)
  src=$(sources)
  FIG_MOST=$most FIG_SOURCES=$src
  [ "${most:-0}" -le 1 ] || fail "the STC held $most links at once"
  [ "$src" = "$VIP " ] || fail "links came from ${src:-nowhere}, not only from $VIP"
}

# Up, a master, its gateway's first heartbeat at the STC.
start_pair() {
  pair_up || { fail "the station did not come up"; return 1; }
  pair_wait 15 pair_has_master
  MASTER=$(pair_master)
  [ "$(wc -w <<<"$MASTER")" -eq 1 ] || { fail "master after start: '${MASTER}'"; return 1; }
  OTHER=$([ "$MASTER" = a ] && echo b || echo a)
  wait_stc 15 ' recv heartbeat' >/dev/null || { fail "no heartbeat at the STC"; return 1; }
  # Settled: on a loaded machine both nodes may take the role for a moment
  # at start, before the master's adverts reach the backup. The case begins
  # once one node alone has held the role, with its gateway alone, for 2 s.
  pair_wait 20 settled_for 2 || { fail "the pair did not settle: master '$(pair_master)', gateways $(running_gateways)"; return 1; }
  MASTER=$(pair_master)
  OTHER=$([ "$MASTER" = a ] && echo b || echo a)
}

# settled_for S: one master with its gateway alone, unchanged for S seconds.
settled_for() {
  local end=$(($(pair_ms) + $1 * 1000)) master
  master=$(pair_master)
  [ "$(wc -w <<<"$master")" -eq 1 ] || return 1
  while [ "$(pair_ms)" -lt "$end" ]; do
    [ "$(pair_master)" = "$master" ] && [ "$(running_gateways)" = "$master" ] || return 1
    sleep 0.2
  done
}

kill_node() {  # NODE SIGNAL
  local pid
  for pid in $(pair_node_pids "$1"); do kill "-$2" "$pid" 2>/dev/null; done
}

# Takeover: the fault at F, the new link's first heartbeat at the STC.
takeover() {  # AFTER
  local beat
  beat=$(new_link_beat 15 "$1") || { fail "no new link with a heartbeat within 15 s"; return 1; }
  TAKEOVER_MS=$(awk -v b="$beat" -v f="$1" 'BEGIN { printf "%d", (b - f) * 1000 }')
}

case_clean_start() {
  start_pair || return
  sleep 2
  expect_one_link_from_vip
  [ "$(running_gateways)" = "$MASTER" ] || fail "gateways running: $(running_gateways)"
  # --check on each node (after the STC's figures: its connection counts
  # there) says which node holds the virtual address.
  local n out
  for n in a b; do
    out=$(cd "$PAIR_WORK/$n/gateway" && ip netns exec "${PAIR_ID}-$n" "$PAIR_BUILD/cmd/gateway/gateway" --check 2>&1)
    if [ "$n" = "$MASTER" ]; then
      grep -q "^ok   STC $STC_IP:6090 route from the virtual address $VIP: held here, active" <<<"$out" ||
        fail "--check on the master: $(grep -i pair <<<"$out")"
    else
      grep -q "^ok   pair virtual address $VIP not held here: standby" <<<"$out" ||
        fail "--check on the backup: $(grep -i pair <<<"$out")"
    fi
    grep -q "^ok   pair peer 192.168.17.2[12] routable from 192.168.17.2[12]" <<<"$out" ||
      fail "--check on $n: $(grep -i 'pair peer' <<<"$out")"
  done
}

case_master_killed() {
  start_pair || return
  local f
  f=$(stc_now)
  kill_node "$MASTER" KILL
  takeover "$f" || return
  expect_one_link_from_vip
  [ "$(running_gateways)" = "$OTHER" ] || fail "gateways running: $(running_gateways)"
}

case_keepalived_stopped() {
  start_pair || return
  local f pid
  f=$(stc_now)
  kill -STOP "$(eval echo "\$KA_PID_$MASTER")" "$(cat "$PAIR_WORK/$MASTER/vrrp.pid")"
  takeover "$f" || return
  sleep 3
  expect_one_link_from_vip
  NOTE="gateways running while it is stopped: $(running_gateways)"
}

case_link_down() {
  start_pair || return
  local f
  f=$(stc_now)
  ip -n "$NS_SW" link set "port-$MASTER" down
  takeover "$f" || return
  sleep 1
  expect_one_link_from_vip
  [ "$(running_gateways)" = "$OTHER" ] || fail "gateways running: $(running_gateways)"
}

# keepalived flapping on the master: three states within 50 ms; what runs
# afterwards is what the last one says.
case_flap_burst() {
  start_pair || return
  local fifo=$PAIR_WORK/$MASTER/notify.fifo
  printf 'INSTANCE "stcpbx" MASTER 250\n' >"$fifo"
  sleep 0.02
  printf 'INSTANCE "stcpbx" BACKUP 250\n' >"$fifo"
  sleep 0.02
  printf 'INSTANCE "stcpbx" MASTER 250\n' >"$fifo"
  sleep 4
  [ "$(running_gateways)" = "$MASTER" ] || fail "gateways running: $(running_gateways)"
  wait_stc 5 ' recv heartbeat' "$(stc_now)" >/dev/null || fail "no heartbeat after the burst"
  expect_one_link_from_vip
  NOTE="$(tail -n 3 "$PAIR_WORK/$MASTER/ha.out" | tr '\n' ';')"
}

# The old master comes back: nopreempt keeps the role where it is.
case_recovery_nopreempt() {
  start_pair || return
  local f
  f=$(stc_now)
  kill_node "$MASTER" KILL
  takeover "$f" || return
  local links_before
  links_before=$(STC_OUT | grep -a -c ' connected peer=')
  pair_node_up "$MASTER"
  sleep 6
  [ "$(pair_master)" = "$OTHER" ] || fail "master after the recovery: $(pair_master)"
  [ "$(running_gateways)" = "$OTHER" ] || fail "gateways running: $(running_gateways)"
  [ "$(STC_OUT | grep -a -c ' connected peer=')" -eq "$links_before" ] ||
    fail "the STC got a new link after the recovery"
  expect_one_link_from_vip
}

# The nodes lose sight of each other while both still see the STC: VRRP
# alone cannot keep one master. Shown, not held: the figures line says what
# the STC saw, and healing gives the role back to one node.
case_vrrp_partition() {
  start_pair || return
  ip netns exec "$NS_SW" nft -f - <<'NFT'
table bridge partition {
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip protocol vrrp drop
  }
}
NFT
  local f
  f=$(stc_now)
  sleep 8
  local masters both most opened
  masters=$(pair_master | tr -d '\n') both=$(running_gateways) most=$(most_links)
  opened=$(awk -v a="$f" '$1 + 0 > a + 0 && / connected peer=/' "$PAIR_WORK/station/stc.out" | wc -l)
  ip netns exec "$NS_SW" nft delete table bridge partition
  local healed back
  healed=$(stc_now)
  sleep 4
  # The link the STC holds after healing, and when it came.
  back=$(wait_stc 40 ' connected peer=' "$healed" | awk '{ print $1 }')
  NOTE="partitioned 8 s: virtual address on $masters, gateways on $both, $opened new link(s) at the STC, most at once $most; healed: master $(pair_master), gateways $(running_gateways), a link again $(awk -v b="${back:-0}" -v h="$healed" 'BEGIN { if (b == 0) print "not within 44 s"; else printf "after %.1f s", b - h }')"
  [ "$(running_gateways)" = "$(pair_master)" ] || fail "after healing: gateways $(running_gateways)"
}

# A takeover in the middle of a call, with resyncOnStart: the new link
# carries the call's state.
case_takeover_in_call() {
  if ! grep -q -a 'resyncOnStart' "$PAIR_BUILD/cmd/gateway/gateway"; then
    NOTE="skipped: this build's gateway has no resyncOnStart"
    SKIPPED=1
    return
  fi
  PAIR_GATEWAY_EXTRA="resyncOnStart: true"
  start_pair || return
  # 2401 in a call: its hint follows its channel, as ExtensionStateList
  # reports it to a gateway that asks.
  pair_pbx "hint 2401" >/dev/null
  pair_pbx "channel PJSIP/2401-00000001 2401 2311 b1" >/dev/null
  pair_pbx event "Event: DialBegin" "Privilege: call,all" "Channel: PJSIP/2401-00000001" \
    "CallerIDNum: 2401" "DestChannel: PJSIP/2311-00000002" "DestCallerIDNum: 2311" >/dev/null
  pair_pbx event "Event: ExtensionStatus" "Privilege: call,all" "Exten: 2401" \
    "Context: default" "Status: 1" "StatusText: InUse" >/dev/null
  wait_stc 10 ' recv alarm-status digits=01 ' >/dev/null || { fail "2401's call did not reach the STC"; return; }
  sleep 1
  local f connected state t row
  f=$(stc_now)
  ip -n "$NS_SW" link set "port-$MASTER" down
  kill_node "$MASTER" KILL
  takeover "$f" || return
  connected=$(wait_stc 5 ' connected peer=' "$f" | awk '{ print $1 }')
  state=$(wait_stc 5 ' recv alarm-status digits=01 ' "$connected" 1) ||
    { fail "2401's state did not reach the STC on the new link"; return; }
  t=$(awk '{ print $1 }' <<<"$state")
  RESYNC_MS=$(awk -v b="$t" -v f="$connected" 'BEGIN { printf "%d", (b - f) * 1000 }')
  [ "$RESYNC_MS" -le 1000 ] || fail "2401's state came ${RESYNC_MS} ms after the new link"
  row=$(pair_sql "SELECT status FROM t_extension WHERE exten = '2401'")
  expect_one_link_from_vip
  NOTE="on the new link: $(sed -E 's/^[0-9.]+ recv //; s/ bytes=.*//' <<<"$state") ${RESYNC_MS} ms after it opened; t_extension 2401: $row"
}

ALL=(clean_start master_killed keepalived_stopped link_down flap_burst recovery_nopreempt
  vrrp_partition takeover_in_call)
[ "$#" -gt 0 ] && ALL=("$@")
for CASE in "${ALL[@]}"; do
  CASE_OK=1 TAKEOVER_MS="" NOTE="" SKIPPED=0 PAIR_GATEWAY_EXTRA="" FIG_MOST="" FIG_SOURCES=""
  PAIR_ID=p$$${CASE:0:2}${RANDOM:0:3}
  NS_SW=${PAIR_ID}-sw NS_ST=${PAIR_ID}-st NS_A=${PAIR_ID}-a NS_B=${PAIR_ID}-b
  PAIR_WORK=$(mktemp -d "${TMPDIR:-/tmp}/stcpbx-pair-XXXXXX")
  PAIR_PIDS=()
  "case_$CASE"
  # As the STC saw the pair, before any --check of the case connected.
  most=${FIG_MOST:-$(most_links)} src=${FIG_SOURCES:-$(sources)}
  printf 'case %-20s most_links=%s sources=%s takeover_ms=%s %s %s\n' "$CASE" "${most:-0}" \
    "$(sed 's/ $//' <<<"$src")" "${TAKEOVER_MS:--}" \
    "$([ "$SKIPPED" = 1 ] && echo SKIP || { [ "$CASE_OK" = 1 ] && echo ok || echo FAIL; })" "$NOTE"
  if { [ "$CASE_OK" != 1 ] || [ "${PAIR_SHOW:-0}" = 2 ]; } && [ "${PAIR_SHOW:-1}" != 0 ]; then
    tail -n 30 "$PAIR_WORK/station/stc.out" | sed 's/^/    stc: /'
    for n in a b; do tail -n 8 "$PAIR_WORK/$n/ha.out" "$PAIR_WORK/$n/keepalived.out" 2>/dev/null | sed "s/^/    $n: /"; done
  fi
  pair_down
done
exit "$FAILED"
