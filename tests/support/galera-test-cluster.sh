#!/usr/bin/env bash
# A throw-away MariaDB Galera cluster for tests: two database nodes on
# 127.0.0.11:3306 and 127.0.0.12:3306 and an arbitrator (garbd) on
# 127.0.0.13, all inside the caller's private network namespace, copied
# from the test servers' template (database pbx, t_extension, the daemon's
# login). The second node starts from a copy of the first one's data and
# state, so it joins without a state transfer.
#
# Usage:
#   galera-test-cluster.sh start DIR     starts the cluster, waits until both
#                                        nodes are synced in a group of 3
#   galera-test-cluster.sh kill DIR N    SIGKILL to node N (1 or 2)
#   galera-test-cluster.sh sql DIR N SQL runs SQL as root on node N
#                                        (tab-separated rows, no header)
#   galera-test-cluster.sh stop DIR      ends every process it started, by PID
#                                        (SIGKILL: the data is thrown away)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cnf="$here/tests/support/mariadb-test.cnf"
provider=/usr/lib/galera/libgalera_smm.so
peers=gcomm://127.0.0.11:4567,127.0.0.12:4567,127.0.0.13:4567

die() { echo "galera-test-cluster: $*" >&2; exit 1; }
[ "${IN_PRIVATE_NETNS:-}" = "1" ] || die "run inside scripts/in-netns.sh"

addr() { echo "127.0.0.$(( $1 + 10 ))"; }

start_node() {  # N [extra options]
  local n=$1 a; a=$(addr "$1"); shift
  local d="$DIR/n$n"
  mkdir -p "$d/tmp"
  /usr/sbin/mariadbd --defaults-file="$cnf" --datadir="$d/data" --tmpdir="$d/tmp" \
    --socket="$d/s.sock" --pid-file="$d/mariadbd.pid" --log-error="$d/error.log" \
    --bind-address="$a" $( [ "$(id -u)" -eq 0 ] && echo --user=root ) \
    --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-name=stcpbx-test \
    --wsrep-cluster-address="$peers" --wsrep-node-address="$a" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://$a:4567;ist.recv_addr=$a:4568;gcache.size=16M" \
    --binlog-format=ROW --innodb-autoinc-lock-mode=2 "$@" >"$d/out" 2>&1 &
  echo $! >"$d/pid"
}

sql() { mariadb -S "$DIR/n$1/s.sock" -uroot -N -B pbx -e "$2"; }

# Waits until node N reports the wanted wsrep status value.
wait_status() {  # N NAME VALUE
  for _ in $(seq 300); do
    if [ "$(sql "$1" "SHOW STATUS LIKE '$2'" 2>/dev/null | cut -f2)" = "$3" ]; then return 0; fi
    kill -0 "$(cat "$DIR/n$1/pid")" 2>/dev/null || die "node $1 ended; see $DIR/n$1/error.log"
    sleep 0.1
  done
  die "node $1: $2 never became $3; see $DIR/n$1/error.log"
}

stop_pid() {  # FILE
  [ -f "$1" ] || return 0
  local pid; pid=$(cat "$1")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$1"
}

cmd=${1:-}; DIR=${2:-}
[ -n "$DIR" ] || die "usage: $0 start|kill|sql|stop DIR ..."
case "$cmd" in
  start)
    [ -x /usr/sbin/mariadbd ] && [ -f "$provider" ] && command -v garbd >/dev/null ||
      die "galera-4, galera-arbitrator-4 and mariadb-server needed"
    template=$(bash "$here/scripts/mariadb-test-server.sh" template | tail -1)
    mkdir -p "$DIR/n1" "$DIR/n2"
    cp -a "$template/data" "$DIR/n1/data"
    # The state transfer's rsync daemon drops its rights: it must reach and
    # write the data folders.
    chmod 755 "$DIR" "$DIR/n1" "$DIR/n2"
    chmod 777 "$DIR/n1/data"
    # A first start makes the cluster's state; a clean stop saves it, and
    # the copy lets node 2 join with that state.
    start_node 1 --wsrep-new-cluster
    wait_status 1 wsrep_ready ON
    stop_pid "$DIR/n1/pid"
    cp -a "$DIR/n1/data" "$DIR/n2/data"
    start_node 1 --wsrep-new-cluster
    wait_status 1 wsrep_ready ON
    # In the cluster's folder: garbd keeps its group state in the working
    # directory.
    (cd "$DIR" && exec garbd --address "$peers" --group stcpbx-test \
      --options "gmcast.listen_addr=tcp://$(addr 3):4567") >"$DIR/garbd.log" 2>&1 &
    echo $! >"$DIR/garbd.pid"
    start_node 2
    wait_status 2 wsrep_local_state_comment Synced
    wait_status 1 wsrep_cluster_size 3
    ;;
  kill)
    kill -9 "$(cat "$DIR/n$3/pid")"
    ;;
  sql)
    sql "$3" "$4"
    ;;
  stop)
    # Thrown away: no clean shutdown needed.
    for f in "$DIR/n2/pid" "$DIR/n1/pid" "$DIR/garbd.pid"; do
      if [ -f "$f" ]; then kill -9 "$(cat "$f")" 2>/dev/null || true; fi
    done
    for f in "$DIR/n2/pid" "$DIR/n1/pid" "$DIR/garbd.pid"; do
      [ -f "$f" ] || continue
      for _ in $(seq 100); do kill -0 "$(cat "$f")" 2>/dev/null || break; sleep 0.05; done
      rm -f "$f"
    done
    ;;
  *) die "unknown command $cmd" ;;
esac
