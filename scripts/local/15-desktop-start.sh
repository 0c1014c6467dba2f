#!/usr/bin/env bash
# The desktop program's start: an installed copy with a local update feed.
# The first start runs headless; a second start with a link (carrying the
# uninstall text inside it) hands its activation over and exits 0; the update
# check of the first start downloads the newer release from the feed after
# five seconds; a plain third start ends the first.
set -euo pipefail
program="$BUILD/clients/windows/PeloraWindows/app/PeloraWindows"
if [ ! -x "$program" ]; then
  cmake --build "$BUILD" --target PeloraWindows >/dev/null
fi
work="$(mktemp -d)"
first_pid=""
cleanup() {
  if [ -n "$first_pid" ]; then kill "$first_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/host/desktop/velopack" "$work/data"
cp "$program" "$work/bin/PeloraWindows"
echo "1.0.0" > "$work/bin/pelora-version.txt"
echo "1.1.0 PeloraWindows-1.1.0.pkg" > "$work/host/desktop/velopack/releases.txt"
echo "package" > "$work/host/desktop/velopack/PeloraWindows-1.1.0.pkg"
export LOCALAPPDATA="$work/data" PELORA_UPDATE_HOST="$work/host" SENTRY_ENVIRONMENT=local
export PELORA_HEADLESS_QUIT=activation:2

"$work/bin/PeloraWindows" >"$work/first.out" 2>"$work/first.err" &
first_pid=$!
for _ in $(seq 100); do grep -q '^started$' "$work/first.out" && break; sleep 0.1; done
grep -q '^started$' "$work/first.out" || { echo "first start did not finish its launch"; cat "$work/first.err"; exit 1; }
echo "first start: running (pid $first_pid)"

link='net.pelora://open/w1?x=--vudaziv-uninstall'
"$work/bin/PeloraWindows" "$link" >"$work/second.out" 2>"$work/second.err"
echo "second start with a link: exit $?"
if grep -q 'uninstall' "$work/second.err"; then echo "the link ran the uninstall clean-up"; exit 1; fi

package="$work/data/Pelora/updates/packages/PeloraWindows-1.1.0.pkg"
for _ in $(seq 150); do [ -f "$package" ] && break; sleep 0.1; done
[ -f "$package" ] || { echo "no update downloaded"; cat "$work/first.err"; exit 1; }
echo "update check: downloaded $(basename "$package")"

"$work/bin/PeloraWindows" >/dev/null 2>&1
echo "third start: exit $?"
wait "$first_pid"
echo "first start: exit $?"
first_pid=""
grep '^activation: ' "$work/first.out"
[ "$(grep -c '^activation: ' "$work/first.out")" = 2 ]
grep -q "URL:Pelora Protocol" "$work/data/Pelora/registry.json" && echo "URL scheme: net.pelora registered for the installed copy"
[ -d "$work/data/Pelora/sentry-native/pending" ] && echo "crash reporting: database at Pelora/sentry-native"
echo "desktop start: ok"
