#!/usr/bin/env bash
# Runs a command in a private network namespace that has only loopback, so nothing a
# test or the program does can reach another address: scripts/netns.sh <command...>
set -euo pipefail
if [[ "${QUARN_IN_NETNS:-}" == 1 ]]; then
    exec "$@"
fi
export QUARN_IN_NETNS=1
if [[ $(id -u) -eq 0 ]]; then
    exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
else
    exec unshare -r -n -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
fi
