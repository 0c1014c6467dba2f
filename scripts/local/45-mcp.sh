#!/usr/bin/env bash
# The assistant tool server `pelora mcp` under the official MCP client (from
# npm, installed by scripts/install-deps): the tool list and the read tools
# against the fake service, without and with a sign-in through the fake
# identity provider, every structured result checked against its schema.
set -euo pipefail
for target in pelora pelora-fake-idp pelora-fake-service; do
  cmake --build "$BUILD" --target "$target" >/dev/null
done
[ -d "$ROOT/testing/mcp-client/node_modules" ] || (cd "$ROOT/testing/mcp-client" && npm ci --no-audit --no-fund --loglevel=error)
node "$ROOT/testing/mcp-client/run.mjs" \
  --pelora "$BUILD/clients/cli/pelora" \
  --service "$BUILD/testing/fake_service/pelora-fake-service" \
  --idp "$BUILD/testing/fake_idp/pelora-fake-idp" \
  --fixture "$ROOT/testing/fake_service/fixture.json"
