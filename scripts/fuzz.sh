#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build/fuzz and runs
# each one, one after another, on a working copy of its seed corpus.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Targets: header table rebuild salvage config csv (all when none are named).
# FUZZ_RUNS=N bounds each target by executions instead of time (SECONDS 0 then
# means no time bound). FUZZ_LOG=FILE appends each target's final figures.
# FUZZ_BUILD=DIR builds in DIR instead of build/fuzz (relinking the libraries
# under a running fuzzer would pull them from under it).
# Findings (crash-*, leak-*, timeout-*, oom-*) land in <build>/findings/<target>/;
# keep a reproducer under tests/data/fuzz/<target>/ so the regression test
# re-runs it. The script exits 1 when any target stopped with a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-240}"
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(header table rebuild salvage config csv)

build="${FUZZ_BUILD:-build/fuzz}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMENDWELL_FUZZ=ON >/dev/null
cmake --build "$build" --target $(printf 'fuzz_%s ' "${targets[@]}")

# Allocation stacks are left out of reports and the quarantine kept small:
# both cost a third of the speed of the table targets and neither hides a
# fault (re-run a finding with the defaults to see where it was allocated).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:malloc_context_size=0:quarantine_size_mb=16}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
bounds=()
[[ "$seconds" != 0 ]] && bounds+=(-max_total_time="$seconds")
[[ -n "${FUZZ_RUNS:-}" ]] && bounds+=(-runs="$FUZZ_RUNS")
found=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  # The seeds stay untouched; new inputs go to the working corpus.
  cp -n "fuzz/corpus/$t/"* "$work/" 2>/dev/null || true
  dict=()
  [[ -f "fuzz/$t.dict" ]] && dict=(-dict="fuzz/$t.dict")
  echo "== fuzz_$t ${bounds[*]}"
  log="$build/fuzz_$t.log"
  started=$(date +%s)
  status=0
  "$build/fuzz/fuzz_$t" "$work" "${dict[@]}" "${bounds[@]}" -timeout=5 -rss_limit_mb=1024 \
    -max_len=65536 -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  line="fuzz_$t: ${runs:-?} executions in $(($(date +%s) - started)) s (${rate:-?}/s), exit $status"
  echo "$line"
  [[ -n "${FUZZ_LOG:-}" ]] && echo "$(date -u +%FT%TZ) $(git rev-parse --short HEAD) $line" >>"$FUZZ_LOG"
  if [[ $status -ne 0 ]]; then
    found=1
    echo "fuzz_$t stopped with a finding; its output:" >&2
    tail -40 "$log" >&2
  fi
done
exit $found
