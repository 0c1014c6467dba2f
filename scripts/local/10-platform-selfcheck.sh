#!/usr/bin/env bash
# The platform core on this machine: dispatcher, timers on the manual clock,
# pool resumption, per-user folder, registry substitute, child processes.
set -euo pipefail
tool="$BUILD/clients/windows/platform/pelora_platform_selfcheck"
if [ ! -x "$tool" ]; then
  cmake --build "$BUILD" --target pelora_platform_selfcheck >/dev/null
fi
"$tool"
