#!/usr/bin/env bash
# Build Mendwell and show it working on a small set of demo tables.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/deps.sh
cmake --preset default
cmake --build --preset default

TAMBRIL=build/default/cli/tambril
DEMO_DIR=build/demo

# Fresh demo tables plus an engine configuration file naming alias DEMO.
rm -rf "$DEMO_DIR"
"$TAMBRIL" demo "$DEMO_DIR"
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
  "$TAMBRIL" info "$table" </dev/null
done <<<"$tables"

# ---------------------------------------------------------------------------
# FINAL STEP: the desktop program.
# When build/default/app/mendwell exists, replace the line below with:
#   exec build/default/app/mendwell
# (NEX_CONFIG is already exported, so it sees alias DEMO.)
# ---------------------------------------------------------------------------
echo
echo "Demo tables are in $DEMO_DIR; try: NEX_CONFIG=$NEX_CONFIG $TAMBRIL info $DEMO_DIR/<table>.db"
