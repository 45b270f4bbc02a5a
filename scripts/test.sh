#!/usr/bin/env bash
# Installs what the tests need, builds from scratch and runs every test:
# the normal build, ASan+UBSan, TSan, the i386 build of bridgewatch, a
# bounded fuzzing run and a clang build that checks the lock rules.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  cat <<'USAGE'
Usage: scripts/test.sh [--quick | --help]

Installs the packages the tests need (scripts/install-deps.sh, as root),
builds from scratch in out/ (or $TEST_BUILD_ROOT) and runs every test: the
normal build, ASan+UBSan, TSan, the i386 bridgewatch, a bounded fuzzing
run ($FUZZ_SECONDS seconds per target, 20 unless set) and a clang build that
checks the lock rules. The last lines list each skipped test with why, then
"N passed, N failed, N skipped".

  --quick  the normal build's tests only
  --help   this text; nothing is installed, built or run
USAGE
}

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  --help | -h) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

bash scripts/install-deps.sh

jobs=$(nproc)
out=${TEST_BUILD_ROOT:-$root/out}
# Every build starts from scratch; only the package tests' cache stays (a
# Debian root and the previous release's package, neither built from here).
cache=$out/cache
mkdir -p "$out"
find "$out" -mindepth 1 -maxdepth 1 ! -name cache -exec rm -rf {} +
failed=()

step() { printf '\n==== %s ====\n' "$*"; }

# build NAME [cmake args...]
build() {
  local name=$1; shift
  step "build $name"
  cmake -S "$root" -B "$out/$name" -G Ninja "$@" >"$out/$name.configure.log" \
    || { cat "$out/$name.configure.log"; return 1; }
  ninja -C "$out/$name" -j "$jobs"
}

# shellcheck source=scripts/test-summary.sh
source "$root/scripts/test-summary.sh"

# run_tests NAME [ctest args...]
run_tests() {
  local name=$1; shift
  step "test $name"
  (cd "$out/$name" && ctest --output-on-failure -j "$jobs" --timeout 300 "$@") 2>&1 \
    | tee "$out/$name.ctest.log" || true
  grep -qE '^100% tests passed' "$out/$name.ctest.log" || failed+=("$name")
  count "$out/$name.ctest.log" "$out/$name" "$name"
}

build main -DCMAKE_BUILD_TYPE=Release -DSTC_PBX_TEST_CACHE="$cache"
run_tests main

if [ "$quick" -eq 0 ]; then
  # Sanitizer builds without debug information: it doubles their build time.
  build asan -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O0 -DSANITIZE=address,undefined \
    -DBUILD_BENCHMARKS=OFF -DSKIP_TEST_LABELS=nosan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_tests asan -LE nosan

  build tsan -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 -DSANITIZE=thread -DBUILD_BENCHMARKS=OFF \
    "-DSKIP_TEST_LABELS=nosan;process;e2e"
  # The whole-process tests stop the daemons with signals, and GCC 12's
  # ThreadSanitizer runtime can hold a signal back indefinitely while the
  # daemon's threads sit in blocking calls: they run in the other builds.
  # The same code runs under TSan in the in-process unit, loopback and
  # database tests.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_tests tsan -LE 'nosan|process|e2e'

  build i386 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake" -DCMAKE_BUILD_TYPE=Release
  file "$out/i386/cmd/bridgewatch/bridgewatch" | grep -q 'Intel 80386' \
    || { echo "bridgewatch is not an i386 program"; failed+=(i386-arch); }
  run_tests i386

  build fuzz -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DBUILD_FUZZERS=ON \
    -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DFUZZ_TIME="${FUZZ_SECONDS:-20}"
  # The fuzzing build holds the fuzz targets alone.
  run_tests fuzz -L fuzz

  # Both daemons and what they contain, with clang: -Wthread-safety checks
  # the lock rules the annotations state (a fault fails the build). The two
  # programs alone, without optimisation: well under a minute.
  step "build clang"
  { cmake -S "$root" -B "$out/clang" -G Ninja -DCMAKE_C_COMPILER=clang-16 \
      -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O0 \
      -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >"$out/clang.configure.log" \
      && ninja -C "$out/clang" -j "$jobs" gateway bridgewatch; } || failed+=(clang)
fi

step "summary"
[ -z "$skip_lines" ] || printf '%s' "$skip_lines"
echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
if [ "${#failed[@]}" -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test runs passed"
