#!/usr/bin/env bash
# Two builds of one commit in two different folders make the same .deb, byte
# for byte: the build's own, and one of a copy of its sources (the commit
# and any uncommitted changes) in another folder, built there with the same
# build type and only the packaged programs. Prints both packages' sha256.
# Usage: check_reproducible.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check_reproducible.sh BUILD_DIR}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

src=$(cache CMAKE_HOME_DIRECTORY)
type=$(cache CMAKE_BUILD_TYPE)
toolchain=$(cache CMAKE_TOOLCHAIN_FILE)
git -C "$src" rev-parse HEAD >/dev/null 2>&1 || fail "$src is no git checkout"

# The copy: a clone at the same commit, then the uncommitted changes.
copy=$tmp/elsewhere/src
git clone -q --no-hardlinks "$src" "$copy"
git -C "$copy" checkout -q "$(git -C "$src" rev-parse HEAD)"
# Changed against the commit, staged or not, and new files.
(cd "$src" && { git diff -z --name-only HEAD; git ls-files -z -o --exclude-standard; } \
  | while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done \
  | tar -c --null --no-recursion -f - -T -) | tar -C "$copy" -xf -
(cd "$src" && git diff -z --name-only --diff-filter=D HEAD) | (cd "$copy" && xargs -0 -r rm -f --)

other=$tmp/another-build
args=(-G Ninja -DCMAKE_BUILD_TYPE="$type" -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF)
[ -z "$toolchain" ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake -S "$copy" -B "$other" "${args[@]}" >"$tmp/configure.log" 2>&1 \
  || { cat "$tmp/configure.log"; fail "configure"; }
ninja -C "$other" -j "$(nproc)" >"$tmp/build.log" 2>&1 || { tail -n 30 "$tmp/build.log"; fail "build"; }

for b in "$build" "$other"; do
  out=$tmp/pkg-$(basename "$b")
  cpack -G DEB --config "$b/CPackConfig.cmake" -B "$out" >"$tmp/cpack.log" 2>&1 \
    || { cat "$tmp/cpack.log"; fail "cpack in $b"; }
done
first=$(ls "$tmp/pkg-$(basename "$build")"/*.deb)
second=$(ls "$tmp/pkg-another-build"/*.deb)
sha256sum "$first" "$second" | sed "s#$tmp/##"
if ! cmp -s "$first" "$second"; then
  # What differs, for the one who has to find out why.
  mkdir "$tmp/a" "$tmp/b"
  dpkg-deb -R "$first" "$tmp/a"
  dpkg-deb -R "$second" "$tmp/b"
  diff -r "$tmp/a" "$tmp/b" | head -n 20 || true
  fail "two builds of one commit made different packages"
fi
echo "reproducible: $(basename "$first")"
