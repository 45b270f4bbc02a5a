#!/usr/bin/env bash
# A whole site on one machine: installs what is needed, builds (Release, in
# build-demo/, incrementally), then brings up MariaDB, the PBX simulator, the
# STC simulator, gateway and bridgewatch inside a private network namespace,
# runs a scripted scenario and tells what each party sent and saw. Nothing
# is left running afterwards, also after Ctrl-C.
#
# Usage: scripts/demo.sh [--keep] [--no-build] [--tls] [--pair]
#   --keep      after the scenario, keep the site up and hand over the STC
#               simulator's console (lines typed go to the STC simulator)
#   --no-build  use build-demo/ as it is
#   --tls       the PBX link over TLS: the PBX simulator speaks TLS with a
#               certificate made for the run, the daemons verify it
#   --pair      instead, two servers with keepalived and a takeover during
#               a call: the STC's links with their source addresses, and
#               the resync (root only)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DEMO_BUILD_DIR:-$root/build-demo}

keep=0
do_build=1
pair=0
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    --no-build) do_build=0 ;;
    --pair) pair=1 ;;
    --tls) export DEMO_TLS=1 ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "demo: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
done

say() { printf '\n\033[1m%s\033[0m\n' "$*"; }

# A private network namespace: as root directly, as anyone else through an
# unprivileged user namespace where the kernel allows one.
can_unshare() {
  if [ "$(id -u)" -eq 0 ]; then unshare --net true 2>/dev/null; else
    unshare --user --map-root-user --net true 2>/dev/null
  fi
}

say "Preparing: packages"
if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
  echo "demo: not root and no sudo: missing packages cannot be installed" >&2
fi
bash "$root/scripts/install-deps.sh"

if ! can_unshare; then
  echo "demo: cannot make a private network namespace." >&2
  echo "  The site runs inside one so that gateway's fixed STC address" >&2
  echo "  (192.168.17.14) and the fixed ports never touch a real network." >&2
  if [ "$(id -u)" -eq 0 ]; then
    echo "  Even root may not here (a container without CAP_SYS_ADMIN?)." >&2
  else
    cat >&2 <<'EOF'
  This kernel does not let an ordinary user make one (unprivileged user
  namespaces are off: sysctl kernel.unprivileged_userns_clone or
  user.max_user_namespaces). Run the demo as root instead:
      sudo ./scripts/demo.sh
EOF
  fi
  exit 1
fi

if [ "$do_build" -eq 1 ]; then
  say "Preparing: build (Release) in ${build#"$root"/}"
  mkdir -p "$build"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >"$build/demo-configure.log" 2>&1 \
      || { cat "$build/demo-configure.log" >&2; exit 1; }
  fi
  echo "(a few minutes the first time)"
  ninja -C "$build" gateway bridgewatch stcsim pbxsim stcpbx-ha >"$build/demo-build.log" 2>&1 \
    || { tail -n 40 "$build/demo-build.log" >&2; echo "demo: the build failed" >&2; exit 1; }
  tail -n 1 "$build/demo-build.log"
fi
for p in cmd/gateway/gateway cmd/bridgewatch/bridgewatch tools/stcsim/stcsim tools/pbxsim/pbxsim; do
  [ -x "$build/$p" ] || { echo "demo: $build/$p is missing; run without --no-build" >&2; exit 1; }
done

# The database's ready-made datadir, which the site copies. An ordinary user
# is root inside the namespace, so its template gets a folder of its own,
# apart from the real root's.
if [ "$(id -u)" -ne 0 ]; then
  MARIADB_TEMPLATE_ROOT="${TMPDIR:-/tmp}/stc-pbx-demo-$(id -u)"
  export MARIADB_TEMPLATE_ROOT
  mkdir -p "$MARIADB_TEMPLATE_ROOT"
else
  bash "$root/scripts/mariadb-test-server.sh" template >/dev/null
fi

if [ "$pair" -eq 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "demo --pair: run it as root (sudo): it makes network namespaces, a bridge and veth pairs" >&2; exit 1; }
  exec bash "$root/tools/demo/pair.sh" "$build"
fi
site_args=("$build")
[ "$keep" -eq 1 ] && site_args+=(--keep)
exec bash "$root/scripts/in-netns.sh" bash "$root/tools/demo/site.sh" "${site_args[@]}"
