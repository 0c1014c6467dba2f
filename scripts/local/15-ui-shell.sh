#!/usr/bin/env bash
# The desktop program's shell against stub data: the control tree of the
# main window with the billing page in light and the settings page in dark.
set -euo pipefail
tool="$BUILD/clients/windows/PeloraWindows/app/tools/ui_dump"
if [ ! -x "$tool" ]; then
  cmake --build "$BUILD" --target ui_dump >/dev/null
fi
"$tool" --page billing --theme light --shown-only
"$tool" --page settings --theme dark --shown-only | tail -n 20
