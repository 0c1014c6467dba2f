#!/usr/bin/env bash
# Pictures of the desktop program: every page the shell shows and the sign-in
# screen, light and dark, drawn from the control tree into build/pictures/.
set -euo pipefail
tool="$BUILD/clients/windows/PeloraWindows/app/tools/ui_dump"
if [ ! -x "$tool" ]; then
  cmake --build "$BUILD" --target ui_dump >/dev/null
fi
out="$BUILD/pictures"
rm -rf "$out"
count=$("$tool" --all-pages "$out" | wc -l)
echo "$count pictures of the desktop program in $out (open them, e.g. $out/workspace-light.png)"
