#!/usr/bin/env bash
# Makes a real capture: runs the site demo's scenario inside a private
# network namespace with tcpdump on its loopback device, as a station would
# record one (CAPTURE_IFACE picks the device, lo unless set).
# Usage: capture-site.sh BUILD_DIR OUT.pcap [tcpdump options...]
set -euo pipefail
build=${1:?usage: capture-site.sh BUILD_DIR OUT.pcap}
out=${2:?usage: capture-site.sh BUILD_DIR OUT.pcap}
shift 2
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ "${IN_PRIVATE_NETNS:-}" != 1 ]; then
  exec bash "$src/scripts/in-netns.sh" bash "${BASH_SOURCE[0]}" "$build" "$out" "$@"
fi
tcpdump -i "${CAPTURE_IFACE:-lo}" -U -s 0 -w "$out" "$@" 'tcp port 5038 or tcp port 6090' 2>"$out.tcpdump.log" &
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
bash "$src/tools/demo/site.sh" "$build" >"$out.site.log" 2>&1 || status=$?
sleep 0.2
kill -INT "$dump"
wait "$dump" || true
exit "$status"
