#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the desktop program quarn3 with
# the machine's network, as users run it:
#   scripts/run.sh [program arguments...]
#   scripts/run.sh --demo    with a local hub and peer, on loopback only (scripts/demo.sh)
# QUARN_RUN_LOOPBACK=1 runs the program in a loopback-only network namespace, as the
# tests run (our build machines).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == --demo ]]; then
    shift
    exec bash scripts/demo.sh "$@"
fi
bash scripts/deps.sh
# Only the two deliverables: the program and the plug-in it loads.
QUARN_TARGETS="quarn3 npQuarnPlugin" bash scripts/build.sh build/release
bin=build/release/browser/quarn3
if [[ ! -x "$bin" ]]; then
    echo "Built the engine and its tests; the desktop program quarn3 ($bin) is not built yet."
    exit 0
fi
run=()
if [[ "${QUARN_RUN_LOOPBACK:-}" == 1 ]]; then
    run=(bash scripts/netns.sh)
fi
if [[ -z "${DISPLAY:-}" ]]; then
    exec "${run[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "$bin" "$@"
fi
exec "${run[@]}" "$bin" "$@"
