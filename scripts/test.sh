#!/usr/bin/env bash
# Build Mendwell and run its whole test suite.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/deps.sh
cmake --preset default
cmake --build --preset default
ctest --preset default

# ---------------------------------------------------------------------------
# The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --preset asan
cmake --build --preset asan
ctest --preset asan

# ---------------------------------------------------------------------------
# The threaded suites (verify's walks and records' thread, the writer's pipe,
# the sorter) again under ThreadSanitizer.
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan

# ---------------------------------------------------------------------------
# A short, bounded run of every fuzz target (clang, libFuzzer, ASan + UBSan),
# seconds per target from MENDWELL_FUZZ_SECONDS (0 skips it). A finding fails
# the run; scripts/fuzz.sh says where it was kept.
fuzz_seconds="${MENDWELL_FUZZ_SECONDS:-20}"
if [[ "$fuzz_seconds" != 0 ]]; then
  scripts/fuzz.sh "$fuzz_seconds"
fi
# ---------------------------------------------------------------------------
