#!/usr/bin/env bash
# The streaming client's main job against the test streaming host on
# loopback: pair, launch the desktop, run every stage (RTSP, ENet control,
# video, audio, input) and stream for 10 s with keyboard, mouse, scroll,
# gamepad and clipboard input flowing to the host; then once more for 3 s
# with the RTSP exchange encrypted.
set -euo pipefail
demo="$BUILD/testing/streamhost/stream_demo"
if [ ! -x "$demo" ]; then
  cmake --build "$BUILD" --target stream_demo >/dev/null
fi
"$demo" --seconds 10
"$demo" --seconds 3 --encrypted-rtsp | tail -n 6
