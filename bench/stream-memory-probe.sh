#!/usr/bin/env bash
# The player and a large film, as long as a user watches: the real program (window, web UI,
# engine plug-in) under Xvfb plays a 2 GB film it shares through a play link for three
# minutes, pauses for ten (far past the API's stall time), plays on, and seeks to 90 %.
# The test checks that memory stays within 150 MB of its level before the open and that
# the stream is read as the film plays; the log shows the figures ("paused at", "/play had
# sent ... by 10 s", "the seek to 90 % played on ... ms"). CI runs the same case with a
# 300 MB film and a short pause.
#   bench/stream-memory-probe.sh [build folder, default build/ci]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
test=$build/tests/browser/browser_PlayWhileDownloadingTest
[[ -x $test ]] || { echo "build $test first" >&2; exit 1; }
# 4,300 frames of 640x480 JPEG at 8 a second: 2 GB, nine minutes of film.
exec bash scripts/netns.sh xvfb-run -a -s "-screen 0 1280x1024x24" \
    env QT_QPA_PLATFORM=xcb QTEST_FUNCTION_TIMEOUT=2400000 QUARN_FILM_FRAMES=4300 QUARN_FILM_PLAY_S=180 QUARN_FILM_PAUSE_S=600 \
    "$test" aLargeFilmIsReadAsItPlays
