#!/usr/bin/env bash
# The account and workspace commands of `pelora` against the loopback fakes:
# sign in through the scripted browser, then the workspace list, the machines
# and sizes of the Design workspace, a price quote, a detached job on a new
# machine, the spend report and the invoices — with HOME in a temporary
# folder. The amounts each command prints must agree with each other.
set -euo pipefail
. "$ROOT/scripts/local/lib/fakes.sh"
export PELORA_TELEMETRY=off

"$pelora" login 2>/dev/null
show() {
  echo "\$ pelora $*"
  "$pelora" "$@" 2>&1
  echo
}
show workspaces
show machine list design
show machine sizes design
show machine quote gpu-24
run="$(show run -w design --size gpu-24 -d python3 train.py)"
echo "$run"; echo
spend="$(show spend design)"
echo "$spend"; echo
show invoices -w design
out="$("$pelora" list 2>/dev/null)"
grep -q "^Design" <<<"$out" || { echo "the list does not show Design" >&2; exit 1; }

# Price agreement: what `run` quoted is what the new machine costs, and the
# period's spending is what the workspace's budget says.
quoted="$(sed -nE 's/^gpu-24 with a .* disk: (\$[0-9.]+) an hour.*/\1/p' <<<"$run")"
costs="$(sed -nE 's/^run-[a-z0-9]+ costs (\$[0-9.]+) an hour.*/\1/p' <<<"$run")"
[ -n "$quoted" ] && [ "$quoted" = "$costs" ] || { echo "run quoted $quoted an hour, then said $costs" >&2; exit 1; }
period="$(sed -nE 's/^This period: (\$[0-9.]+) so far.*/\1/p' <<<"$spend")"
budget="$(sed -nE 's/^Budget for Design: (\$[0-9.]+) of .*/\1/p' <<<"$spend")"
[ -n "$period" ] && [ "$period" = "$budget" ] || { echo "spend: period $period, budget used $budget" >&2; exit 1; }
echo "pelora: listed the workspaces, machines and sizes of Design, quoted and ran a job, and the amounts agree"
