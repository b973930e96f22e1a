#!/usr/bin/env bash
# A C host built against the installed package with pkg-config only: install
# this build into a temporary prefix, compile examples/glib_watch (C, the C
# interface and the GLib adapter) with `cc $(pkg-config ...)`, and run it as
# a user would (example_watch_test.sh: a server, a repository, tqb send).
# Usage: installed_c_host_test.sh BUILD_DIR SOURCE_DIR TQB
set -euo pipefail
build_dir=$1
src_dir=$2
tqb=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log"
for h in capi.h glib_source.h; do
  test -f "$work/prefix/include/tqbsvc/$h" || { echo "tqbsvc/$h is not installed"; exit 1; }
done
pc=$(find "$work/prefix" -name tqbsvc.pc | head -n 1)
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
cflags=$(pkg-config --cflags tqbsvc glib-2.0)
libs=$(pkg-config --libs tqbsvc glib-2.0)
# shellcheck disable=SC2086
cc ${CFLAGS:-} -Wall -Wextra -Werror -std=c11 $cflags "$src_dir/examples/glib_watch/main.c" \
   -o "$work/glib_watch" ${LDFLAGS:-} $libs
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  bash "$src_dir/tests/adapters/example_watch_test.sh" "$work/glib_watch" "$tqb"
