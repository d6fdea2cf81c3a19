#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the desktop program quarn3.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build/release
bin=build/release/browser/quarn3
if [[ ! -x "$bin" ]]; then
    echo "Built the engine and its tests; the desktop program quarn3 ($bin) is not built yet."
    exit 0
fi
if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a "$bin" "$@"
fi
exec "$bin" "$@"
