#!/usr/bin/env bash
# Fails when a fuzz target's coverage over its committed inputs falls below
# the figure recorded for it. Usage: coverage_test.sh PROGRAM RECORD NAME DIR...
# RECORD holds one "NAME EDGES" line per target: libFuzzer's "cov:" figure,
# the instrumented edges the inputs reach, in the clang-16 fuzzing build.
set -euo pipefail
program=$1 record=$2 name=$3
shift 3
want=$(awk -v n="$name" '$1 == n { print $2 }' "$record")
[ -n "$want" ] || { echo "no coverage recorded for $name in $record"; exit 1; }
out=$("$program" -runs=0 "$@" 2>&1) || { echo "$out"; exit 1; }
got=$(sed -nE 's/.*INITED cov: ([0-9]+).*/\1/p' <<<"$out" | tail -1)
[ -n "$got" ] || { echo "$out"; echo "no INITED cov: line from $program"; exit 1; }
echo "$name: cov $got over the committed inputs (recorded: $want)"
if [ "$got" -lt "$want" ]; then
  echo "$name: coverage fell from $want to $got: add inputs that reach the lost code to" \
       "fuzz/corpus/$name, or record the new figure in fuzz/coverage.txt with the reason"
  exit 1
fi
