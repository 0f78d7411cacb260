#!/usr/bin/env bash
# No program or library given carries test-support code: nothing defined in a
# namespace named testing (the damage kit, fault injection and their kind), so
# a shipped build can neither run it nor export it.
set -euo pipefail
status=0
for file in "$@"; do
  # The static symbol table where the file keeps one, the dynamic one always.
  found=$({ nm -C --defined-only "$file" 2>/dev/null || true; nm -C -D --defined-only "$file"; } |
          grep -E '(^|[^A-Za-z0-9_])testing::' | sort -u || true)
  if [[ -n "$found" ]]; then
    echo "$file defines test-support code:"
    sed -n 's/^/  /;1,20p' <<<"$found"
    status=1
  fi
done
exit $status
