#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages/*.txt (one name a line, '#'
# comments) and the web UI's npm packages, skipping quickly when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(cat scripts/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
# Some nodejs builds carry their own npm and conflict with Debian's npm package.
if [[ -f webui/package.json ]] && ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
fi
if ((${#missing[@]})); then
    echo "deps: installing ${missing[*]}"
    SUDO=""
    [[ $(id -u) -eq 0 ]] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web UI's script libraries, when the web UI has a package.json.
if [[ -f webui/package.json ]]; then
    if [[ ! -d webui/node_modules ]] || [[ webui/package-lock.json -nt webui/node_modules ]]; then
        (cd webui && npm ci --no-audit --no-fund --loglevel=error)
    fi
fi
