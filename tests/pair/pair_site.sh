# shellcheck shell=bash
# A station with a pair of servers, made of network namespaces this script
# makes and removes (sourced by the pair tests, the takeover bench and the
# demo). Needs root, keepalived and the build's gateway, stcsim, pbxsim and
# stcpbx-ha.
#
#   switch  a bridge: the station segment 192.168.17.0/24
#   station the STC simulator on 192.168.17.14:6090 (--all-links), the PBX
#           simulator on 192.168.17.30:5038, MariaDB on 192.168.17.31:3306
#   a, b    the nodes 192.168.17.21 and .22, each with keepalived (the
#           packaged example, its addresses filled in), stcpbx-ha, and a
#           stand-in systemctl that starts gateway for the target and stops
#           it again; the virtual address 192.168.17.20
#
# Every process is started here and ended by its PID; pair_down removes the
# namespaces and the folder.

PAIR_SRC=${PAIR_SRC:?the source folder}
PAIR_BUILD=${PAIR_BUILD:?the build folder}
PAIR_ID=${PAIR_ID:-p$$}
PAIR_WORK=${PAIR_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/stcpbx-pair-XXXXXX")}
NS_SW=${PAIR_ID}-sw NS_ST=${PAIR_ID}-st NS_A=${PAIR_ID}-a NS_B=${PAIR_ID}-b
STC_IP=192.168.17.14 VIP=192.168.17.20 A_IP=192.168.17.21 B_IP=192.168.17.22
PBX_IP=192.168.17.30 DB_IP=192.168.17.31
PAIR_PIDS=()
AMI_SECRET=pair-Secret-1

pair_ms() { date +%s%3N; }

# pair_skip_reason: why this machine cannot run the pair, or nothing.
pair_skip_reason() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces"; return; }
  command -v keepalived >/dev/null || { echo "keepalived is not installed"; return; }
  command -v arping >/dev/null || { echo "arping (iputils-arping) is not installed"; return; }
  ip netns add "${PAIR_ID}-probe" 2>/dev/null || { echo "cannot make a network namespace"; return; }
  ip netns del "${PAIR_ID}-probe"
}

# pair_wait SECONDS COMMAND...: until COMMAND succeeds.
pair_wait() {
  local end=$(($(pair_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(pair_ms)" -ge "$end" ] && return 1
    sleep 0.02
  done
}

pair_started() {
  PAIR_PIDS+=("$1")
  disown "$1" 2>/dev/null || true  # ended here by PID, without job notices
}

pair_net_up() {
  local n
  for n in "$NS_SW" "$NS_ST" "$NS_A" "$NS_B"; do
    ip netns add "$n"
    ip -n "$n" link set lo up
  done
  ip -n "$NS_SW" link add br0 type bridge
  ip -n "$NS_SW" link set br0 up
  for n in st a b; do
    local ns=${PAIR_ID}-$n
    ip -n "$NS_SW" link add "port-$n" type veth peer name eth0 netns "$ns"
    ip -n "$NS_SW" link set "port-$n" master br0 up
    ip -n "$ns" link set eth0 up
  done
  ip -n "$NS_ST" addr add "$STC_IP/24" dev eth0
  ip -n "$NS_ST" addr add "$PBX_IP/24" dev eth0
  ip -n "$NS_ST" addr add "$DB_IP/24" dev eth0
  ip -n "$NS_A" addr add "$A_IP/24" dev eth0
  ip -n "$NS_B" addr add "$B_IP/24" dev eth0
}

pair_station_up() {
  local st=$PAIR_WORK/station
  mkdir -p "$st"
  local tpl mariadbd
  tpl=$(bash "$PAIR_SRC/scripts/mariadb-test-server.sh" template)
  mariadbd=$(command -v mariadbd || echo /usr/sbin/mariadbd)
  cp -a "$tpl/data" "$st/data"
  mkdir -p "$st/dbtmp"
  ip netns exec "$NS_ST" setsid "$mariadbd" --defaults-file="$PAIR_SRC/tests/support/mariadb-test.cnf" \
    --bind-address="$DB_IP" --datadir="$st/data" --socket="$st/mysqld.sock" --tmpdir="$st/dbtmp" \
    --pid-file="$st/mariadbd.pid" --log-error="$st/db-error.log" --user=root \
    </dev/null >"$st/db.out" 2>&1 &
  pair_started $!
  DB_PID=$!
  ip netns exec "$NS_ST" "$PAIR_BUILD/tools/pbxsim/pbxsim" --listen "$PBX_IP" --port 5038 \
    --user admin --secret "$AMI_SECRET" --control-port 0 --actions-log "$st/actions.log" \
    </dev/null >"$st/pbx.out" 2>&1 &
  pair_started $!
  mkfifo "$st/stc.in"
  STC_T0=$(pair_ms)  # the simulator's --time counts from about here
  ip netns exec "$NS_ST" "$PAIR_BUILD/tools/stcsim/stcsim" --listen "$STC_IP:6090" --all-links --time \
    <"$st/stc.in" >"$st/stc.out" 2>&1 &
  pair_started $!
  exec {STC_FD}>"$st/stc.in"
  pair_wait 10 grep -q '^control ' "$st/pbx.out" || { echo "pbxsim did not start" >&2; return 1; }
  PBX_CONTROL_PORT=$(sed -n 's/^control 127\.0\.0\.1://p' "$st/pbx.out")
  pair_wait 10 grep -q 'listening' "$st/stc.out" || { echo "stcsim did not start" >&2; return 1; }
  pair_wait 60 mariadb-admin --no-defaults --socket="$st/mysqld.sock" -uroot ping >/dev/null 2>&1 \
    || { tail "$st/db-error.log" >&2; return 1; }
}

# The packaged keepalived example with this node's addresses, interface and
# paths; the track script and the FIFO from this checkout and folder.
pair_keepalived_conf() {  # NODE OWN_IP PEER_IP PRIORITY
  local node=$1 own=$2 peer=$3 prio=$4 dir=$PAIR_WORK/$1
  sed -e "s|router_id stcpbx-a|router_id stcpbx-$node|" \
    -e "s|/run/stc-pbx-ha/notify.fifo|$dir/notify.fifo|" \
    -e "s|/usr/share/stc-pbx/ha/stc-reachable|$PAIR_SRC/deploy/ha/stc-reachable|" \
    -e "s|priority 250 |priority $prio |" \
    -e "s|unicast_src_ip 192.168.17.21 |unicast_src_ip $own |" \
    -e "s|^        192.168.17.22 |        $peer |" \
    "$PAIR_SRC/deploy/ha/keepalived.conf" >"$dir/keepalived.conf"
}

# The stand-in for systemctl that stcpbx-ha runs: "start" starts gateway
# (once), "stop" ends it with SIGTERM and waits, as systemd would.
pair_systemctl() {  # NODE
  local dir=$PAIR_WORK/$1
  cat >"$dir/systemctl" <<SH
#!/bin/bash
cd "$dir"
echo "\$(date +%s%3N) \$1 \$2" >>"$dir/systemctl.log"
pid=\$(cat gateway.pid 2>/dev/null || true)
case "\$1" in
  start)
    if [ -n "\$pid" ] && kill -0 "\$pid" 2>/dev/null; then exit 0; fi
    (cd "$dir/gateway" && exec setsid "$PAIR_BUILD/cmd/gateway/gateway" </dev/null \
      >>"$dir/gateway.out" 2>>"$dir/gateway.err") &
    echo \$! >gateway.pid ;;
  stop)
    [ -n "\$pid" ] || exit 0
    kill -TERM "\$pid" 2>/dev/null || exit 0
    for _ in \$(seq 1 500); do kill -0 "\$pid" 2>/dev/null || exit 0; sleep 0.01; done
    kill -KILL "\$pid" 2>/dev/null || true ;;
esac
exit 0
SH
  chmod +x "$dir/systemctl"
}

pair_gateway_config() {  # NODE PEER_IP
  local dir=$PAIR_WORK/$1/gateway
  mkdir -p "$dir/configs"
  cat >"$dir/configs/config.yaml" <<YAML
asteriskAMIHost: $PBX_IP
asteriskAMIPort: 5038
asteriskAMIUser: admin
asteriskAMISecret: $AMI_SECRET
mysqlDBHost: $DB_IP
mysqlDBUser: gateway
mysqlDBSecret: gw-Secret-7
mysqlDBName: pbx
logInfoPath: logs/info.log
logErrorPath: logs/error.log
loglevel: info
stcReconnectSeconds: 1
pairVirtualAddress: $VIP
pairPeerAddress: $2
${PAIR_GATEWAY_EXTRA:-}
YAML
}

# pair_node_up NODE: the node's reader, then its keepalived.
pair_node_up() {
  local node=$1 ns=${PAIR_ID}-$1 dir=$PAIR_WORK/$1 own peer prio
  if [ "$node" = a ]; then own=$A_IP peer=$B_IP prio=250; else own=$B_IP peer=$A_IP prio=240; fi
  mkdir -p "$dir"
  [ -f "$dir/systemctl" ] || { pair_systemctl "$node"; pair_gateway_config "$node" "$peer"; }
  pair_keepalived_conf "$node" "$own" "$peer" "$prio"
  ip netns exec "$ns" "$PAIR_BUILD/ha/stcpbx-ha" --fifo "$dir/notify.fifo" --instance stcpbx \
    --role-file "$dir/role" --systemctl "$dir/systemctl" </dev/null >>"$dir/ha.out" 2>&1 &
  pair_started $!
  eval "HA_PID_$node=$!"
  pair_wait 5 test -p "$dir/notify.fifo" || { echo "stcpbx-ha of $node did not start" >&2; return 1; }
  ip netns exec "$ns" keepalived --use-file "$dir/keepalived.conf" --pid "$dir/keepalived.pid" \
    --vrrp_pid "$dir/vrrp.pid" --vrrp --dont-fork --log-console --no-syslog \
    </dev/null >>"$dir/keepalived.out" 2>&1 &
  pair_started $!
  eval "KA_PID_$node=$!"
}

pair_up() {
  mkdir -p "$PAIR_WORK"
  pair_net_up && pair_station_up && pair_node_up a && pair_node_up b
}

# pair_gateway_pid NODE: the node's running gateway, or nothing.
pair_gateway_pid() {
  local pid
  pid=$(cat "$PAIR_WORK/$1/gateway.pid" 2>/dev/null) || return 0
  kill -0 "$pid" 2>/dev/null && echo "$pid"
  return 0
}

# pair_master: the node whose keepalived holds the virtual address.
pair_master() {
  local n
  for n in a b; do
    ip -n "${PAIR_ID}-$n" -4 addr show dev eth0 2>/dev/null | grep -q " $VIP/" && echo "$n"
  done
}

pair_has_master() { [ -n "$(pair_master)" ]; }

pair_stc_links_now() { tail -n 200 "$PAIR_WORK/station/stc.out" | grep -a -o ' links=[0-9]*' | tail -1 | cut -d= -f2; }

# pair_kill_node NODE SIGNAL: SIGNAL to every process of the node.
pair_node_pids() {
  local node=$1 p
  for p in "HA_PID_$node" "KA_PID_$node"; do [ -n "${!p:-}" ] && echo "${!p}"; done
  cat "$PAIR_WORK/$node/vrrp.pid" 2>/dev/null || true
  pair_gateway_pid "$node"
}

pair_stc() { printf '%s\n' "$1" >&"$STC_FD"; }

pair_pbx() {  # control lines to the PBX simulator
  ip netns exec "$NS_ST" bash -c "exec 3<>/dev/tcp/127.0.0.1/$PBX_CONTROL_PORT; printf '%s\n' \"\$@\" '' >&3; timeout 5 head -n 1 <&3" pbx "$@"
}

pair_sql() { mariadb --no-defaults --socket="$PAIR_WORK/station/mysqld.sock" -uroot -N -B pbx -e "$1"; }

pair_down() {
  local i pid
  exec {STC_FD}>&- 2>/dev/null || true
  for n in a b; do
    pid=$(pair_gateway_pid "$n")
    [ -n "$pid" ] && { kill -CONT "$pid"; kill -TERM "$pid"; } 2>/dev/null
    pid=$(cat "$PAIR_WORK/$n/vrrp.pid" 2>/dev/null || true)
    [ -n "$pid" ] && kill -CONT "$pid" 2>/dev/null
  done
  for ((i = ${#PAIR_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PAIR_PIDS[$i]}
    kill -CONT "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for n in a b; do
    pid=$(pair_gateway_pid "$n")
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  done
  for n in "$NS_A" "$NS_B" "$NS_ST" "$NS_SW"; do ip netns del "$n" 2>/dev/null || true; done
  [ "${PAIR_KEEP_WORK:-0}" = 1 ] || rm -rf "$PAIR_WORK"
}
