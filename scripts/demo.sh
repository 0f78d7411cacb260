#!/usr/bin/env bash
# Build Mendwell and show it working on a small set of demo tables.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/deps.sh demo
cmake --preset default
# Only what the demo runs: the window, the tool and the damaged-sample maker
# (scripts/test.sh builds the rest).
cmake --build --preset default --target mendwell tambril mendwell_damage_samples

TAMBRIL=build/default/cli/tambril
# A developer tool built with the tests, never installed: it writes damaged
# copies of the demo's parts table beside it.
DAMAGE_SAMPLES=build/default/tools/mendwell-damage-samples
DEMO_DIR=build/demo

# Demo tables plus an engine configuration file naming alias DEMO, then one
# damaged sample per kind of damage, made once (delete build/demo to start
# afresh).
if [[ ! -f "$DEMO_DIR/nex.ini" ]]; then
  "$TAMBRIL" demo "$DEMO_DIR"
  "$DAMAGE_SAMPLES" "$DEMO_DIR"
fi
export NEX_CONFIG="$PWD/$DEMO_DIR/nex.ini"

echo
echo "== tambril list --alias DEMO"
tables=$("$TAMBRIL" list --alias DEMO)
printf '%s\n' "$tables"

while read -r table _; do
  [[ -n "${table:-}" ]] || continue
  # First column of each line; a bare name is looked up in the demo directory.
  for candidate in "$table" "$DEMO_DIR/$table" "$DEMO_DIR/$table.db"; do
    if [[ -f "$candidate" ]]; then
      table=$candidate
      break
    fi
  done
  echo
  echo "== tambril info $table"
  # The damaged samples may not be describable: that is what they are for.
  "$TAMBRIL" info "$table" </dev/null || true
done <<<"$tables"

# ---------------------------------------------------------------------------
# The desktop program, with the engine pointed at the demo directory.
# ---------------------------------------------------------------------------
MENDWELL=build/default/app/mendwell
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo
  echo "No display is available, so the Mendwell window cannot open here."
  echo "Run it under a virtual X server instead:"
  echo "  NEX_CONFIG=$NEX_CONFIG xvfb-run -a $MENDWELL"
  exit 0
fi
echo
echo "== starting $MENDWELL (alias DEMO)"
exec "$MENDWELL"
