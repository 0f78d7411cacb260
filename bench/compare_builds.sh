#!/usr/bin/env bash
# Two builds of this project side by side on one data set: the CSV import
# (the ImportCsv call, timed inside a fresh process) and the verify of the
# table each build wrote, in interleaved rounds, old then new, so that a burst
# of load from elsewhere falls on both sides. Prints the median of each side
# and the ratio new / old. Every table is freshly written before it is
# verified, so both sides verify from a warm page cache.
#
# usage: bench/compare_builds.sh OLD_BUILD_DIR NEW_BUILD_DIR [ROWS] [ROUNDS]
#   e.g. git worktree add /tmp/old <commit> && (cd /tmp/old && cmake --preset default &&
#        cmake --build build/default --target tambril tambril_bench)
#        bench/compare_builds.sh /tmp/old/build/default build/default 1000000 7
set -euo pipefail
old=${1:?old build directory} new=${2:?new build directory}
rows=${3:-1000000} rounds=${4:-7}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$new/bench/tambril_bench" --rows "$rows" --dir "$dir" --keep --imports 1 --scans 1 --lookups 1 --no-sqlite \
  --append-rows 0 >/dev/null
csv=$dir/bench.csv

now() { date +%s.%N; }
for ((round = 1; round <= rounds; ++round)); do
  for side in old new; do
    build=${!side}
    table=$dir/$side.db
    rm -f "$table"
    # The child prints: rows, wall seconds of the import call, CPU seconds, page faults.
    read -r imported wall _ _ < <("$build/bench/tambril_bench" --import-child "$table" "$csv")
    [[ $imported == "$rows" ]] || { echo "$side: imported $imported of $rows rows" >&2; exit 1; }
    echo "$side import $wall" >>"$dir/times"
    for _ in 1 2 3; do
      t0=$(now)
      "$build/cli/tambril" verify "$table" >/dev/null || { echo "$side: verify failed" >&2; exit 1; }
      t1=$(now)
      echo "$side verify $(echo "$t1 - $t0" | bc -l)" >>"$dir/times"
    done
  done
done

median() { grep "^$1 $2 " "$dir/times" | awk '{print $3}' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
printf '%s rows, %s rounds, load average %s\n' "$rows" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
for what in import verify; do
  o=$(median old "$what") n=$(median new "$what")
  printf '%-7s old %.3f s  new %.3f s  new/old %.3f\n' "$what" "$o" "$n" "$(echo "$n / $o" | bc -l)"
done
printf 'table size: old %s bytes, new %s bytes\n' "$(stat -c %s "$dir/old.db")" "$(stat -c %s "$dir/new.db")"
