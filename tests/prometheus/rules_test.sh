#!/usr/bin/env bash
# The shipped alert rules: promtool finds the file valid; every alert has a
# severity (critical, warning or info), a summary, a description and a
# runbook_url whose anchor is a section of the runbook beside the rules
# (and every alert section there is an alert's); and
# promtool's unit tests (rules_test.yml) make each alert fire and stay
# quiet. The unit tests run on a copy without annotations, so that their
# texts are written once, in the rules file.
# Usage: rules_test.sh RULES TESTS [MORE_TESTS...]   (exit 77: promtool is
# not installed)
set -euo pipefail
rules=$1
tests=$2
shift 2
more=("$@")
runbook=$(dirname "$rules")/runbook.md
runbook_base=file:///usr/share/stc-pbx/prometheus/runbook.md
promtool=/usr/bin/promtool
if [ ! -x "$promtool" ]; then
  echo "promtool is not installed (Debian package prometheus): skipped"
  exit 77
fi

"$promtool" check rules "$rules"

# The runbook's anchors: each "## " heading as GitHub and most Markdown
# renderers make it (lower case, blanks to hyphens, other punctuation gone).
anchors=$(sed -n 's/^## //p' "$runbook" | tr 'A-Z ' 'a-z-' | tr -cd 'a-z0-9_\n-')

# One record per alert: name, severity, whether it has a summary and a
# description, and where its runbook_url points.
awk -v anchors="$anchors" -v base="$runbook_base" '
  BEGIN { n = split(anchors, list, "\n"); for (i = 1; i <= n; i++) known[list[i]] = 1 }
  function flush() {
    if (name == "") return
    if (severity != "critical" && severity != "warning" && severity != "info")
      bad = bad name ": severity \"" severity "\"\n"
    if (!summary) bad = bad name ": no summary\n"
    if (!description) bad = bad name ": no description\n"
    if (url == "") bad = bad name ": no runbook_url\n"
    else if (index(url, base "#") != 1) bad = bad name ": runbook_url " url " is not in " base "\n"
    else if (!(substr(url, length(base) + 2) in known))
      bad = bad name ": runbook_url " url ": no such section in runbook.md\n"
    else used[substr(url, length(base) + 2)] = 1
  }
  /^ *- alert: / { flush(); name = $3; severity = ""; summary = 0; description = 0; url = ""; next }
  /^ *severity: / { severity = $2 }
  /^ *summary: ./ { summary = 1 }
  /^ *description: ./ { description = 1 }
  /^ *runbook_url: / { url = $2; gsub(/"/, "", url) }
  END {
    flush()
    for (a in known) if (a ~ /^stcpbx/ && !(a in used)) bad = bad "runbook.md: section " a " names no alert\n"
    if (bad != "") { printf "%s", bad; exit 1 }
  }
' "$rules"

# Each alert is tested at least twice (firing and quiet).
for name in $(awk '/^ *- alert: / { print $3 }' "$rules"); do
  n=$(cat "$tests" "${more[@]}" | grep -c "alertname: $name\$" || true)
  if [ "$n" -lt 2 ]; then
    echo "$name: $n test(s) in $(basename "$tests"), want one that fires and one that is quiet"
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Drop each annotations block (it ends where a line is indented as far as
# the rule's own keys, or less).
awk '
  /^ *annotations:/ { skip = 1; match($0, /^ */); depth = RLENGTH; next }
  skip { match($0, /^ */); if ($0 != "" && RLENGTH > depth) next; skip = 0 }
  { print }
' "$rules" >"$tmp/stcpbx-rules.yml"
cp "$tests" "$tmp/rules_test.yml"
names=(rules_test.yml)
for t in "${more[@]}"; do
  cp "$t" "$tmp/$(basename "$t")"
  names+=("$(basename "$t")")
done
cd "$tmp"
"$promtool" test rules "${names[@]}"
