#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
# Usage: scripts/test.sh [preset]   (default: ci; also asan, tsan)
# With ci (what .ci/run runs) two steps follow: the suites of the readers of
# outside bytes under the asan preset (ASan and UBSan), and every fuzz
# harness over its corpus and then for 20 s (scripts/fuzz.sh).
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
[ "$preset" = ci ] || exit 0

# The readers' suites: archives and data objects, messages and the service,
# clipboard payloads, hives and settings, NATS parts and subjects, number
# texts. Only their test programs are built; each runs on its own.
cmake --preset asan
readers=$(ninja -C build/asan -t targets all |
  sed -n 's/^\(\(afx\|broadcast\|clipboard\|settings\|win_reg\|win_module\|client_nats_parts\|client_nats_subjects\|repos_sqlnumber\)_[a-z0-9_]*test\): .*/\1/p' |
  sort -u)
# shellcheck disable=SC2086
cmake --build --preset asan -j "$(nproc)" --target $readers
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=()
for t in $readers; do
  bin=$(find build/asan/tests -name "$t" -type f -perm -u+x | head -1)
  if ! (cd "$(dirname "$bin")" && "./$t" --gtest_brief=1) >"build/asan/$t.log" 2>&1; then
    cat "build/asan/$t.log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "asan: failed: ${failed[*]}" >&2
  exit 1
fi
echo "asan: the readers' suites passed: $(echo $readers | wc -w) test programs"

bash scripts/fuzz.sh 20
