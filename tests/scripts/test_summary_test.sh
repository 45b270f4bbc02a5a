#!/usr/bin/env bash
# scripts/test.sh --help prints its usage and runs nothing; its summary of
# a real ctest run counts a skipped test as skipped, whether it skipped by
# exit status 77 or as a GoogleTest case, and says why each one skipped.
set -euo pipefail
root=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

TEST_BUILD_ROOT=$tmp/out "$root/scripts/test.sh" --help >"$tmp/help" 2>&1 \
  || fail "--help ended with status $?"
grep -q '^Usage: scripts/test.sh \[--quick | --help\]$' "$tmp/help" || fail "no usage: $(cat "$tmp/help")"
[ ! -e "$tmp/out" ] || fail "--help made $tmp/out"
if TEST_BUILD_ROOT=$tmp/out "$root/scripts/test.sh" --chek >/dev/null 2>&1; then
  fail "an unknown option ran"
fi
[ ! -e "$tmp/out" ] || fail "an unknown option made $tmp/out"

# One case passes, one fails, one skips by status 77 and one as GoogleTest
# prints a skip.
mkdir "$tmp/project"
cat >"$tmp/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(summary NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo fine")
add_test(NAME fails COMMAND sh -c "echo broken; exit 1")
add_test(NAME no_tool COMMAND sh -c "echo 'promtool is not installed'; exit 77")
set_tests_properties(no_tool PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Suite.Case COMMAND sh -c "printf '%s\\n' '[ RUN      ] Suite.Case' 'x.cpp:9: Skipped' 'not built from git' '[  SKIPPED ] Suite.Case (1 ms)'")
set_tests_properties(Suite.Case PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
CMAKE
cmake -S "$tmp/project" -B "$tmp/build" >/dev/null
(cd "$tmp/build" && ctest) >"$tmp/ctest.log" 2>&1 || true

# shellcheck source=scripts/test-summary.sh
source "$root/scripts/test-summary.sh"
count "$tmp/ctest.log" "$tmp/build" main
got="$total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$got" = "1 passed, 1 failed, 2 skipped" ] || fail "counted $got: $(cat "$tmp/ctest.log")"
want=$'skipped (main) no_tool: promtool is not installed\nskipped (main) Suite.Case: not built from git\n'
[ "$skip_lines" = "$want" ] || fail "skip lines: [$skip_lines]"
echo "ok"
