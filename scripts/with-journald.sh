#!/usr/bin/env bash
# Runs a command beside a systemd-journald of its own, in a private mount
# namespace: the journal's sockets and its (volatile) storage are on tmpfs
# there, so the host's journal is neither seen nor touched, and everything
# ends with the command. The command finds PRIVATE_JOURNALD=1 when the
# journal is up; where it cannot run (no journald, no right to make a mount
# namespace) the command runs without and finds the reason in
# PRIVATE_JOURNALD_SKIP.
# Usage: scripts/with-journald.sh COMMAND [ARGS...]
set -euo pipefail
journald=/lib/systemd/systemd-journald

if [ "${PRIVATE_JOURNALD_NS:-}" != 1 ]; then
  [ -x "$journald" ] || { PRIVATE_JOURNALD_SKIP="no $journald (package systemd)" exec "$@"; }
  if ! unshare -m --propagation private true 2>/dev/null; then
    PRIVATE_JOURNALD_SKIP="cannot make a private mount namespace here (needs root)" exec "$@"
  fi
  exec unshare -m --propagation private -- env PRIVATE_JOURNALD_NS=1 "$0" "$@"
fi

# Inside the namespace: fresh /run/systemd and /run/log, the persistent
# journal folder hidden, and a configuration that keeps everything in this
# journal (no kernel log, no forwarding).
mount -t tmpfs tmpfs /run/systemd
mkdir -p /run/systemd/journal /run/log
mount -t tmpfs tmpfs /run/log
if [ -d /var/log/journal ]; then mount -t tmpfs tmpfs /var/log/journal; fi
conf=/run/systemd/journald-private.conf
printf '%s\n' '[Journal]' Storage=volatile ReadKMsg=no ForwardToSyslog=no ForwardToKMsg=no \
  ForwardToConsole=no ForwardToWall=no >"$conf"
if [ -f /etc/systemd/journald.conf ]; then mount --bind "$conf" /etc/systemd/journald.conf; fi

"$journald" &
journald_pid=$!
for _ in $(seq 100); do
  [ -S /run/systemd/journal/socket ] && [ -S /run/systemd/journal/stdout ] && break
  sleep 0.05
done
status=0
if [ -S /run/systemd/journal/socket ]; then
  PRIVATE_JOURNALD=1 "$@" || status=$?
else
  PRIVATE_JOURNALD_SKIP="systemd-journald did not start" "$@" || status=$?
fi
kill "$journald_pid" 2>/dev/null || true
wait "$journald_pid" 2>/dev/null || true
exit "$status"
