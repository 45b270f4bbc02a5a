#!/usr/bin/env bash
# Makes a real capture: runs the site demo's scenario inside a private
# network namespace with tcpdump on its loopback device, as a station would
# record one (CAPTURE_IFACE picks the device, lo unless set). With
# THIRD_CLIENT=1 a third AMI client works beside the daemons, as a panel on
# a station's PBX would: two refused logins, then its own login and actions.
# With CAPTURE_DB=1 the capture holds gateway's MariaDB connection too.
# Usage: capture-site.sh BUILD_DIR OUT.pcap [tcpdump options...]
set -euo pipefail
build=${1:?usage: capture-site.sh BUILD_DIR OUT.pcap}
out=${2:?usage: capture-site.sh BUILD_DIR OUT.pcap}
shift 2
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ "${IN_PRIVATE_NETNS:-}" != 1 ]; then
  exec bash "$src/scripts/in-netns.sh" bash "${BASH_SOURCE[0]}" "$build" "$out" "$@"
fi

# Waits until the narration has got to a step (10 s at most).
narrated() {
  for _ in $(seq 200); do
    grep -q -- "$1" "$out.site.log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "capture-site.sh: the demo did not get to \"$1\"" >&2
  return 1
}

# One AMI session of the third client: the greeting, a Login, each action
# given, a Logoff; what the PBX answers is read until it closes.
panel_session() {  # SECRET ACTION...
  local fd secret=$1 a n=1
  shift
  exec {fd}<>/dev/tcp/127.0.0.1/5038
  {
    printf 'Action: Login\r\nUsername: panel\r\nSecret: %s\r\nActionID: panel-%d\r\n\r\n' "$secret" $n
    sleep 0.2
    for a in "$@"; do
      n=$((n + 1))
      printf '%b\r\nActionID: panel-%d\r\n\r\n' "$a" $n
      sleep 0.1
    done
    printf 'Action: Logoff\r\nActionID: panel-logoff\r\n\r\n'
  } >&"$fd" 2>/dev/null || true
  timeout 5 cat <&"$fd" >/dev/null || true
  exec {fd}>&-
}

third_client() {
  narrated '== 3\. ' || return 1
  panel_session wrong-secret
  panel_session also-wrong
  panel_session panel-Secret-4 'Action: CoreShowChannels' 'Action: Ping' \
    'Action: Command\r\nCommand: core show uptime'
}

# With CAPTURE_DB=1 gateway's MariaDB connection is in the capture too.
filter='tcp port 5038 or tcp port 6090 or tcp port 10601'
if [ "${CAPTURE_DB:-}" = 1 ]; then filter="$filter or tcp port 3306"; fi
tcpdump -i "${CAPTURE_IFACE:-lo}" -U -s 0 -w "$out" "$@" "$filter" 2>"$out.tcpdump.log" &
dump=$!
# tcpdump says so on standard error once it listens.
listening=0
for _ in $(seq 100); do
  if grep -q 'listening on' "$out.tcpdump.log"; then listening=1; break; fi
  sleep 0.05
done
if [ "$listening" != 1 ]; then
  echo "capture-site.sh: tcpdump did not start listening within 5 s:" >&2
  cat "$out.tcpdump.log" >&2
  kill -INT "$dump" 2>/dev/null
  wait "$dump" || true
  exit 1
fi
status=0
panel=''
if [ "${THIRD_CLIENT:-}" = 1 ]; then
  third_client &
  panel=$!
fi
bash "$src/tools/demo/site.sh" "$build" >"$out.site.log" 2>&1 || status=$?
if [ -n "$panel" ]; then wait "$panel" || status=1; fi
sleep 0.2
kill -INT "$dump"
wait "$dump" || true
exit "$status"
