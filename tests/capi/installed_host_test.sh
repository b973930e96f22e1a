#!/usr/bin/env bash
# The event-loop examples as a host builds them against the installed
# package, run as a user would (example_watch_test.sh: a server, a
# repository, tqb send):
#   c-pkgconfig  examples/glib_watch (C: the C interface and the GLib adapter)
#                compiled with cc and pkg-config only
#   qt-cmake     examples/qt_watch (the Qt adapter) built with its own
#                CMakeLists and find_package(tqbsvc)
# Usage: installed_host_test.sh MODE BUILD_DIR SOURCE_DIR TQB
set -euo pipefail
mode=$1
build_dir=$2
src_dir=$3
tqb=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log"
pc=$(find "$work/prefix" -name tqbsvc.pc | head -n 1)
libdir=$(dirname "$(dirname "$pc")")

case "$mode" in
c-pkgconfig)
  test -f "$work/prefix/include/tqbsvc/capi.h" || { echo "tqbsvc/capi.h is not installed"; exit 1; }
  test -f "$work/prefix/include/tqbsvc/glib_source.h" || { echo "tqbsvc/glib_source.h is not installed"; exit 1; }
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH=$(dirname "$pc")
  cflags=$(pkg-config --cflags tqbsvc glib-2.0)
  libs=$(pkg-config --libs tqbsvc glib-2.0)
  # shellcheck disable=SC2086
  cc ${CFLAGS:-} -Wall -Wextra -Werror -std=c11 $cflags "$src_dir/examples/glib_watch/main.c" \
     -o "$work/watch" ${LDFLAGS:-} $libs
  ;;
qt-cmake)
  test -f "$work/prefix/include/tqbsvc/qt_notifier.h" || { echo "tqbsvc/qt_notifier.h is not installed"; exit 1; }
  cmake -S "$src_dir/examples/qt_watch" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
        >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
  cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
  cp "$work/build/qt_watch" "$work/watch"
  ;;
*)
  echo "unknown mode $mode"; exit 2 ;;
esac

LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  bash "$src_dir/tests/adapters/example_watch_test.sh" "$work/watch" "$tqb"
