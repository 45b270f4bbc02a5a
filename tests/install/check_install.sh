#!/usr/bin/env bash
# Installs a build into a scratch DESTDIR and checks the layout, then builds
# the .deb from it and checks what the package holds.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check_install.sh BUILD_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
has_line() { grep -qxF "$2" "$1" || fail "$1 lacks the line: $2"; }

daemons="gateway bridgewatch"

# The layout under /usr.
root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$tmp/install.log"
for d in $daemons; do
  [ -x "$root/usr/bin/$d" ] || fail "usr/bin/$d missing or not executable"
done
[ -x "$root/usr/libexec/stc-pbx/stcsim" ] || fail "no STC simulator"
[ -f "$root/usr/share/stc-pbx/config.example.yaml" ] || fail "no example configuration"
[ -f "$root/usr/share/doc/stc-pbx-daemons/README.md" ] || fail "no README"
for key in asteriskAMIHost asteriskAMIPort asteriskAMIUser asteriskAMISecret mysqlDBHost \
           mysqlDBUser mysqlDBSecret mysqlDBName logInfoPath logErrorPath; do
  grep -q "^$key:" "$root/usr/share/stc-pbx/config.example.yaml" || fail "example lacks $key"
done
for d in $daemons; do
  unit=$root/usr/lib/systemd/system/$d.service
  [ -f "$unit" ] || fail "no unit $d.service"
  has_line "$unit" "ExecStart=/usr/bin/$d"
  has_line "$unit" "WorkingDirectory=/var/lib/stc-pbx/$d"
  has_line "$unit" "Restart=on-failure"
  has_line "$unit" "StandardError=journal"
  has_line "$unit" "StandardOutput=journal"
  has_line "$unit" "User=stcpbx"
  has_line "$unit" "WantedBy=multi-user.target"
  if grep -q '@' "$unit"; then fail "$d.service keeps a placeholder"; fi
done
# A database that does not answer ends gateway by SIGINT, which systemd
# does not count as a failure by itself.
has_line "$root/usr/lib/systemd/system/gateway.service" "RestartForceExitStatus=SIGINT"

# The units follow another prefix.
DESTDIR=$tmp/opt cmake --install "$build" --prefix /opt/stc >>"$tmp/install.log"
has_line "$tmp/opt/opt/stc/lib/systemd/system/gateway.service" "ExecStart=/opt/stc/bin/gateway"

# The package.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/pkg/*.deb)
echo "built $(basename "$deb")"
dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/contents"
for f in ./usr/bin/gateway ./usr/bin/bridgewatch ./usr/libexec/stc-pbx/stcsim \
         ./usr/share/stc-pbx/config.example.yaml \
         ./usr/lib/systemd/system/gateway.service ./usr/lib/systemd/system/bridgewatch.service; do
  grep -qxF "$f" "$tmp/contents" || fail "the package lacks $f"
done
[ "$(dpkg-deb -f "$deb" Package)" = stc-pbx-daemons ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in adduser libmariadb3 libyaml-cpp0.7 libfmt9; do
  case "$depends" in *"$dep"*) ;; *) fail "Depends lacks $dep: $depends" ;; esac
done
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "no executable $script"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done
mkdir "$tmp/unpacked"
dpkg-deb -x "$deb" "$tmp/unpacked"
for d in $daemons; do
  cmp -s "$tmp/unpacked/usr/lib/systemd/system/$d.service" "$root/usr/lib/systemd/system/$d.service" \
    || fail "the packaged $d.service differs from the installed one"
done
echo "install layout and package: ok"
