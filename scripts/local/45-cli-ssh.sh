#!/usr/bin/env bash
# The command-line program's SSH part against a real sshd and the fake
# service: `pelora ssh setup` makes and registers a key and writes the
# config, `ssh` reaches the server through `pelora ssh proxy` (waking a
# paused workspace), and `pelora open` tunnels to a web server behind sshd.
# Needs root for the sshd rig's test user; the tests say so and skip without.
set -euo pipefail
cmake --build "$BUILD" --target pelora pelora_cli_tests >/dev/null
"$BUILD/clients/cli/pelora_cli_tests" --gtest_filter='SSH*:ProxyWait*:ProxyShuttle*:OpenArgs*:ScriptedSsh*' --gtest_brief=1
