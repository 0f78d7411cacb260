#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each one for a
# bounded time, one after another, on a copy of its seed corpus.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Targets: header table rebuild config csv (all when none are named).
# Findings (crash-*, leak-*, timeout-*) land in build/fuzz/findings/<target>/;
# keep a reproducer under tests/data/fuzz/<target>/ so the regression test
# re-runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-240}"
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(header table rebuild config csv)

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMENDWELL_FUZZ=ON
cmake --build build/fuzz --target $(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for t in "${targets[@]}"; do
  work="build/fuzz/corpus/$t"
  findings="build/fuzz/findings/$t"
  mkdir -p "$work" "$findings"
  # The seeds stay untouched; new inputs go to the working corpus.
  cp -n "fuzz/corpus/$t/"* "$work/" 2>/dev/null || true
  dict=()
  [[ -f "fuzz/$t.dict" ]] && dict=(-dict="fuzz/$t.dict")
  echo "== fuzz_$t for ${seconds}s"
  "build/fuzz/fuzz/fuzz_$t" "$work" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=5 -rss_limit_mb=512 -max_len=65536 \
    -artifact_prefix="$findings/" -print_final_stats=1 || echo "fuzz_$t stopped with a finding"
done
