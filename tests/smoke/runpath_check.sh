#!/usr/bin/env bash
# Every program and library given finds its libraries by absolute or
# $ORIGIN-relative RUNPATH entries only: an empty or relative entry makes the
# loader search the current directory, so running the tool in a folder of
# received files could load a library from there.
set -euo pipefail
status=0
for file in "$@"; do
  runpath=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  [[ -z "$runpath" ]] && continue
  IFS=':' read -r -a entries <<<"$runpath:"
  [[ "$runpath" == *: || "$runpath" == :* || "$runpath" == *::* ]] && { echo "$file: empty entry in [$runpath]"; status=1; }
  for e in "${entries[@]}"; do
    [[ -z "$e" || "$e" == /* || "$e" == '$ORIGIN' || "$e" == '$ORIGIN/'* ]] && continue
    echo "$file: relative entry \"$e\" in [$runpath]"
    status=1
  done
done
exit $status
