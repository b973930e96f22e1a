#!/usr/bin/env bash
# The main job: three tools in three processes exchange a change log and a
# selection list through a local notifier (tqb demo). Installs what is
# missing and builds only tqb, in the same build tree as scripts/test.sh
# (build/ci), so running both builds the library once.
# Usage: scripts/demo.sh [preset]   (default: ci)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target tqb -j "$(nproc)"
exec "build/$preset/tools/tqb/tqb" demo
