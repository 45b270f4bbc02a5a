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

# A bridgewatch-only build (the i386 one) makes its own package.
if grep -qx 'BRIDGEWATCH_ONLY:BOOL=ON' "$build/CMakeCache.txt"; then
  daemons="bridgewatch" package=stc-pbx-bridgewatch
  libs="libyaml-cpp0.7 libfmt9 libssl3"
else
  daemons="gateway bridgewatch" package=stc-pbx-daemons
  libs="libmariadb3 libyaml-cpp0.7 libfmt9 libssl3"
fi
doc=usr/share/doc/$package
example=usr/share/stc-pbx/config.example.yaml

# The layout under /usr.
root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$tmp/install.log"
for d in $daemons; do
  [ -x "$root/usr/bin/$d" ] || fail "usr/bin/$d missing or not executable"
done
[ -x "$root/usr/libexec/stc-pbx/stcsim" ] || fail "no STC simulator"
[ -f "$root/$example" ] || fail "no example configuration"
[ -f "$root/usr/share/stc-pbx/prometheus/stcpbx-rules.yml" ] || fail "no alert rules"
[ -f "$root/usr/share/stc-pbx/prometheus/runbook.md" ] || fail "no runbook beside the alert rules"
[ -f "$root/usr/share/stc-pbx/grafana/stcpbx.json" ] || fail "no Grafana dashboard"
# Each daemon's configuration: the example's keys that the daemon reads,
# with its logs in its own folder under /var/log.
for d in $daemons; do
  conf=$root/etc/stc-pbx/$d.yaml
  [ -f "$conf" ] || fail "no /etc/stc-pbx/$d.yaml"
  has_line "$conf" "logInfoPath: /var/log/stc-pbx/$d/info.log"
  has_line "$conf" "logErrorPath: /var/log/stc-pbx/$d/error.log"
  for key in asteriskAMIHost asteriskAMIPort asteriskAMIUser asteriskAMISecret loglevel; do
    grep -q "^$key:" "$conf" || fail "$d.yaml lacks $key"
  done
done
if [ -f "$root/etc/stc-pbx/bridgewatch.yaml" ] && grep -q '^mysqlDB' "$root/etc/stc-pbx/bridgewatch.yaml"; then
  fail "bridgewatch.yaml holds the database keys, which bridgewatch does not read"
fi
for f in README.md copyright changelog.gz; do
  [ -f "$root/$doc/$f" ] || fail "no $doc/$f"
done
keys="asteriskAMIHost asteriskAMIPort asteriskAMIUser asteriskAMISecret mysqlDBHost
      mysqlDBUser mysqlDBSecret mysqlDBName logInfoPath logErrorPath"
for key in $keys; do
  grep -q "^$key:" "$root/$example" || fail "example lacks $key"
done
# The changelog is Debian's: its newest entry is this build's version.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
gzip -dc "$root/$doc/changelog.gz" | head -n 1 | grep -q "^stc-pbx-daemons ($version) " \
  || fail "changelog.gz does not start with version $version"

# The manual pages, gzipped. Each daemon's page names every key of the
# example configuration, its links and the agreed options; stcsim's page
# every option that stcsim --help lists.
pages="man1/stcsim.1.gz"
for d in $daemons; do pages="$pages man8/$d.8.gz"; done
for page in $pages; do
  f=$root/usr/share/man/$page
  [ -f "$f" ] || fail "no manual page $page"
  gzip -t "$f" || fail "$page is not gzipped"
done
# A page as it reads, its lines joined by blanks.
man_text() {
  gzip -dc "$root/usr/share/man/$1" | groff -man -Tascii -rLL=400n -P-cbou 2>/dev/null | tr -s ' \n' '  '
}
mentions() {  # PAGE PHRASE...
  local page=$1 text phrase; shift
  text=$(man_text "$page")
  for phrase in "$@"; do
    grep -qF -- "$phrase" <<<"$text" || fail "$page does not mention: $phrase"
  done
}
declare -A links=(
  [gateway]="192.168.17.14 port 6090|port 3306|stcReconnectSeconds"
  [bridgewatch]="local port 10201|127.0.0.1 port 10601"
)
mapfile -t example_keys < <(sed -n 's/^\([A-Za-z]*\):.*/\1/p' "$root/$example")
# The status line's every part, as the daemon writes it.
ami_states="AMI logged in|AMI connecting|AMI disconnected, retrying|AMI login refused, not retrying"
declare -A status_words=(
  [gateway]="STC linked|STC connecting|STC link broken|$ami_states|database ok|database failing|database not used yet|reports|commands|stuck:"
  [bridgewatch]="console linked|console connecting|console closed|$ami_states|bridges|stuck:"
)
for d in $daemons; do
  IFS='|' read -ra phrases <<<"${links[$d]}"
  IFS='|' read -ra words <<<"${status_words[$d]}"
  mentions "man8/$d.8.gz" "${example_keys[@]}" "${phrases[@]}" "${words[@]}" metricsListen SIGINT \
    SIGTERM "EXIT STATUS" --check --help --version /etc/stc-pbx/$d.yaml /var/log/stc-pbx/$d/
done
# Every metric a daemon can serve is named in the pages.
if [ "$daemons" = "gateway bridgewatch" ]; then
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:[A-Z]*=//p' "$build/CMakeCache.txt")
  pages_text="$(man_text man8/gateway.8.gz) $(man_text man8/bridgewatch.8.gz)"
  sources=$(ls "$src"/common/metrics/*.cpp | grep -v '_test\.cpp$')
  # shellcheck disable=SC2086
  for metric in $(grep -ohE '"(stcpbx|process)_[a-z_]+"' $sources | tr -d '"' | sort -u); do
    grep -qF "$metric" <<<"$pages_text" || fail "no manual page names the metric $metric"
  done
fi
mapfile -t stcsim_options < <("$root/usr/libexec/stc-pbx/stcsim" --help | grep -oE '^  --[a-z-]+' | sed 's/^ *//')
[ "${#stcsim_options[@]}" -gt 5 ] || fail "stcsim --help lists no options"
mentions man1/stcsim.1.gz "${stcsim_options[@]}" "EXIT STATUS" SIGINT SIGTERM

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
  # The daemon notifies readiness and feeds the watchdog.
  has_line "$unit" "Type=notify"
  has_line "$unit" "NotifyAccess=main"
  has_line "$unit" "WatchdogSec=30s"
  # It writes its working and log folders only, and names its manual page.
  has_line "$unit" "StateDirectory=stc-pbx/$d"
  has_line "$unit" "LogsDirectory=stc-pbx/$d"
  has_line "$unit" "ProtectSystem=strict"
  grep -qE "^Documentation=man:$d\(8\)( |$)" "$unit" || fail "$d.service names no man:$d(8)"
  if grep -qE '@[A-Z_]+@' "$unit"; then fail "$d.service keeps a placeholder"; fi
done
first=${daemons%% *}
if [ "$first" = gateway ]; then
  # A database that does not answer ends gateway by SIGINT, which systemd
  # does not count as a failure by itself.
  has_line "$root/usr/lib/systemd/system/gateway.service" "RestartForceExitStatus=SIGINT"
fi

# The units follow another prefix.
DESTDIR=$tmp/opt cmake --install "$build" --prefix /opt/stc >>"$tmp/install.log"
has_line "$tmp/opt/opt/stc/lib/systemd/system/$first.service" "ExecStart=/opt/stc/bin/$first"

# The package.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/pkg/*.deb)
echo "built $(basename "$deb")"
dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/contents"
wanted="./usr/libexec/stc-pbx/stcsim ./$example ./$doc/copyright ./$doc/changelog.gz"
for d in $daemons; do
  wanted="$wanted ./usr/bin/$d ./usr/lib/systemd/system/$d.service ./usr/share/man/man8/$d.8.gz"
  wanted="$wanted ./etc/stc-pbx/$d.yaml"
done
for f in $wanted ./usr/share/man/man1/stcsim.1.gz; do
  grep -qxF "$f" "$tmp/contents" || fail "the package lacks $f"
done
[ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in adduser init-system-helpers $libs; do
  case "$depends" in *"$dep"*) ;; *) fail "Depends lacks $dep: $depends" ;; esac
done
dpkg-deb -e "$deb" "$tmp/control"
# The configurations are conffiles, and nothing else is.
expected_conffiles=$(for d in $daemons; do echo "/etc/stc-pbx/$d.yaml"; done)
[ "$(cat "$tmp/control/conffiles" 2>/dev/null)" = "$expected_conffiles" ] \
  || fail "conffiles: $(cat "$tmp/control/conffiles" 2>/dev/null) (wanted: $expected_conffiles)"

# Every file the package holds is named in the FILES part of each of its
# daemons' pages, but for another daemon's own files; a folder named with
# a trailing slash stands for what is beneath it.
files_part() {  # PAGE: the FILES section as it reads, one path a line
  gzip -dc "$root/usr/share/man/$1" | groff -man -Tascii -rLL=400n -P-cbou 2>/dev/null \
    | awk '/^FILES/ { on = 1; next } /^[A-Z][A-Z ]+$/ { on = 0 } on' | grep -oE '/[^ ]+' | sed 's/[,.;:)]*$//'
}
grep -v '/$' "$tmp/contents" | sed 's/^\.//' >"$tmp/files"
for d in $daemons; do
  files_part "man8/$d.8.gz" >"$tmp/named"
  while read -r f; do
    other=0
    for o in gateway bridgewatch; do
      [ "$o" = "$d" ] && continue
      case "$f" in */$o | */$o.service | */$o.8.gz | */$o.yaml) other=1 ;; esac
    done
    [ "$other" -eq 0 ] || continue
    grep -qxF "$f" "$tmp/named" && continue
    named=0
    while read -r n; do
      case "$n" in */) case "$f" in "$n"*) named=1 ;; esac ;; esac
    done <"$tmp/named"
    [ "$named" -eq 1 ] || fail "$d(8) FILES does not name $f"
  done <"$tmp/files"
done
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "no executable $script"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
  if grep -q '@' "$tmp/control/$script"; then fail "$script keeps a placeholder"; fi
  # Each acts on this package's units alone (comments aside).
  grep -v '^#' "$tmp/control/$script" >"$tmp/code"
  for d in gateway bridgewatch; do
    case " $daemons " in
      *" $d "*) grep -q "$d" "$tmp/code" || fail "$script leaves out $d" ;;
      *) if grep -q "$d" "$tmp/code"; then fail "$script names $d"; fi ;;
    esac
  done
done
mkdir "$tmp/unpacked"
dpkg-deb -x "$deb" "$tmp/unpacked"
for d in $daemons; do
  cmp -s "$tmp/unpacked/usr/lib/systemd/system/$d.service" "$root/usr/lib/systemd/system/$d.service" \
    || fail "the packaged $d.service differs from the installed one"
done
echo "install layout and package: ok"
