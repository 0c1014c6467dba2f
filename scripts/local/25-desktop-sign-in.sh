#!/usr/bin/env bash
# The desktop sign-in against the fake identity provider: a whole browser
# sign-in through the scripted browser, the stored sign-in restored, a refresh
# at the 30-second boundary, two user-pool operations and the sign-out.
set -euo pipefail
tool="$BUILD/clients/windows/PeloraWindows/auth/pelora_auth_selfcheck"
if [ ! -x "$tool" ]; then
  cmake --build "$BUILD" --target pelora_auth_selfcheck >/dev/null
fi
"$tool"
