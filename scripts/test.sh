#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
# Usage: scripts/test.sh [preset]   (default: ci; also asan, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"
scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
# Several tests run tools against a server with deadlines of a few seconds;
# more test processes than cores would only make them wait for a CPU.
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
ctest --preset "$preset" -j "$jobs"
