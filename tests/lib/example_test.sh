#!/usr/bin/env bash
# Usage: example_test.sh BUILD_DIR SOURCE_DIR TQB
set -euo pipefail
build_dir=$1
src_dir=$2
tqb=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log"
test -f "$work/prefix/lib/pkgconfig/tqbsvc.pc" || test -f "$work/prefix/lib/x86_64-linux-gnu/pkgconfig/tqbsvc.pc"
pkg_dir=$(dirname "$(find "$work/prefix" -name tqbsvc.pc | head -n 1)")
PKG_CONFIG_PATH="$pkg_dir" pkg-config --cflags --libs tqbsvc >/dev/null

cmake -S "$src_dir/examples/host_tool" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/configure.log"
cmake --build "$work/build" >"$work/build.log"

"$tqb" repo init --repo "$work/repo.db" >/dev/null
out=$("$work/build/host_tool" "$work/repo.db" 2>"$work/stderr.log")
printf '%s\n' "$out"
grep -q 'received a change log from this tool, container 7 version 1' <<<"$out"
grep -q 'element 101 of type 12, operation 1' <<<"$out"
grep -q 'element 102 of type 12, operation 2' <<<"$out"
echo "example host tool: built against the installed package and received its own broadcast"
