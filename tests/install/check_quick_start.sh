#!/usr/bin/env bash
# The README's C example is examples/quick_start.c line for line, and the
# program built from it translates with the demo model and, on a failure,
# prints the status and the error stack and exits with 1.
#
#   check_quick_start.sh PROGRAM SOURCE_DIR
set -euo pipefail
program=$1 source=$2

# The README's first C block.
shown=$(awk '/^```c$/ { on = 1; next } on && /^```$/ { exit } on' "$source/README.md")
if [ "$shown" != "$(cat "$source/examples/quick_start.c")" ]; then
  echo "README.md's C example is not examples/quick_start.c:"
  diff <(echo "$shown") "$source/examples/quick_start.c" || true
  exit 1
fi

out=$("$program" "$source/models/en-de.qz" "Open the file in a new window.")
echo "translation: $out"
[ "$out" = "Die Datei in einem neuen Fenster öffnen." ]

missing=$source/models/no-such-model.qz
status=0
err=$("$program" "$missing" "Open the file" 2>&1 >/dev/null) || status=$?
echo "a missing model (status $status):"
echo "$err"
[ "$status" = 1 ]
[ "$(head -1 <<<"$err")" = "failed: IO_ERROR" ]
grep -qxF "  0633a7d 000000C9: Failed to open file \`$missing\`." <<<"$err"
