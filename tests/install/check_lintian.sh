#!/usr/bin/env bash
# Builds the build's .deb and has lintian check it: no error and no warning
# may be left, other than those the package overrides, and every override
# must say why in a comment right above it; no tag on hardening at all.
# Usage: check_lintian.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check_lintian.sh BUILD_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh)"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/pkg/*.deb)
package=$(dpkg-deb -f "$deb" Package)
echo "checking $(basename "$deb")"

# An override without its reason is as bad as the warning it hides.
mkdir "$tmp/unpacked"
dpkg-deb -x "$deb" "$tmp/unpacked"
overrides=$tmp/unpacked/usr/share/lintian/overrides/$package
if [ -f "$overrides" ]; then
  awk '/^[[:space:]]*$/ { comment = 0; next }
       /^#/ { comment = 1; next }
       !comment { print "override without a comment: " $0; bad = 1 }
       END { exit bad }' "$overrides" || fail "$overrides"
fi

# Lintian complains about running as root, which the test may do.
status=0
lintian --fail-on error,warning --display-level '>=warning' "$deb" >"$tmp/lintian.log" 2>&1 \
  || status=$?
grep -v 'running with root privileges is not recommended' "$tmp/lintian.log" || true
[ "$status" -eq 0 ] || fail "lintian: errors or warnings in $package (status $status)"
if grep -qE '^[EW]: ' "$tmp/lintian.log"; then fail "lintian reported errors or warnings"; fi

# Nor, at every level, a tag on hardening: the programs and the module are
# built with the distribution's flags, and the units are sandboxed.
lintian -I -E --pedantic "$deb" >"$tmp/lintian-all.log" 2>&1 || true
if grep -E '^[A-Z]: .*hardening' "$tmp/lintian-all.log"; then fail "lintian: hardening tags"; fi
echo "lintian: $package is clean"
