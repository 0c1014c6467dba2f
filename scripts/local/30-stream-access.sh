#!/usr/bin/env bash
# The streaming client's host access against the test streaming host on
# loopback: PIN pairing end to end (client.crt, owner-only client.key and
# hosts.json in a temporary per-user folder), server information and the
# application list over pinned TLS, the launch, every pairing failure the host
# can be switched to, and the transport's deadlines and size caps.
set -euo pipefail
tests="$BUILD/core/client/pelora_core_client_tests"
if [ ! -x "$tests" ]; then
  cmake --build "$BUILD" --target pelora_core_client_tests >/dev/null
fi
"$tests" --gtest_brief=1 --gtest_filter='Access*:Crypto*'
