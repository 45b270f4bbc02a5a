#!/usr/bin/env bash
# The package under a real systemd: a fresh Debian 12 root booted with
# systemd-nspawn --boot --private-network --register=no --keep-unit (its
# changes in memory only, --volatile=overlay), a site inside it (MariaDB
# with t_extension, the PBX simulator on 127.0.0.1:5038, the STC simulator
# on 192.168.17.14:6090, which the container's own loopback holds, and the
# console peer on 127.0.0.1:10601), then:
#
#   1. the previous release's .deb installed, configured the 1.0.0 way and
#      started, writing its logs in the working directory;
#   2. this build's .deb installed over it: the running daemons restarted
#      on the new programs, the edited configuration now the conffile in
#      /etc/stc-pbx, the old logs in /var/log/stc-pbx;
#   3. both daemons READY with their status line, doing their work (an
#      announcement reaches the PBX, an alarm status frame the STC, rows
#      and log files written, metrics named in their manual pages), inside
#      their sandbox (NoNewPrivs, seccomp, no capabilities, /usr and /etc
#      read-only to them);
#   4. a gateway stopped with SIGSTOP restarted by the watchdog; a pair's
#      node: stcpbx-ha turning keepalived's FIFO states into the target,
#      the daemons PartOf= it, the role in gateway's status line;
#   5. purge: the package's files and folders gone, the system user kept.
#
# The root (debootstrap from this machine's Debian mirror) and the previous
# release's .deb (built from its commit) are kept in CACHE_DIR for the next
# run. A machine that cannot boot the container makes the test skip, with
# the reason (exit status 77), never pass.
# Usage: check_container.sh BUILD_DIR CACHE_DIR
set -euo pipefail
build=$(cd "${1:?usage: check_container.sh BUILD_DIR CACHE_DIR}" && pwd)
cache=${2:?usage: check_container.sh BUILD_DIR CACHE_DIR}
start=$(date +%s)
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
say() { printf '[%4ds] %s\n' "$(($(date +%s) - start))" "$*"; }

[ "$(id -u)" -eq 0 ] || skip "booting a container takes root"
for tool in systemd-nspawn debootstrap nsenter; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:[A-Z]*=//p' "$build/CMakeCache.txt")
# The previous release, 1.0.0, as its commit holds it.
previous_commit=17abb44
previous_version=1.0.0
suite=bookworm
arch=$(dpkg --print-architecture)
mkdir -p "$cache"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/stcpbx-container.XXXXXX")
site=$tmp/site
mkdir -p "$site"

nspawn=""
stop_container() {
  [ -n "$nspawn" ] || return 0
  if kill -0 "$nspawn" 2>/dev/null; then
    # nspawn shuts the container down on SIGTERM; SIGKILL if it hangs.
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 150); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  wait "$nspawn" 2>/dev/null || true
  nspawn=""
}
trap 'stop_container; rm -rf "$tmp"' EXIT

# ---- the previous release's .deb, built from its commit ------------------
previous_deb=$cache/previous-$previous_commit/stc-pbx-daemons_${previous_version}_$arch.deb
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$previous_deb" ]; then
  say "building the $previous_version package from commit $previous_commit (once)"
  git -C "$src" cat-file -e "$previous_commit^{commit}" 2>/dev/null \
    || skip "commit $previous_commit of version $previous_version is not in $src (a shallow clone?): the upgrade from it cannot be tried"
  old=$tmp/previous
  git clone -q --no-checkout "$src" "$old/src"
  git -C "$old/src" checkout -q "$previous_commit"
  cmake -S "$old/src" -B "$old/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DBUILD_BENCHMARKS=OFF >"$old/configure.log" 2>&1 || { cat "$old/configure.log"; fail "configure $previous_commit"; }
  ninja -C "$old/build" -j "$(nproc)" >"$old/build.log" 2>&1 \
    || { tail -n 30 "$old/build.log"; fail "build $previous_commit"; }
  (cd "$old/build" && cpack -G DEB >"$old/cpack.log" 2>&1) || { cat "$old/cpack.log"; fail "cpack $previous_commit"; }
  mkdir -p "$(dirname "$previous_deb")"
  cp "$old/build/$(basename "$previous_deb")" "$previous_deb.part"
  mv "$previous_deb.part" "$previous_deb"
  rm -rf "$old"
fi

# ---- this build's .deb ---------------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack"; }
new_deb=$(ls "$tmp"/pkg/*.deb)
new_version=$(dpkg-deb -f "$new_deb" Version)
cp "$previous_deb" "$site/previous.deb"
cp "$new_deb" "$site/new.deb"
cp "$build/tools/pbxsim/pbxsim" "$build/tools/stcsim/stcsim" "$src/tests/support/t_extension.sql" "$site/"

# ---- the root: Debian 12 with systemd, MariaDB and what the packages need --
# depends DEB: the names of the packages DEB depends on, first alternatives.
depends() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | grep .
}
packages=$({ printf '%s\n' systemd systemd-sysv dbus iproute2 mariadb-server mariadb-client sudo
  depends "$site/previous.deb"; depends "$site/new.deb"; } | sort -u | paste -sd, -)
. "$src/scripts/debian-sources.sh"
mirror=${FRESH_DEBIAN_MIRROR:-$(host_source "$suite" | head -n 1)}
[ -n "$mirror" ] || fail "no apt source for $suite on this machine; set FRESH_DEBIAN_MIRROR"
root=$cache/$suite-$arch-$(printf '%s %s' "$mirror" "$packages" | md5sum | cut -c1-10)
# A week-old root would miss the archive's updates that a new install gets.
if [ -d "$root" ] && [ -n "$(find "$root/.made" -mtime +6 2>/dev/null)" ]; then rm -rf "$root"; fi
if [ ! -f "$root/.made" ]; then
  say "debootstrap $suite from $mirror (once)"
  rm -rf "$root.part"
  debootstrap --variant=minbase --arch="$arch" --include="$packages" "$suite" "$root.part" "$mirror" \
    >"$tmp/debootstrap.log" 2>&1 || { tail -n 30 "$tmp/debootstrap.log"; fail "debootstrap"; }
  touch "$root.part/.made"
  rm -rf "$root"
  mv "$root.part" "$root"
fi
flock -u 9

# ---- boot -----------------------------------------------------------------
# boot: starts the container; sets nspawn and leader, the container's init.
boot() {
  machine=stcpbx-test-$$
  systemd-nspawn --boot --private-network --register=no --keep-unit --volatile=overlay \
    --directory="$root" --machine="$machine" --bind="$site:/site" </dev/null >"$tmp/console.log" 2>&1 &
  nspawn=$!
  leader=""
  for _ in $(seq 200); do
    kill -0 "$nspawn" 2>/dev/null || break
    for p in $(ps -o pid= --ppid "$nspawn" 2>/dev/null); do
      [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && leader=$p
    done
    [ -n "$leader" ] && return 0
    sleep 0.1
  done
  return 1
}
cannot_boot() {
  sed 's/^/  console: /' "$tmp/console.log" | tail -n 20
  skip "this machine cannot boot a container with systemd-nspawn: $*"
}
say "booting the container"
boot || cannot_boot "no init process came up"

# in_ct COMMAND...: COMMAND in the container, as its root.
in_ct() {
  nsenter --target "$leader" --all -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# Until its manager answers (before that systemctl says "offline"), then
# until it has booted.
state=""
for _ in $(seq 600); do
  kill -0 "$nspawn" 2>/dev/null || break
  state=$(in_ct systemctl is-system-running 2>/dev/null || true)
  case "$state" in offline | "") sleep 0.2 ;; *) break ;; esac
done
case "$state" in
  initializing | starting) state=$(in_ct timeout 120 systemctl is-system-running --wait 2>/dev/null || true) ;;
esac
case "$state" in
  running | degraded) ;;
  *) cannot_boot "systemd in the container did not finish booting (state: ${state:-none})" ;;
esac
say "booted ($state)"

# ---- helpers inside ------------------------------------------------------
# until_ct SECONDS WHAT COMMAND...: COMMAND in the container until it succeeds.
until_ct() {
  local limit=$1 what=$2 end
  shift 2
  end=$(($(date +%s) + limit))
  until in_ct "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || { diagnose; fail "$what (waited ${limit}s)"; }
    sleep 0.2
  done
}
show() { in_ct systemctl show -p "$2" --value "$1"; }
diagnose() {
  echo "---- diagnosis" >&2
  for u in gateway bridgewatch; do
    in_ct systemctl status --no-pager -n 30 "$u" >&2 2>&1 || true
  done
  for f in pbxsim.out actions.log stc-new.out console.out; do
    [ -f "$site/$f" ] && { echo "---- $f" >&2; tail -n 20 "$site/$f" >&2; }
  done
  return 0
}
# pbx LINES...: lines to the PBX simulator's control port; waits for "ok".
pbx() {
  printf '%s\n' "$@" >"$site/pbx.cmd"
  in_ct bash -c 'exec 3<>/dev/tcp/127.0.0.1/7000 && cat /site/pbx.cmd >&3 &&
    while IFS= read -r -t 10 line <&3; do [ "$line" = ok ] && exit 0; done; exit 1' \
    || fail "the PBX simulator did not take: $1"
}
sql() { in_ct mariadb -N -B -e "$1"; }
has() { grep -qE -- "$2" "$site/$1"; }
# scrape PORT: the metric families a daemon serves.
scrape() {
  in_ct bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 && cat <&3" \
    | sed -n 's/^# TYPE \([a-z_]*\) .*/\1/p'
}

# ---- the site ------------------------------------------------------------
in_ct ip addr add 192.168.17.14/32 dev lo
until_ct 60 "MariaDB did not start" mariadb-admin ping
in_ct sh -c 'mariadb </site/t_extension.sql'
run() {  # UNIT COMMAND...: a simulator as a transient unit, its output in /site/UNIT.out
  local unit=$1
  shift
  in_ct systemd-run --quiet --unit="$unit" -p StandardOutput="file:/site/$unit.out" \
    -p StandardError="file:/site/$unit.err" "$@"
}
ami_secret=ami-Secret-5
run pbxsim /site/pbxsim --port 5038 --user stcpbx --secret "$ami_secret" --control-port 7000 \
  --actions-log /site/actions.log
run stc-old /site/stcsim --listen 192.168.17.14:6090 --no-stdin
run console /site/stcsim --console --no-stdin
until_ct 10 "the simulators did not listen" sh -c 'grep -q ^listening /site/stc-old.out &&
  grep -q ^listening /site/console.out && grep -q "^control 127.0.0.1:7000" /site/pbxsim.out'

# ---- 1. the previous release, configured the 1.0.0 way --------------------
say "installing $previous_version"
in_ct dpkg -i /site/previous.deb >"$tmp/dpkg-previous.log" 2>&1 || { cat "$tmp/dpkg-previous.log"; fail "dpkg -i $previous_version"; }
# site_config DAEMON METRICS_PORT: the site's settings, as an administrator
# of 1.0.0 wrote them into the working directory.
site_config() {
  cat <<EOF
# Edited for this site (container test).
asteriskAMIHost: 127.0.0.1
asteriskAMIPort: 5038
asteriskAMIUser: stcpbx
asteriskAMISecret: $ami_secret
mysqlDBHost: 127.0.0.1
mysqlDBUser: gateway
mysqlDBSecret: gw-Secret-7
mysqlDBName: pbx
logInfoPath: logs/info.log
logErrorPath: logs/error.log
loglevel: info
metricsListen: 127.0.0.1:$2
EOF
}
site_config gateway 9464 >"$site/gateway.yaml"
site_config bridgewatch 9465 >"$site/bridgewatch.yaml"
for d in gateway bridgewatch; do
  in_ct install -m 0640 -g stcpbx /site/$d.yaml /var/lib/stc-pbx/$d/configs/config.yaml
done
in_ct timeout 60 systemctl enable --now gateway bridgewatch >/dev/null 2>&1 || { diagnose; fail "$previous_version did not start"; }
for d in gateway bridgewatch; do
  until_ct 20 "$previous_version $d wrote no log" grep -q "Server Start Awaiting Signal" /var/lib/stc-pbx/$d/logs/info.log
done
old_gateway=$(show gateway MainPID) old_bridgewatch=$(show bridgewatch MainPID)
say "$previous_version runs (gateway $old_gateway, bridgewatch $old_bridgewatch)"

# The STC the new gateway will meet, taking its commands from this script.
in_ct systemctl stop stc-old
mkfifo "$site/stc.in"
in_ct sh -c 'exec /site/stcsim --listen 192.168.17.14:6090 </site/stc.in >/site/stc-new.out 2>&1' &
exec 8>"$site/stc.in"
stc() { printf '%s\n' "$1" >&8; }
until_ct 10 "the STC simulator did not listen" grep -q ^listening /site/stc-new.out

# ---- 2. the upgrade --------------------------------------------------------
say "upgrading to $new_version"
in_ct dpkg -i /site/new.deb >"$tmp/dpkg-new.log" 2>&1 || { cat "$tmp/dpkg-new.log"; fail "dpkg -i $new_version"; }
for d in gateway bridgewatch; do
  old_pid=old_$d
  until_ct 90 "$d was not restarted by the upgrade" sh -c \
    "pid=\$(systemctl show -p MainPID --value $d); [ \"\$pid\" != 0 ] && [ \"\$pid\" != ${!old_pid} ] &&
     [ \"\$(systemctl show -p ActiveState --value $d)\" = active ]"
  pid=$(show $d MainPID)
  exe=$(in_ct readlink /proc/"$pid"/exe)
  [ "$exe" = /usr/bin/$d ] || fail "$d runs $exe after the upgrade"
  in_ct /usr/bin/$d --version | grep -qx "$d $new_version" || fail "$d --version is not $new_version"
  # The edited configuration is the conffile now, the shipped one beside it.
  conf=/etc/stc-pbx/$d.yaml
  in_ct cmp -s /site/$d.yaml $conf || fail "$conf is not the configuration edited for 1.0.0"
  in_ct test -f $conf.dpkg-dist || fail "the shipped $conf was not kept as $conf.dpkg-dist"
  [ "$(in_ct stat -c '%a %U %G' $conf)" = "640 root stcpbx" ] || fail "$conf: $(in_ct stat -c '%a %U %G' $conf)"
  [ "$(in_ct readlink /var/lib/stc-pbx/$d/configs/config.yaml)" = $conf ] \
    || fail "configs/config.yaml of $d does not link to $conf"
  # The old logs moved to the log folder, where the new program goes on.
  logs=/var/log/stc-pbx/$d
  [ "$(in_ct stat -c '%a %U' $logs)" = "750 stcpbx" ] || fail "$logs: $(in_ct stat -c '%a %U' $logs)"
  until_ct 20 "$d's old and new start-ups are not both in $logs/info.log" \
    sh -c "[ \$(grep -c 'Server Start Awaiting Signal' $logs/info.log) -ge 2 ]"
done
say "upgraded: both restarted on the new programs, configuration and logs kept"

# ---- 3. READY, the status line, the work, the sandbox ----------------------
until_ct 30 "gateway's status line" sh -c \
  "systemctl show -p StatusText --value gateway | grep -q '^STC linked · AMI logged in · database '"
until_ct 30 "bridgewatch's status line" sh -c \
  "systemctl show -p StatusText --value bridgewatch | grep -q '^console [a-z]* · AMI logged in · '"
for d in gateway bridgewatch; do
  [ "$(show $d SubState)" = running ] || fail "$d is $(show $d SubState), not running"
  say "$d: $(show $d StatusText)"
done

# An announcement reaches the PBX and its rows; an alarm status frame the STC.
stc "station 3 5 2 station1.wav"
until_ct 20 "the station announcement did not reach the PBX" grep -qE "^Action: ?Originate" /site/actions.log
until_ct 10 "the announcement's rows" sh -c \
  "[ \"\$(mariadb -N -B -e \"SELECT COUNT(*) FROM pbx.t_extension WHERE exttype='PACU' AND patype='STN'\")\" -gt 0 ]"
pbx event "Event: DialBegin" "Privilege: call,all" "Channel: PJSIP/2401-00000001" "CallerIDNum: 2401" \
  "DestChannel: PJSIP/2311-00000002" "DestCallerIDNum: 2311" ""
until_ct 10 "no alarm status frame reached the STC" grep -q "^recv alarm-status" /site/stc-new.out
pbx event "Event: BridgeCreate" "Privilege: call,all" "BridgeUniqueid: b-1" "BridgeType: basic" ""
until_ct 10 "bridgewatch did not register the bridge" sh -c \
  "systemctl show -p StatusText --value bridgewatch | grep -q ' 1 bridge\$'"
has console.out '^connected peer=127\.0\.0\.1:10201' || fail "bridgewatch's console link did not reach its peer"
for d in gateway bridgewatch; do
  in_ct test -s /var/log/stc-pbx/$d/info.log || fail "$d wrote no Info log"
done
say "work done: Originate at the PBX, patype STN, an alarm frame at the STC, a bridge registered"

# The preflight checks as their pages give them, run by an administrator
# with sudo rights (not root): the working directories are 0750 stcpbx, so
# the cd must run as stcpbx too.
in_ct useradd --create-home --groups sudo admin
in_ct sh -c "echo 'admin ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/admin && chmod 0440 /etc/sudoers.d/admin"
for d in gateway bridgewatch; do
  # The page's roff source: \& before each quote.
  command=$(in_ct sh -c "zcat /usr/share/man/man8/$d.8.gz" | sed 's/\\&//g' |
    grep -o "sudo -u stcpbx sh -c '[^']*--check'" | head -n 1)
  [ -n "$command" ] || fail "$d(8) shows no preflight check command"
  out=$(in_ct runuser -u admin -- sh -c "cd && ${command/sudo/sudo -n}" 2>&1) || true
  grep -q "^ok   configuration ./configs/config.yaml$" <<<"$out" || fail "as a sudo administrator, $command: $out"
  say "$d --check as a sudo administrator: $(grep -c '^ok ' <<<"$out") ok, $(grep -c '^FAIL ' <<<"$out") FAIL"
done

# The metrics each daemon serves, every one named in its manual page.
for pair in gateway:9464 bridgewatch:9465; do
  d=${pair%:*}
  names=$(scrape "${pair#*:}")
  [ -n "$names" ] || fail "$d serves no metrics"
  page=$(in_ct sh -c "zcat /usr/share/man/man8/$d.8.gz")
  for m in $names; do
    grep -qF "$m" <<<"$page" || fail "$d(8) does not name the metric $m it serves"
  done
done

for d in gateway bridgewatch; do
  pid=$(show $d MainPID)
  status=$(in_ct cat /proc/"$pid"/status)
  grep -qE '^NoNewPrivs:[[:space:]]+1$' <<<"$status" || fail "$d runs without NoNewPrivs"
  grep -qE '^Seccomp:[[:space:]]+2$' <<<"$status" || fail "$d runs without its system call filter"
  grep -qE '^CapEff:[[:space:]]+0+$' <<<"$status" || fail "$d runs with capabilities"
  # What the daemon sees: /usr and /etc read-only, its log folder writable.
  for path in /usr /etc/stc-pbx; do
    out=$(in_ct nsenter --target "$pid" --mount -- touch "$path/.probe" 2>&1) \
      && fail "$path is writable to $d"
    grep -q "Read-only file system" <<<"$out" || fail "$d writing to $path: $out"
  done
  in_ct nsenter --target "$pid" --mount -- sh -c "touch /var/log/stc-pbx/$d/.probe && rm /var/log/stc-pbx/$d/.probe" \
    || fail "$d cannot write its log folder"
  in_ct systemd-analyze security --threshold=15 $d.service >"$tmp/security" 2>&1 \
    || { cat "$tmp/security"; fail "$d.service as loaded rates above 1.5"; }
  say "$d sandboxed: $(sed -n 's/.*Overall exposure level for [^:]*: //p' "$tmp/security")"
done

# ---- 4. the watchdog -----------------------------------------------------
pid=$(show gateway MainPID)
restarts=$(show gateway NRestarts)
say "SIGSTOP to gateway ($pid); the watchdog (30 s) must restart it"
in_ct kill -STOP "$pid"
until_ct 90 "gateway was not restarted after SIGSTOP" sh -c \
  "pid=\$(systemctl show -p MainPID --value gateway); [ \"\$pid\" != 0 ] && [ \"\$pid\" != $pid ] &&
   [ \"\$(systemctl show -p ActiveState --value gateway)\" = active ]"
[ "$(show gateway NRestarts)" -gt "$restarts" ] || fail "gateway's restart is not counted as one"
in_ct journalctl -u gateway --no-pager | grep -qi "watchdog timeout" || fail "no watchdog timeout in the journal"
until_ct 30 "gateway's status line after the restart" sh -c \
  "systemctl show -p StatusText --value gateway | grep -q '^STC linked · AMI logged in'"
say "watchdog: gateway restarted ($(show gateway MainPID))"

# bridgewatch restarted at once, its last console connection still in
# TIME-WAIT on its fixed local port. (The upgrade above waited out the one
# that 1.0.0 left, which it had bound without SO_REUSEADDR.)
pid=$(show bridgewatch MainPID)
in_ct timeout 30 systemctl restart bridgewatch || { diagnose; fail "systemctl restart bridgewatch"; }
until_ct 15 "bridgewatch did not come back at once after a restart" sh -c \
  "pid=\$(systemctl show -p MainPID --value bridgewatch); [ \"\$pid\" != 0 ] && [ \"\$pid\" != $pid ] &&
   [ \"\$(systemctl show -p NRestarts --value bridgewatch)\" = 0 ] &&
   systemctl show -p StatusText --value bridgewatch | grep -q 'AMI logged in'"
say "bridgewatch restarted at once"

# ---- 4b. a pair's node: stcpbx-ha, the target, PartOf= --------------------
# keepalived's states written into stcpbx-ha's FIFO as keepalived writes
# them; the daemons under the pair's drop-ins follow the last state, and
# gateway shows the role (pairVirtualAddress: loopback holds it here).
for d in gateway bridgewatch; do
  in_ct mkdir -p /etc/systemd/system/$d.service.d
  in_ct cp /usr/share/stc-pbx/ha/systemd/$d-pair.conf /etc/systemd/system/$d.service.d/pair.conf
done
in_ct sh -c 'echo "pairVirtualAddress: 127.0.0.1" >>/etc/stc-pbx/gateway.yaml'
in_ct systemctl daemon-reload
in_ct systemctl stop gateway bridgewatch
in_ct systemctl start stcpbx-ha || { in_ct systemctl status --no-pager stcpbx-ha >&2; fail "stcpbx-ha did not start"; }
until_ct 10 "stcpbx-ha made no FIFO" test -p /run/stc-pbx-ha/notify.fifo
keepalived_says() {  # STATE...: one FIFO line each, as one write
  local lines="" st
  for st in "$@"; do lines+="INSTANCE \"stcpbx\" $st 100"$'\n'; done
  in_ct sh -c "printf '%s' '$lines' >/run/stc-pbx-ha/notify.fifo"
}
both_are() {  # STATE SECONDS: gateway and bridgewatch both in ActiveState STATE
  until_ct "$2" "the daemons are not $1 (gateway $(show gateway ActiveState), bridgewatch $(show bridgewatch ActiveState))" \
    sh -c "[ \"\$(systemctl show -p ActiveState --value gateway)\" = $1 ] &&
           [ \"\$(systemctl show -p ActiveState --value bridgewatch)\" = $1 ]"
}
keepalived_says MASTER
both_are active 30
until_ct 30 "gateway's status line shows no role" sh -c \
  "systemctl show -p StatusText --value gateway | grep -q ' · active since 20[0-9-]* [0-9:]* UTC\$'"
[ "$(in_ct stat -c '%a' /run/stc-pbx-ha/role)" = 644 ] || fail "the role file is not world-readable"
say "MASTER: the target and both daemons up; $(show gateway StatusText | sed 's/.* · //')"
keepalived_says BACKUP
both_are inactive 30
[ "$(show stcpbx-active.target ActiveState)" = inactive ] || fail "BACKUP left the target up"
say "BACKUP: the target and both daemons stopped"
keepalived_says MASTER BACKUP MASTER
in_ct sh -c 'printf "INSTANCE \"stcpbx\" BACKUP 100\n" >/run/stc-pbx-ha/notify.fifo; sleep 0.02;
             printf "INSTANCE \"stcpbx\" MASTER 100\n" >/run/stc-pbx-ha/notify.fifo'
both_are active 30
sleep 2
[ "$(show gateway ActiveState)" = active ] || fail "after MASTER/BACKUP/MASTER gateway did not stay up"
say "MASTER/BACKUP/MASTER bursts: up, as the last state says"
in_ct systemctl stop stcpbx-active.target
both_are inactive 30
say "stopping the target stops both daemons (PartOf=)"
in_ct systemctl restart stcpbx-ha
keepalived_says FAULT
sleep 1
both_are inactive 5
keepalived_says MASTER
both_are active 30
say "stcpbx-ha restarted reads the same FIFO"
in_ct systemctl stop stcpbx-ha stcpbx-active.target
in_ct rm -r /etc/systemd/system/gateway.service.d /etc/systemd/system/bridgewatch.service.d
in_ct sed -i '/^pairVirtualAddress:/d' /etc/stc-pbx/gateway.yaml
in_ct systemctl daemon-reload

# ---- 5. purge ------------------------------------------------------------
in_ct dpkg --purge stc-pbx-daemons >"$tmp/dpkg-purge.log" 2>&1 || { cat "$tmp/dpkg-purge.log"; fail "dpkg --purge"; }
for d in gateway bridgewatch; do
  [ "$(show $d ActiveState)" != active ] || fail "$d still runs after the purge"
done
for path in /etc/stc-pbx /var/lib/stc-pbx /var/log/stc-pbx /usr/bin/gateway; do
  if in_ct test -e $path; then fail "$path is left after the purge"; fi
done
in_ct getent passwd stcpbx >/dev/null || fail "the purge removed the system user"
say "purged; the system user stays"

# ---- 6. a fresh installation ----------------------------------------------
in_ct dpkg -i /site/new.deb >"$tmp/dpkg-fresh.log" 2>&1 || { cat "$tmp/dpkg-fresh.log"; fail "dpkg -i on a clean system"; }
for d in gateway bridgewatch; do
  conf=/etc/stc-pbx/$d.yaml
  [ "$(in_ct stat -c '%a %U %G' $conf)" = "640 root stcpbx" ] || fail "fresh $conf: $(in_ct stat -c '%a %U %G' $conf)"
  [ "$(in_ct readlink /var/lib/stc-pbx/$d/configs/config.yaml)" = $conf ] || fail "fresh $d: no link to $conf"
  [ "$(in_ct readlink /var/lib/stc-pbx/$d/logs)" = /var/log/stc-pbx/$d ] || fail "fresh $d: no logs link"
  [ "$(in_ct stat -c '%a %U' /var/log/stc-pbx/$d)" = "750 stcpbx" ] || fail "fresh /var/log/stc-pbx/$d"
  [ "$(show $d ActiveState)" != active ] || fail "a fresh installation started $d"
  if in_ct systemctl -q is-enabled $d 2>/dev/null; then fail "a fresh installation enabled $d"; fi
done
in_ct dpkg --purge stc-pbx-daemons >/dev/null 2>&1 || fail "dpkg --purge of the fresh installation"
say "a fresh installation lays out its files, enables and starts nothing"

stc quit
exec 8>&-
in_ct systemctl poweroff >/dev/null 2>&1 || true
for _ in $(seq 150); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
stop_container
say "container test passed"
