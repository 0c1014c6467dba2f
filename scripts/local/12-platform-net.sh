#!/usr/bin/env bash
# The platform network layer against the loopback server kit: HTTPS with ordered headers,
# a DELETE with a body, a request past its time limit, a secure websocket's message and
# close code, and the listener refusing a taken port.
set -euo pipefail
tool="$BUILD/clients/windows/platform/net/pelora_platform_net_selfcheck"
if [ ! -x "$tool" ]; then
  cmake --build "$BUILD" --target pelora_platform_net_selfcheck >/dev/null
fi
"$tool"
