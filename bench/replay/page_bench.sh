#!/usr/bin/env bash
# The page of a long capture: about 100,000 messages (stcreplay_read_bench
# --size-mb=50), drawn by stcreplay show --html, opened in headless
# Chromium (tests/replay/browse.py). Prints the page's size and how long it
# took to draw everything. Goals: at most 20 MB, within 3 s.
# Usage: bench/replay/page_bench.sh BUILD_DIR [CHROMIUM]
set -euo pipefail
build=${1:?usage: page_bench.sh BUILD_DIR [CHROMIUM]}
chromium=${2:-/usr/bin/chromium}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/bench/replay/stcreplay_read_bench" --size-mb=50 --keep="$dir/long.pcap" >/dev/null
"$build/tools/stcreplay/stcreplay" show "$dir/long.pcap" --html "$dir/long.html" >"$dir/listing"
messages=$(grep -c '^ ' "$dir/listing")
bytes=$(stat -c %s "$dir/long.html")
python3 "$src/tests/replay/browse.py" "$chromium" "$dir/long.html" "$dir/long.png" "$dir/profile" \
  >"$dir/seen.json"
ready=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ready_ms"])' "$dir/seen.json")
awk -v m="$messages" -v b="$bytes" -v r="$ready" 'BEGIN {
  printf "page of %d messages: %.1f MB (goal 20 MB: %s)\n", m, b / 1e6, b <= 20e6 ? "met" : "NOT met"
  printf "drawn in %d ms in headless Chromium (goal 3000 ms: %s)\n", r, r <= 3000 ? "met" : "NOT met"
}'
