#!/usr/bin/env bash
# The account and workspace commands of `pelora` against the loopback fakes:
# sign in through the scripted browser, then the workspace list, the machines
# of the Design workspace and the spend report — with HOME in a temporary
# folder.
set -euo pipefail
. "$ROOT/scripts/local/lib/fakes.sh"
export PELORA_TELEMETRY=off

"$pelora" login 2>/dev/null
echo "\$ pelora workspaces"
"$pelora" workspaces 2>&1
echo
echo "\$ pelora machine list design"
"$pelora" machine list design 2>&1
echo
echo "\$ pelora spend"
"$pelora" spend 2>&1
out="$("$pelora" list 2>/dev/null)"
grep -q "^Design" <<<"$out" || { echo "the list does not show Design" >&2; exit 1; }
echo
echo "pelora: listed the workspaces, the machines of Design and the spend"
