#!/usr/bin/env bash
# cmake/build_info.cmake on a scratch git repository: the commit with
# "-dirty" once a tracked file changes, the build date from
# SOURCE_DATE_EPOCH or else from the commit, never from the clock.
# Usage: build_info_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '%s\n' '@GIT_COMMIT_CODE@|@GIT_TREE_STATE@|@BUILD_DATE_TIME@|@PACKAGE_VERSION@' >"$tmp/template"
fail() { echo "FAIL: $*"; exit 1; }
facts() {  # env... -- prints the template's line
  env "$@" cmake -DSOURCE_DIR="$tmp/repo" -DOUTPUT="$tmp/out" -DTEMPLATE="$tmp/template" \
    -DCXX=c++ -DCXX_ID=GNU -DVERSION=9.8.7 -P "$src/cmake/build_info.cmake"
  cat "$tmp/out"
}

mkdir "$tmp/repo"
git -C "$tmp/repo" init -q
echo one >"$tmp/repo/file"
git -C "$tmp/repo" add file
GIT_COMMITTER_DATE="2026-12-30T10:11:12Z" GIT_AUTHOR_DATE="2026-12-30T10:11:12Z" \
  git -C "$tmp/repo" -c user.name=t -c user.email=t@t commit -q -m one
head=$(git -C "$tmp/repo" rev-parse HEAD | cut -c1-7)

got=$(facts -u SOURCE_DATE_EPOCH)
[ "$got" = "$head||2026-12-30 10:11:12|9.8.7" ] || fail "clean tree: $got"
got=$(facts SOURCE_DATE_EPOCH=0)
[ "$got" = "$head||1970-01-01 00:00:00|9.8.7" ] || fail "SOURCE_DATE_EPOCH=0: $got"
echo untracked >"$tmp/repo/other"
got=$(facts -u SOURCE_DATE_EPOCH)
[ "$got" = "$head||2026-12-30 10:11:12|9.8.7" ] || fail "an untracked file: $got"
echo two >"$tmp/repo/file"
got=$(facts -u SOURCE_DATE_EPOCH)
[ "$got" = "$head|-dirty|2026-12-30 10:11:12|9.8.7" ] || fail "changed tree: $got"
rm -rf "$tmp/repo/.git"
got=$(facts -u SOURCE_DATE_EPOCH)
[ "$got" = "|||9.8.7" ] || fail "no checkout, no SOURCE_DATE_EPOCH: $got"
echo "build_info.cmake: ok"
