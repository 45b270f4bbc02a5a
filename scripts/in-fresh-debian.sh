#!/usr/bin/env bash
# Runs a command in a freshly made minimal Debian 12 root, as a new user on a
# new machine would: debootstrap --variant=minbase bookworm, the checkout
# (committed files plus uncommitted changes) copied in, nothing beside it,
# the command run there in chroot, the root removed afterwards, also when
# the command fails or is interrupted.
#
# Usage: sudo scripts/in-fresh-debian.sh [--keep] -- COMMAND [ARGS...]
#   --keep        leave the root in place afterwards (its path is printed)
#   e.g.     sudo scripts/in-fresh-debian.sh -- sudo ./scripts/test.sh
#
# COMMAND runs as root in the checkout's copy (/src/<name>), with a
# login-like environment. When it begins with sudo, the
# sudo package is installed first (a minimal root has none). The Debian
# mirror is the one this machine's apt uses (FRESH_DEBIAN_MIRROR overrides).
# The pristine root is kept as a tarball under /var/cache/in-fresh-debian
# so that reruns skip debootstrap; it is made anew when a week old (or
# removed).
#
# The root shares this machine's network (apt needs the mirror) but not its
# mounts: /proc, /sys, /dev, /dev/pts, /dev/shm and /run are mounted in a
# private mount namespace, which vanishes with the last process in it, so
# nothing stays mounted on the host. Services that packages would start on
# installation are kept from starting (policy-rc.d), as in any chroot:
# they would run outside the tests' own network namespaces.
set -euo pipefail

keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1; shift ;;
    --) shift; break ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "in-fresh-debian: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: in-fresh-debian.sh [--keep] -- COMMAND [ARGS...]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "in-fresh-debian: debootstrap and chroot need root (sudo)" >&2; exit 1; }

start=$(date +%s)
src=$(git -C "$(dirname "${BASH_SOURCE[0]}")/.." rev-parse --show-toplevel)
name=$(basename "$src")
suite=bookworm
arch=$(dpkg --print-architecture)
cache_dir=/var/cache/in-fresh-debian

log() { printf 'in-fresh-debian: %s\n' "$*" >&2; }

# host_source SUITE: the archive apt uses here for SUITE.
. "$(dirname "${BASH_SOURCE[0]}")/debian-sources.sh"
mirror=${FRESH_DEBIAN_MIRROR:-$(host_source "$suite" | head -n 1)}
[ -n "$mirror" ] || { log "no apt source for $suite found; set FRESH_DEBIAN_MIRROR"; exit 1; }
# A fresh install has the security archive too.
security=$(host_source "$suite-security" | head -n 1)

if ! command -v debootstrap >/dev/null; then
  log "installing debootstrap on this machine"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap \
    || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
           --no-install-recommends debootstrap; }
fi

# The pristine root, once per mirror and architecture.
mkdir -p "$cache_dir"
tarball=$cache_dir/$suite-minbase-$arch-$(printf '%s' "$mirror" | md5sum | cut -c1-8).tar.gz
work=$(mktemp -d "${TMPDIR:-/var/tmp}/in-fresh-debian.XXXXXX")
root=$work/root
mkdir "$root"

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # The mounts live in the private namespace only; should one still show
  # here, removing files beneath it would reach the host: leave it be.
  if findmnt -rn -o TARGET | grep -qF "$root"; then
    log "something is still mounted under $root; not removed"
  elif [ "$keep" -eq 1 ]; then
    log "root kept at $root"
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A week-old root would miss the archive's updates that a new install gets.
find "$tarball" -mtime +6 -delete 2>/dev/null || true
if [ ! -f "$tarball" ]; then
  log "debootstrap --variant=minbase $suite from $mirror (once; a few minutes)"
  debootstrap --variant=minbase --arch="$arch" "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 \
    || { tail -n 30 "$work/debootstrap.log" >&2; log "debootstrap failed"; exit 1; }
  tar -C "$root" --numeric-owner -czf "$tarball.part" .
  mv "$tarball.part" "$tarball"
else
  log "unpacking the pristine $suite root ($tarball)"
  tar -C "$root" --numeric-owner -xzf "$tarball"
fi

# What a fresh install's apt would know: the suite, its updates and the
# security archive, from the same places as here.
{
  echo "deb $mirror $suite main"
  echo "deb $mirror $suite-updates main"
  [ -z "$security" ] || echo "deb $security $suite-security main"
} >"$root/etc/apt/sources.list"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

# The checkout as a clone of its committed state, then the uncommitted
# changes on top (changed and new files copied, deleted ones removed).
dest=$root/src/$name
mkdir -p "$root/src"
git clone -q --no-hardlinks "$src" "$dest"
git -C "$dest" checkout -q "$(git -C "$src" rev-parse HEAD)"
(cd "$src" && git ls-files -z -m -o --exclude-standard \
  | while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done \
  | tar -c --null --no-recursion -f - -T -) | tar -C "$dest" -xf -
(cd "$src" && git ls-files -z -d) | (cd "$dest" && xargs -0 -r rm -f --)

# The command in the root, inside a private mount namespace. Whatever it
# leaves running in the root (started by it, so ours to end) is ended by
# its PID, also when this script is interrupted: such processes would keep
# the namespace, and the mounts in it, alive.
run_in_root() {
  set -euo pipefail
  local root=$1 dest=$2; shift 2
  end_root_processes() {
    local p pids=()
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && pids+=("${p#/proc/}")
    done
    [ "${#pids[@]}" -gt 0 ] || return 0
    echo "in-fresh-debian: ending processes left in the root: ${pids[*]}" >&2
    kill -TERM "${pids[@]}" 2>/dev/null || true
    sleep 2
    kill -KILL "${pids[@]}" 2>/dev/null || true
  }
  unmount_all() { umount -R "$root/run" "$root/dev" "$root/sys" "$root/proc" 2>/dev/null || true; }
  trap 'end_root_processes; unmount_all; exit 143' TERM INT
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
  in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 USER=root \
      LOGNAME=root SHELL=/bin/bash PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      ${http_proxy:+http_proxy="$http_proxy"} ${https_proxy:+https_proxy="$https_proxy"} "$@"
  }
  if [ "$1" = sudo ]; then
    echo "in-fresh-debian: installing sudo in the root" >&2
    in_root sh -c 'apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends sudo >/dev/null'
  fi
  local rc=0
  # In the background, so that a signal to this shell is handled at once.
  in_root bash -c 'cd "$0" && exec "$@"' "${dest#"$root"}" "$@" <&0 &
  wait $! || rc=$?
  end_root_processes
  unmount_all
  return "$rc"
}

log "running in $suite: $* (in /src/$name)"
rc=0
unshare --mount --propagation private -- bash -c "$(declare -f run_in_root); run_in_root \"\$@\"" \
  run_in_root "$root" "$dest" "$@" <&0 &
inner=$!
trap 'kill -TERM "$inner" 2>/dev/null; wait "$inner"; exit 143' TERM
trap 'kill -TERM "$inner" 2>/dev/null; wait "$inner"; exit 130' INT
wait "$inner" || rc=$?
log "finished with exit status $rc, $(( $(date +%s) - start )) s after this script started"
exit "$rc"
