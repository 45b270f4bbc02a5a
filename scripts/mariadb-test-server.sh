#!/usr/bin/env bash
# Throw-away MariaDB servers for tests and the site demo. Each server lives in
# a folder of its own (datadir, socket, logs) and listens on 127.0.0.1:3306,
# the daemon's fixed port, so `start` runs only inside a private network
# namespace (scripts/in-netns.sh).
#
# Usage:
#   scripts/mariadb-test-server.sh template     prints the ready-made datadir
#                                               that servers are copied from
#   scripts/mariadb-test-server.sh start DIR    copies the template to DIR (once),
#                                               starts the server in the
#                                               background, waits until it
#                                               answers, prints its PID
#   scripts/mariadb-test-server.sh stop DIR     stops the server of DIR, waits
#   scripts/mariadb-test-server.sh sql DIR SQL  runs SQL as root in database pbx
#                                               (tab-separated rows, no header)
#   scripts/mariadb-test-server.sh seed DIR     puts the table rows back as seeded
#   scripts/mariadb-test-server.sh env          prints the daemon's login settings
#
# The template holds database pbx, table t_extension with its seeded rows
# (tests/support/t_extension.sql) and the daemon's login gateway with its
# password. It is made once per machine and options, under a lock.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cnf="$here/tests/support/mariadb-test.cnf"
seed_sql="$here/tests/support/t_extension.sql"

DB_USER=gateway
DB_PASSWORD=gw-Secret-7
DB_NAME=pbx

die() { echo "mariadb-test-server: $*" >&2; exit 1; }

find_server() {
  local p
  for p in mariadbd /usr/sbin/mariadbd; do
    if command -v "$p" >/dev/null 2>&1; then command -v "$p"; return 0; fi
  done
  return 1
}

# The harness brings its own server: install Debian's package when absent.
ensure_server() {
  if ! find_server >/dev/null; then
    # Installed with stcreplay there is no install-deps.sh: say what to install.
    [ -f "$here/scripts/install-deps.sh" ] ||
      die "mariadbd not found (install Debian's package mariadb-server)"
    echo "mariadb-test-server: mariadbd missing, installing packages" >&2
    bash "$here/scripts/install-deps.sh" >&2
  fi
  MARIADBD=$(find_server) || die "mariadbd not found after installing"
}

# Running as root needs --user=root: mariadbd refuses root otherwise.
user_args() { if [ "$(id -u)" -eq 0 ]; then echo --user=root; fi; }

template_dir() {
  local key
  key=$( { "$MARIADBD" --version 2>/dev/null; cat "$cnf" "$seed_sql"; } | sha1sum | cut -c1-12)
  echo "${MARIADB_TEMPLATE_ROOT:-${TMPDIR:-/tmp}}/mariadb-template-$(id -u)-$key"
}

make_template() {
  local dir=$1 tmp
  tmp=$(mktemp -d "$dir.tmp.XXXXXX")
  # The server is reached on 127.0.0.1 only, so the machine's own name need
  # not resolve (a fresh root has no /etc/hosts): --force skips that check,
  # --skip-name-resolve the grants by host name.
  # shellcheck disable=SC2046
  mariadb-install-db --defaults-file="$cnf" --datadir="$tmp/data" \
    --auth-root-authentication-method=socket --skip-test-db --force --skip-name-resolve $(user_args) \
    --extra-file="$seed_sql" >"$tmp/install.log" 2>&1 \
    || { cat "$tmp/install.log" >&2; rm -rf "$tmp"; die "mariadb-install-db failed"; }
  mv "$tmp" "$dir"
}

cmd_template() {
  ensure_server
  local dir
  dir=$(template_dir)
  if [ ! -d "$dir/data" ]; then
    mkdir -p "$(dirname "$dir")"
    exec 9>"$dir.lock"
    flock 9
    [ -d "$dir/data" ] || make_template "$dir"
    flock -u 9
  fi
  echo "$dir"
}

cmd_start() {
  local dir=${1:?start needs a folder}
  [ "${IN_PRIVATE_NETNS:-}" = "1" ] || die "start runs only inside scripts/in-netns.sh (fixed port 3306)"
  ensure_server
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ ! -d "$dir/data" ]; then
    local tpl
    tpl=$(cmd_template)
    cp -a "$tpl/data" "$dir/data"
  fi
  rm -f "$dir/mariadbd.pid"
  # Temporary tables in a folder of the server's own, not the shared /tmp.
  mkdir -p "$dir/tmp"
  # shellcheck disable=SC2046
  setsid "$MARIADBD" --defaults-file="$cnf" --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --tmpdir="$dir/tmp" --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log" $(user_args) \
    </dev/null >"$dir/mariadbd.out" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/server.pid"
  for _ in $(seq 1 600); do
    if mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot ping >/dev/null 2>&1; then
      echo "$pid"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || { tail -20 "$dir/error.log" >&2 || true; die "server exited"; }
    sleep 0.1
  done
  die "server did not answer within 60 s"
}

cmd_stop() {
  local dir=${1:?stop needs a folder} pid
  [ -f "$dir/server.pid" ] || die "no server.pid in $dir"
  pid=$(cat "$dir/server.pid")
  kill -TERM "$pid" 2>/dev/null || { rm -f "$dir/server.pid"; return 0; }
  for _ in $(seq 1 600); do
    if ! kill -0 "$pid" 2>/dev/null; then rm -f "$dir/server.pid"; return 0; fi
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/server.pid"
}

cmd_sql() {
  local dir=${1:?sql needs a folder} query=${2:?sql needs a statement}
  mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot -N -B "$DB_NAME" -e "$query"
}

cmd_seed() {
  local dir=${1:?seed needs a folder}
  mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot <"$seed_sql"
}

cmd_env() {
  echo "MYSQL_DB_HOST=127.0.0.1"
  echo "MYSQL_DB_USER=$DB_USER"
  echo "MYSQL_DB_SECRET=$DB_PASSWORD"
  echo "MYSQL_DB_NAME=$DB_NAME"
}

case "${1:-}" in
  template) cmd_template ;;
  start) cmd_start "${2:-}" ;;
  stop) cmd_stop "${2:-}" ;;
  sql) cmd_sql "${2:-}" "${3:-}" ;;
  seed) cmd_seed "${2:-}" ;;
  env) cmd_env ;;
  *) sed -n '2,20p' "$0" >&2; exit 2 ;;
esac
