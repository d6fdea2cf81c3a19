#!/usr/bin/env bash
# A working demo with nothing sent off the machine: a small hub and an eiskaltdcpp-daemon
# peer that shares a few generated files (a short video, a WAV file and some text), and
# quarn3 with a throw-away data folder whose conf.xml points the engine at that hub.
# Everything runs in a loopback-only network namespace. Quitting the program stops the
# hub and the peer and removes the folder.
#   scripts/demo.sh    (or scripts/run.sh --demo)
set -euo pipefail
cd "$(dirname "$0")/.."
release=build/release

if [[ "${QUARN_IN_NETNS:-}" != 1 ]]; then
    bash scripts/deps.sh
    QUARN_TARGETS="quarn3 npQuarnPlugin quarn-demo-network" bash scripts/build.sh "$release"
    exec bash scripts/netns.sh bash scripts/demo.sh "$@"
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/quarn-demo.XXXXXX")
network_pid=
cleanup() {
    if [[ -n $network_pid ]]; then
        kill -TERM "$network_pid" 2>/dev/null || true
        wait "$network_pid" 2>/dev/null || true
    fi
    rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== making the shared files in $demo/share"
mkdir -p "$demo/share"
gst() { gst-launch-1.0 -q -e "$@" >/dev/null; }
# Ten seconds of test picture (MPEG-4 in AVI, which the program's player takes) and five
# seconds of a 440 Hz tone.
gst videotestsrc num-buffers=250 pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 \
    ! avenc_mpeg4 ! avimux ! filesink location="$demo/share/quarn-demo-clip.avi"
gst audiotestsrc num-buffers=216 freq=440 ! audio/x-raw,rate=44100,channels=2 \
    ! wavenc ! filesink location="$demo/share/quarn-demo-tone.wav"
cat > "$demo/share/quarn-demo-notes.txt" <<'TEXT'
Quarn demo

This file, a short video and a tone are shared by an eiskaltdcpp-daemon peer
("demo_peer") on a hub that runs on this machine only.
TEXT

echo "== starting the hub and the peer"
mkdir -p "$demo/network"
"$release/tests/demo/quarn-demo-network" "$demo/network" "$demo/share" >"$demo/network.out" 2>"$demo/network.log" &
network_pid=$!
hub_port=
for _ in $(seq 1 900); do
    hub_port=$(sed -n 's/^hub 127\.0\.0\.1 \([0-9]*\)$/\1/p' "$demo/network.out")
    if [[ -n $hub_port ]]; then
        break
    fi
    if ! kill -0 "$network_pid" 2>/dev/null; then
        cat "$demo/network.log" >&2
        echo "The hub and the peer did not start." >&2
        exit 1
    fi
    sleep 0.1
done
if [[ -z $hub_port ]]; then
    echo "The hub and the peer did not start within 90 seconds." >&2
    exit 1
fi
echo "   hub at 127.0.0.1:$hub_port, peer demo_peer sharing $(ls "$demo/share" | tr '\n' ' ')"

# The engine answers the peer actively on loopback: the peer is passive.
mkdir -p "$demo/home" "$demo/data/tamsken" "$demo/config" "$demo/cache"
mkdir -m 0700 "$demo/runtime"
cat > "$demo/data/tamsken/conf.xml" <<XML
<?xml version="1.0" encoding="utf-8" standalone="yes"?>
<Tamsken>
	<Settings>
		<BindAddress type="string">127.0.0.1</BindAddress>
		<HubHost type="string">127.0.0.1</HubHost>
		<Nick type="string">demo_user</Nick>
		<ConnectionMode type="string">active</ConnectionMode>
		<ExternalIp type="string">127.0.0.1</ExternalIp>
		<HubPort type="int">$hub_port</HubPort>
	</Settings>
</Tamsken>
XML

# Home, settings, downloads and the single-instance lock all in the demo folder (so a
# running quarn3 of the user's is left alone); the display and sound of the desktop stay
# reachable.
export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
if [[ -n "${XDG_RUNTIME_DIR:-}" && -S "$XDG_RUNTIME_DIR/pulse/native" && -z "${PULSE_SERVER:-}" ]]; then
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
fi
pulse_cookie="${XDG_CONFIG_HOME:-$HOME/.config}/pulse/cookie"
if [[ -f $pulse_cookie && -z "${PULSE_COOKIE:-}" ]]; then
    export PULSE_COOKIE="$pulse_cookie"
fi
export HOME="$demo/home" XDG_DATA_HOME="$demo/data" XDG_CONFIG_HOME="$demo/config" \
    XDG_CACHE_HOME="$demo/cache" XDG_RUNTIME_DIR="$demo/runtime"

echo "== starting quarn3: search for \"demo\"; quit it (tray menu) or press Ctrl+C here to end the demo"
bin="$release/browser/quarn3"
status=0
if [[ -z "${DISPLAY:-}" ]]; then
    xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "$bin" "$@" || status=$?
else
    "$bin" "$@" || status=$?
fi
echo "== stopping the hub and the peer"
exit "$status"
