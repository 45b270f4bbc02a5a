#!/usr/bin/env bash
# The site demo itself, run by scripts/demo.sh inside a private network
# namespace: starts MariaDB, the PBX simulator, the STC simulator (as
# gateway's STC and as bridgewatch's console peer), gateway and bridgewatch,
# plays the scenario and narrates it, and shuts everything down on the way
# out, whatever the way out is.
# Usage (inside scripts/in-netns.sh): site.sh BUILD_DIR [--keep]
set -uo pipefail   # no -e: a wait that times out is told, not fatal

BUILD=${1:?usage: site.sh BUILD_DIR [--keep]}
KEEP=0
[ "${2:-}" = --keep ] && KEEP=1
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/demo/lib.sh
. "$SRC/tools/demo/lib.sh"

if [ "${IN_PRIVATE_NETNS:-}" != 1 ]; then
  echo "site.sh runs only inside scripts/in-netns.sh (gateway dials 192.168.17.14)" >&2
  exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/stc-pbx-site.XXXXXX")
AMI_SECRET=site-Secret-9
# Another manager user of the PBX, as a station's panel would be (the
# replay tests log in with it beside the daemons).
PANEL_SECRET=panel-Secret-4
GW_PID='' BW_PID='' DB_PID=''
FOLLOWERS=()

# ---- shutdown ----------------------------------------------------------------

# Ends one daemon with SIGTERM and tells how it ended.
end_daemon() {
  local name=$1 pid=$2 err=$3 status how
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    how="SIGTERM ->"
    kill -TERM "$pid"
  else
    how="had ended already:"
  fi
  wait "$pid"
  status=$?
  if grep -q 'msg=Exiting' "$err"; then
    line "$name" "$how logged \"Exiting\", exit status $status"
  else
    line "$name" "$how exit status $status"
  fi
}

cleanup() {
  local rc=$? pid left=()
  trap - EXIT INT TERM
  for pid in "${FOLLOWERS[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  step "Shutdown"
  end_daemon gateway "$GW_PID" "$WORK/gateway.err"
  end_daemon bridgewatch "$BW_PID" "$WORK/bridgewatch.err"
  stop_all
  line "simulators" "stopped"
  if [ -n "$DB_PID" ]; then
    bash "$SRC/scripts/mariadb-test-server.sh" stop "$WORK/db" >/dev/null 2>&1 || true
    line "MariaDB" "stopped"
  fi
  for pid in "${PIDS[@]}" $DB_PID; do
    kill -0 "$pid" 2>/dev/null && left+=("$pid")
  done
  rm -rf "$WORK"
  if [ "${#left[@]}" -eq 0 ]; then
    line "left running" "nothing; the temporary folder is removed and the network namespace"
    line "" "goes away with this process"
  else
    line "left running" "PIDs ${left[*]}"
    rc=1
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo; note "interrupted"; exit 130' INT TERM

# ---- start-up --------------------------------------------------------------------

write_config() {  # DIR
  mkdir -p "$1/configs"
  cat >"$1/configs/config.yaml" <<EOF
asteriskAMIHost: 127.0.0.1
asteriskAMIPort: 5038
asteriskAMIUser: admin
asteriskAMISecret: $AMI_SECRET
mysqlDBHost: 127.0.0.1
mysqlDBUser: gateway
mysqlDBSecret: gw-Secret-7
mysqlDBName: pbx
logInfoPath: logs/info.log
logErrorPath: logs/error.log
loglevel: info
EOF
  if [ "${DEMO_TLS:-}" = 1 ]; then
    cat >>"$1/configs/config.yaml" <<EOF
asteriskAMITLS: true
asteriskAMICAFile: $WORK/tls/ca.pem
asteriskAMIServerName: pbx.test
EOF
  fi
}

# With DEMO_TLS=1 (scripts/demo.sh --tls): certificates for the run, and
# the PBX simulator's options to speak TLS with them.
PBX_TLS=()
tls_certs() {
  [ "${DEMO_TLS:-}" = 1 ] || return 0
  mkdir -p "$WORK/tls"
  sh "$SRC/tests/tls/make-certs.sh" "$WORK/tls" || return 1
  PBX_TLS=(--tls-cert "$WORK/tls/server.pem" --tls-key "$WORK/tls/server.key")
}

start_site() {
  DB_PID=$(bash "$SRC/scripts/mariadb-test-server.sh" start "$WORK/db") || exit 1

  tls_certs || exit 1
  "$BUILD/tools/pbxsim/pbxsim" --port 5038 --user admin --secret "$AMI_SECRET" "${PBX_TLS[@]}" \
    --also-user "panel:$PANEL_SECRET" \
    --control-port 0 --actions-log "$WORK/actions.log" </dev/null >"$WORK/pbx.out" 2>&1 &
  started "PBX simulator" $!
  wait_for "$WORK/pbx.out" '^control 127\.0\.0\.1:' 1 10 || exit 1
  PBX_PORT=$(sed -n 's/^control 127\.0\.0\.1://p' "$WORK/pbx.out")
  exec {PBX_FD}<>"/dev/tcp/127.0.0.1/$PBX_PORT"

  mkfifo "$WORK/stc.in" "$WORK/console.in" "$WORK/bridgewatch.in"
  "$BUILD/tools/stcsim/stcsim" --listen 192.168.17.14:6090 <"$WORK/stc.in" >"$WORK/stc.out" 2>&1 &
  started "STC simulator" $!
  exec {STC_FD}>"$WORK/stc.in"
  "$BUILD/tools/stcsim/stcsim" --console <"$WORK/console.in" >"$WORK/console.out" 2>&1 &
  started "console peer" $!
  exec {CONSOLE_FD}>"$WORK/console.in"
  wait_for "$WORK/stc.out" '^listening' 1 10 || exit 1
  wait_for "$WORK/console.out" '^listening' 1 10 || exit 1

  write_config "$WORK/gateway"
  write_config "$WORK/bridgewatch"
  (cd "$WORK/gateway" && exec "$BUILD/cmd/gateway/gateway" </dev/null \
    >"$WORK/gateway.out" 2>"$WORK/gateway.err") &
  GW_PID=$!
  started gateway "$GW_PID"
  # bridgewatch forwards its standard input to the console peer: keep it open.
  (cd "$WORK/bridgewatch" && exec "$BUILD/cmd/bridgewatch/bridgewatch" <"$WORK/bridgewatch.in" \
    >"$WORK/bridgewatch.out" 2>"$WORK/bridgewatch.err") &
  BW_PID=$!
  started bridgewatch "$BW_PID"
  exec {BW_FD}>"$WORK/bridgewatch.in"
  # A simulator gone (Ctrl-C reaches the whole process group) must not end
  # this shell at its next write to it: the shutdown has yet to run. Set
  # only now, so that the processes above keep the default.
  trap '' PIPE
}

WATCHED=()
begin() {  # marks every output and snapshots the table
  WATCHED=("$WORK/stc.out" "$WORK/console.out" "$WORK/actions.log" "$WORK/gateway.err"
           "$WORK/gateway.out" "$WORK/bridgewatch.err" "$WORK/bridgewatch.out" "$WORK/pbx.events")
  mark "${WATCHED[@]}"
  snapshot "$WORK/table.before"
}

# What the PBX sends, as it is sent: one line per event in the narration.
: >"$WORK/pbx.events"
send_event() {  # "Name: Value"...
  local summary=${1#Event: } h
  for h in "${@:2}"; do
    case "$h" in Privilege:*) ;; *) summary+=" ${h%%: *}=${h#*: }" ;; esac
  done
  printf '%s\n' "$summary" >>"$WORK/pbx.events"
  event "$@"
}

# Tells everything that happened since begin().
tell() {
  sleep 0.3  # lines logged right after the last awaited one
  snapshot "$WORK/table.after"
  since "$WORK/pbx.events" | while IFS= read -r e; do line "PBX sends" "$e"; done
  stc_lines
  pbx_actions
  table_changes "$WORK/table.before" "$WORK/table.after"
  logs "$WORK/gateway.err" "gateway log" "${1:-6}"
  since "$WORK/gateway.out" | grep -a -E '^(send |Error|Encode|Connect)' |
    while IFS= read -r l; do line "gateway prints" "$l"; done
  logs "$WORK/bridgewatch.err" "bridgewatch log" "${1:-6}"
  since "$WORK/bridgewatch.out" | grep -a -E '^(Received|send |Error|Encode|Connect)' |
    while IFS= read -r l; do line "bridgewatch prints" "$l"; done
  console_lines
}

# ---- the scenario ------------------------------------------------------------------

B1=1f0e3a52-6c1d-4f3e-9b2a-2401a2311c01   # the bridge of 2401's call
B2=5c7d9e10-2b4a-4c8d-a1f3-2402a2311c02   # the bridge of 2402's call

pacu_rows_cleared() {
  [ "$(sql "SELECT COUNT(*) FROM t_extension WHERE exttype = 'PACU' AND patype = ''")" = 8 ]
}

scenario() {
  step "The site" "Everything runs inside a private network namespace of its own: only a loopback device, which also holds gateway's fixed STC address 192.168.17.14."
  start_site
  line "MariaDB" "127.0.0.1:3306, database pbx, table t_extension:"
  sql "SELECT exttype, GROUP_CONCAT(exten ORDER BY exten SEPARATOR ' ') FROM t_extension GROUP BY exttype ORDER BY MIN(exten)" |
    while IFS=$'\t' read -r type extens; do line "" "$(printf '%-5s %s' "$type" "$extens")"; done
  line "PBX simulator" "127.0.0.1:5038 (AMI, user admin), control 127.0.0.1:$PBX_PORT"
  line "STC simulator" "192.168.17.14:6090, the STC that gateway dials"
  line "console peer" "127.0.0.1:10601, the STC simulator as bridgewatch's console peer"
  line "gateway" "pid $GW_PID, working directory $WORK/gateway"
  line "bridgewatch" "pid $BW_PID, working directory $WORK/bridgewatch"

  step "Start-up" "Both daemons log in to the PBX and open their STC links; gateway sends a heartbeat every 2 seconds, bridgewatch too."
  wait_for "$WORK/gateway.err" 'msg="ami callback"'
  wait_for "$WORK/bridgewatch.err" 'msg="ami callback"'
  wait_for "$WORK/stc.out" '^recv heartbeat counter=1 ' 1 10
  wait_for "$WORK/console.out" '^recv console-heartbeat' 1 10
  since "$WORK/bridgewatch.out" | grep -a -E '^(Encoded|Decoded)' |
    while IFS= read -r l; do line "bridgewatch prints" "$l"; done
  since "$WORK/stc.out" | grep -a -E '^(connected|recv heartbeat counter=1 )' |
    while IFS= read -r l; do line "STC simulator" "$l"; done | split_bytes
  since "$WORK/console.out" | grep -a -E '^(connected|recv console-heartbeat)' | head -2 |
    while IFS= read -r l; do line "console peer" "$l"; done | split_bytes
  pbx_actions
  logs "$WORK/gateway.err" "gateway log" 12
  note "(heartbeats are left out from here on)"

  step "Station announcement" "The STC asks for a station announcement: gateway records STN on the PACU rows and has the PBX play the file to the PACU group."
  begin
  stc "station 3 5 2 station1.wav"
  wait_for "$WORK/actions.log" '^Action:Originate'
  tell

  step "Stop" "The STC stops the announcement: gateway hangs up the eight PACU extensions and clears patype."
  begin
  stc "stop"
  wait_for "$WORK/actions.log" '^Action:hangup' 8
  wait_until 10 pacu_rows_cleared
  tell 3

  step "An alarm call: PAIU 2401 calls ICP 2311" "The PBX reports the call; gateway finds 2401 in t_extension as a PAIU and sends the STC an alarm status frame for each state: dial, queue, connect. bridgewatch registers the call's bridge."
  begin
  # What CoreShowChannels will list: 2401's channel and the far end, whose
  # connected line is 2401.
  pbx "channel PJSIP/2401-00000001 2401 2311 $B1" >/dev/null
  pbx "channel PJSIP/2311-00000002 2311 2401 $B1" >/dev/null
  send_event "Event: DialBegin" "Privilege: call,all" "Channel: PJSIP/2401-00000001" \
    "CallerIDNum: 2401" "DestChannel: PJSIP/2311-00000002" "DestCallerIDNum: 2311"
  send_event "Event: QueueCallerJoin" "Privilege: agent,all" "Channel: PJSIP/2401-00000001" \
    "CallerIDNum: 2401" "Queue: icp" "Position: 1" "Count: 1"
  send_event "Event: BridgeCreate" "Privilege: call,all" "BridgeUniqueid: $B1" "BridgeType: basic"
  send_event "Event: BridgeEnter" "Privilege: call,all" "BridgeUniqueid: $B1" "BridgeType: basic" \
    "Channel: PJSIP/2401-00000001" "CallerIDNum: 2401" "CallerIDName: 2401" "Uniqueid: 1797739338.1"
  send_event "Event: BridgeEnter" "Privilege: call,all" "BridgeUniqueid: $B1" "BridgeType: basic" \
    "Channel: PJSIP/2311-00000002" "CallerIDNum: 2311" "CallerIDName: 2311" "Uniqueid: 1797739338.2"
  wait_for "$WORK/stc.out" '^recv alarm-status .*status=connect'
  wait_for "$WORK/bridgewatch.err" 'msg="status map\['
  tell

  step "The STC answers the alarm: redirect, then listen-in" "Redirect moves the far end of 2401's call (found with CoreShowChannels) to 0300; listen-in moves it to 2311, hangs up PACU and calls 2401 to barge in on PACU."
  begin
  stc "redirect 2401"
  wait_for "$WORK/actions.log" '^Action:Redirect'
  stc "listen-in 2401"
  wait_for "$WORK/actions.log" '^Application:ChanSpy'
  tell 12

  step "The call ends; PAIU 2404 goes offline" "Dialling ends (idle), 2401's hint turns Idle and 2404's Unavailable: gateway writes the status into t_extension and reports both to the STC."
  begin
  send_event "Event: BridgeLeave" "Privilege: call,all" "BridgeUniqueid: $B1" "BridgeType: basic" \
    "Channel: PJSIP/2311-00000002" "CallerIDNum: 2311" "CallerIDName: 2311"
  send_event "Event: BridgeLeave" "Privilege: call,all" "BridgeUniqueid: $B1" "BridgeType: basic" \
    "Channel: PJSIP/2401-00000001" "CallerIDNum: 2401" "CallerIDName: 2401"
  send_event "Event: BridgeDestroy" "Privilege: call,all" "BridgeUniqueid: $B1" "BridgeType: basic"
  send_event "Event: DialEnd" "Privilege: call,all" "Channel: PJSIP/2401-00000001" \
    "CallerIDNum: 2401" "DestCallerIDNum: 2311" "DialStatus: ANSWER"
  send_event "Event: ExtensionStatus" "Privilege: call,all" "Exten: 2401" "Context: default" \
    "Status: 0" "StatusText: Idle"
  send_event "Event: ExtensionStatus" "Privilege: call,all" "Exten: 2404" "Context: default" \
    "Status: 4" "StatusText: Unavailable"
  pbx "channels clear" >/dev/null
  wait_for "$WORK/stc.out" '^recv alarm-status .*status=unavailable'
  tell

  step "Reset all alarm units" "The STC hangs up every PAIU: gateway reads the PAIU rows of t_extension and hangs each up."
  begin
  stc "reset-all"
  wait_for "$WORK/actions.log" '^Action:hangup' 4
  tell

  step "bridgewatch's bridge registry" "A second call's bridge is created, entered, left and destroyed: bridgewatch follows it without a word. It speaks only of bridges it does not hold: a late member of the destroyed bridges."
  begin
  send_event "Event: BridgeCreate" "BridgeUniqueid: $B2" "BridgeType: basic"
  send_event "Event: BridgeEnter" "BridgeUniqueid: $B2" "BridgeType: basic" \
    "Channel: PJSIP/2402-00000003" "CallerIDNum: 2402" "CallerIDName: 2402"
  send_event "Event: BridgeEnter" "BridgeUniqueid: $B2" "BridgeType: basic" \
    "Channel: PJSIP/2311-00000004" "CallerIDNum: 2311" "CallerIDName: 2311"
  send_event "Event: BridgeLeave" "BridgeUniqueid: $B2" "BridgeType: basic" \
    "Channel: PJSIP/2402-00000003" "CallerIDNum: 2402" "CallerIDName: 2402"
  send_event "Event: BridgeLeave" "BridgeUniqueid: $B2" "BridgeType: basic" \
    "Channel: PJSIP/2311-00000004" "CallerIDNum: 2311" "CallerIDName: 2311"
  send_event "Event: BridgeDestroy" "BridgeUniqueid: $B2" "BridgeType: basic"
  send_event "Event: BridgeLeave" "BridgeUniqueid: $B2" "BridgeType: basic" \
    "Channel: PJSIP/2311-00000004" "CallerIDNum: 2311" "CallerIDName: 2311"
  send_event "Event: BridgeEnter" "BridgeUniqueid: $B1" "BridgeType: basic" \
    "Channel: PJSIP/2311-00000005" "CallerIDNum: 2311" "CallerIDName: 2311"
  wait_for "$WORK/bridgewatch.err" 'failure id:' 2
  tell

  step "The PBX drops the AMI connection" "Both daemons report the loss and log in again 5 seconds later; bridgewatch starts with an empty registry, so a member leaving a bridge from before is news to it."
  begin
  send_event "Event: BridgeCreate" "BridgeUniqueid: $B2" "BridgeType: basic"
  send_event "Event: BridgeEnter" "BridgeUniqueid: $B2" "BridgeType: basic" \
    "Channel: PJSIP/2311-00000006" "CallerIDNum: 2311" "CallerIDName: 2311"
  pbx drop >/dev/null
  printf '%s\n' "(drops both connections)" >>"$WORK/pbx.events"
  wait_for "$WORK/gateway.err" 'msg="ami callback"' 1 15
  wait_for "$WORK/bridgewatch.err" 'msg="ami callback"' 1 15
  send_event "Event: BridgeLeave" "BridgeUniqueid: $B2" "BridgeType: basic" \
    "Channel: PJSIP/2311-00000006" "CallerIDNum: 2311" "CallerIDName: 2311"
  wait_for "$WORK/bridgewatch.err" 'failure id:'
  tell 10

  step "bridgewatch's console link" "A line typed on bridgewatch's standard input goes to the console peer; what the peer sends is printed raw."
  begin
  printf '%s\n' "hello from bridgewatch's console" >&"$BW_FD"
  printf '%s\n' "hello from the STC side" >&"$CONSOLE_FD"
  wait_for "$WORK/console.out" '^recv line'
  wait_for "$WORK/bridgewatch.out" '^Received from server: hello'
  tell
}

# ---- the integrator's console (--keep) -----------------------------------------------

# Log lines as "level message", other lines as they are.
brief() {
  sed -u -E 's/^time="[^"]*" level=([a-z]+) msg=("(([^"\\]|\\.)*)"|([^ ]*)).*$/\1 \3\5/'
}

follow() {  # NAME FILE: prints FILE's new lines, prefixed, heartbeats left out
  tail -n0 -F "$2" 2>/dev/null > >(grep -a --line-buffered -v -E 'heartbeat|^Received from server' |
    brief | sed -u "s/^/[$1] /") &
  started "follow $1" $!
  FOLLOWERS+=($!)
}

console() {
  step "Your turn: the STC simulator's console" "The site stays up. What you type goes to the STC simulator, gateway's STC."
  line "STC commands" "station 3 5 2 station1.wav | special 1 255 chime.wav | stop"
  line "" "listen-in 2401 | redirect 2401 | hangup 2401 | reset-all | help"
  line "pbx ..." "the PBX simulator's control: pbx help, pbx drop, pbx down 10, pbx up"
  line "sql ..." "a statement on the database, e.g. sql SELECT * FROM t_extension"
  line "quit" "(or Ctrl-D, Ctrl-C) ends the site"
  line "files" "$WORK"
  follow stc "$WORK/stc.out"
  follow gateway "$WORK/gateway.err"
  follow bridgewatch "$WORK/bridgewatch.err"
  follow console "$WORK/console.out"
  local input
  while IFS= read -r -e input; do
    case "$input" in
      quit | exit) break ;;
      pbx\ *) pbx "${input#pbx }" ;;
      sql\ *) sql "${input#sql }" ;;
      help) "$BUILD/tools/stcsim/stcsim" --help | sed -n '/^STC commands/,/^  quit/p' ;;
      '') ;;
      *) stc "$input" ;;
    esac
  done
}

scenario
# A wait that timed out is told where it happened; the scenario then did
# not run as narrated, and whoever ran it (a capture for the replay tests)
# must not take it for a whole one.
if [ "$TIMED_OUT" -gt 0 ]; then note "($TIMED_OUT waits timed out: the scenario did not run as told)"; fi
if [ "$KEEP" -eq 1 ]; then console; fi
[ "$TIMED_OUT" -eq 0 ] || exit 1
