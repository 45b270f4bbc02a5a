#!/usr/bin/env bash
# Runs a command inside a private network namespace of its own: only a
# loopback device, up, that also holds 192.168.17.14/32 (the STC address
# gateway dials), so nothing can reach a real network.
# Usage: scripts/in-netns.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${IN_PRIVATE_NETNS:-}" = "1" ]; then exec "$@"; fi
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- env IN_PRIVATE_NETNS=1 bash -c \
    'ip link set lo up && ip addr add 192.168.17.14/32 dev lo && exec "$@"' netns "$@"
fi
# An unprivileged user gets the same through a user namespace, where allowed.
exec unshare --user --map-root-user --net -- env IN_PRIVATE_NETNS=1 bash -c \
  'ip link set lo up && ip addr add 192.168.17.14/32 dev lo && exec "$@"' netns "$@"
