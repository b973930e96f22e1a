#!/usr/bin/env bash
# Builds the libFuzzer harnesses (the fuzz preset: clang with ASan and
# UBSan) and runs each one: first over every input of its corpus in
# fuzz/corpus/<harness>/ (seeds and the inputs of faults found before), then
# fuzzing for SECONDS (default 20).
#
# Usage: scripts/fuzz.sh [SECONDS [HARNESS...]]
#   scripts/fuzz.sh            every harness, 20 s each
#   scripts/fuzz.sh 1800 message_fuzz
# New inputs go to build/fuzz/corpus/<harness>/, never into the committed
# seeds. An input that crashes or breaks a property is left in
# build/fuzz/artifacts/ and makes the run fail (exit 1) after the others ran.
# Environment: FUZZ_JOBS (default 1) parallel fuzzing processes per harness.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
[ $# -gt 0 ] && shift
jobs="${FUZZ_JOBS:-1}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done
fi

# What a harness needs beyond the defaults: the registry reader gets inputs
# long enough to nest keys past the registry's limits, the message reader a
# few hundred records.
options_for() {
  case "$1" in
    reg_text_fuzz) echo "-max_len=262144" ;;
    message_fuzz) echo "-max_len=65536" ;;
    *) echo "" ;;
  esac
}

mkdir -p build/fuzz/artifacts
failed=()
for h in "${harnesses[@]}"; do
  bin="build/fuzz/fuzz/$h"
  if [ ! -x "$bin" ]; then
    echo "fuzz: no harness $h" >&2
    failed+=("$h")
    continue
  fi
  work="build/fuzz/corpus/$h"
  mkdir -p "$work"
  log="build/fuzz/$h.log"
  parallel=""
  [ "$jobs" -gt 1 ] && parallel="-jobs=$jobs -workers=$jobs"
  # shellcheck disable=SC2046,SC2086
  if "$bin" $(options_for "$h") $parallel -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
      -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$h-" "$work" "fuzz/corpus/$h" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$h")
  fi
  [ "$jobs" -gt 1 ] && cat fuzz-*.log >>"$log" 2>/dev/null && rm -f fuzz-*.log
  runs=$(grep -h 'stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}')
  cov=$(grep -ho 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  echo "fuzz: $h $status: ${runs} runs in ${seconds} s, coverage ${cov:-?} edges (log $log)"
  if [ "$status" = FAILED ]; then
    grep -h -m 5 -E 'ERROR|property broken|SUMMARY' "$log" >&2 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
