#!/usr/bin/env bash
# The desktop program's shell against the fake service's data: the control
# tree of the main window with the billing page in light and the settings
# page in dark, written to OUT; the step checks that each page drew its cards.
set -euo pipefail
tool="$BUILD/clients/windows/PeloraWindows/app/tools/ui_dump"
if [ ! -x "$tool" ]; then
  cmake --build "$BUILD" --target ui_dump >/dev/null
fi
out="${OUT:-$(mktemp -d)}"
"$tool" --page billing --theme light --shown-only >"$out/billing-light.txt"
"$tool" --page settings --theme dark --shown-only >"$out/settings-dark.txt"
grep -q '"Usage this period"' "$out/billing-light.txt" || { echo "billing drew no usage card" >&2; exit 1; }
grep -q '"Active devices"' "$out/settings-dark.txt" || { echo "settings drew no devices" >&2; exit 1; }
echo "control trees: billing (light) $(wc -l <"$out/billing-light.txt") lines, settings (dark)" \
  "$(wc -l <"$out/settings-dark.txt") lines, in $out"
