#!/usr/bin/env bash
# Pictures of the desktop program: every page the shell shows, the sign-in
# screen and every dialog and state ui_dump lists, light and dark, at
# 1440x900 and 880x640, drawn from the control tree into build/pictures/.
set -euo pipefail
tool="$BUILD/clients/windows/PeloraWindows/app/tools/ui_dump"
if [ ! -x "$tool" ]; then
  cmake --build "$BUILD" --target ui_dump >/dev/null
fi
out="$BUILD/pictures"
rm -rf "$out"
count=$("$tool" --all-pages "$out" | wc -l)
echo "$count pictures of the desktop program in $out (e.g. $out/workspace-light-1440x900.png)"
