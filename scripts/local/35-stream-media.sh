#!/usr/bin/env bash
# The streaming client's media path against the test streaming host's
# senders on loopback UDP: 300 frames of a libx264 clip through shard loss,
# reordering, duplicates, late and oversized datagrams arriving byte-exact;
# a frame lost beyond its parity asking for one IDR frame; a libopus tone
# through loss, reordering and AES-CBC decoded back to the tone; the
# Reed-Solomon decoder against the host's own Cauchy encoder.
set -euo pipefail
tests="$BUILD/core/client/pelora_core_client_tests"
if [ ! -x "$tests" ]; then
  cmake --build "$BUILD" --target pelora_core_client_tests >/dev/null
fi
"$tests" --gtest_brief=1 --gtest_filter='Media*'
