# The totals of scripts/test.sh's ctest runs, sourced by it (and by its
# test, tests/scripts). A skipped test is counted as skipped, not passed,
# and listed with why it was skipped.
total_passed=0
total_failed=0
total_skipped=0
skip_lines=""

# skip_reason BUILD TEST: why TEST was skipped, from its output in ctest's
# log: the line after GoogleTest's "Skipped", else its last line.
skip_reason() {
  awk -v t="$2" '
    /^[0-9]+\/[0-9]+ Testing: / { mine = (substr($0, index($0, "Testing: ") + 9) == t); next }
    mine && /^Output:$/ { getline; out = 1; next }
    out && /^<end of output>$/ { exit }
    out {
      if (prev ~ /: Skipped$/ && why == "") why = $0
      if ($0 != "" && $0 !~ /^\[/) last = $0
      prev = $0
    }
    END { print (why != "" ? why : (last != "" ? last : "(it printed nothing)")) }
  ' "$1/Testing/Temporary/LastTest.log"
}

# count LOG BUILD NAME: adds the closing counts of one ctest run to the
# totals, and its skipped tests, each with why, to skip_lines.
count() {
  local line n_failed n_total n_skipped test
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
  [ -n "$line" ] || return 0
  n_failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
  n_total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  n_skipped=0
  while IFS= read -r test; do
    [ -n "$test" ] || continue
    n_skipped=$((n_skipped + 1))
    skip_lines+="skipped ($3) $test: $(skip_reason "$2" "$test")"$'\n'
  done < <(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$1")
  total_passed=$((total_passed + n_total - n_failed - n_skipped))
  total_failed=$((total_failed + n_failed))
  total_skipped=$((total_skipped + n_skipped))
}
