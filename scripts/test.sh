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
