#!/usr/bin/env bash
# examples/clip_host built against the installed package and run: a copy
# handler's list pasted back whole from the clipboard.
# Usage: clip_example_test.sh MODE BUILD_DIR SOURCE_DIR
#   pkgconfig  built with pkg-config (tqbclip) only, from a prefix moved
#              after installing
#   cmake      built with find_package(tqbsvc) and tqbsvc::clipboard
# CXXFLAGS and LDFLAGS (a sanitizer build's) reach the host's build.
set -euo pipefail
mode=$1
build_dir=$2
src_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log"
[ -f "$work/prefix/include/tqbsvc/clipboard.h" ] || fail "tqbsvc/clipboard.h not installed"

run_host() {
  local out
  out=$("$1" 2>"$work/stderr.log") || { cat "$work/stderr.log" >&2; fail "clip_host exited with $?"; }
  printf '%s\n' "$out"
  # The reader lists a payload's records last to first.
  expected='pasted from example host
TABLE element 102 (second id 2): orders
TABLE element 101 (second id none): customers
VIEW element 7 (second id none): open orders'
  sorted_out=$(printf '%s\n' "$out" | sort)
  [ "$sorted_out" = "$(printf '%s\n' "$expected" | sort)" ] || fail "unexpected output"
  grep -A1 'element 102' <<<"$out" | grep -q 'element 101' || fail "TABLE's records out of order"
}

case "$mode" in
pkgconfig)
  pc=$(find "$work/prefix" -name tqbclip.pc | head -n 1)
  [ -n "$pc" ] || fail "no tqbclip.pc installed"
  mv "$work/prefix" "$work/moved"
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH=$(dirname "${pc/#$work\/prefix/$work/moved}")
  libs=$(pkg-config --libs tqbclip)
  grep -q -- '-ltqbclip' <<<"$libs" || fail "pkg-config --libs tqbclip: $libs"
  grep -q -- '-ltqbsvc' <<<"$libs" || fail "tqbclip.pc does not bring libtqbsvc: $libs"
  libpath=$(pkg-config --variable=libdir tqbclip)
  # shellcheck disable=SC2046,SC2086
  c++ -std=c++20 ${CXXFLAGS:-} $(pkg-config --cflags tqbclip) "$src_dir/examples/clip_host/main.cpp" \
      -o "$work/clip_host" $libs -pthread -Wl,-rpath,"$libpath" ${LDFLAGS:-}
  run_host "$work/clip_host"
  echo "clip_host: built with pkg-config only from a moved prefix, and ran"
  ;;
cmake)
  cmake -S "$src_dir/examples/clip_host" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/configure.log"
  cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log" >&2; fail "build"; }
  run_host "$work/build/clip_host"
  echo "clip_host: built with find_package(tqbsvc) and tqbsvc::clipboard, and ran"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
