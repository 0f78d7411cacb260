#!/usr/bin/env bash
# Starts the desktop program in a real X server, finds its window by caption,
# presses Exit and expects the program to end cleanly. Run under xvfb-run.
set -euo pipefail
mendwell=$1
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
printf '[DEMO]\nTYPE=STANDARD\nPATH=%s\n' "$demo" >"$demo/nex.ini"
export NEX_CONFIG="$demo/nex.ini"

"$mendwell" &
pid=$!
window=""
for _ in $(seq 1 100); do
  window=$(xdotool search --name '^Orvessa Ravlin - Mendwell$' 2>/dev/null | head -n 1 || true)
  [[ -n "$window" ]] && break
  sleep 0.1
done
if [[ -z "$window" ]]; then
  echo "no window captioned 'Orvessa Ravlin - Mendwell' appeared" >&2
  kill "$pid" 2>/dev/null || true
  exit 1
fi
# The Exit button's centre: left 4 + 75/2, top 376 + 25/2 in the client area.
# The window may be named before it takes input (a loaded machine): the
# click is repeated every second until the program ends.
for i in $(seq 0 99); do
  if (( i % 10 == 0 )); then
    xdotool mousemove --window "$window" 41 388 click 1 2>/dev/null || true
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    exit $?
  fi
  sleep 0.1
done
echo "the program did not end after Exit was pressed" >&2
kill "$pid" 2>/dev/null || true
exit 1
