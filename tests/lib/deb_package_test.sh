#!/usr/bin/env bash
# The Debian package as cpack -G DEB makes it from this build, installed
# with dpkg and used from there: tqb demo runs from the package, and the
# example host installed with it builds against its pkg-config file and
# runs.
#
# dpkg installs into a staging root of the test's own (dpkg --root), not
# onto this machine: the machine is shared by parallel builds and tests,
# which would see its /usr/bin/tqb and /usr/lib/pkgconfig/tqbsvc.pc instead
# of their own, and dpkg's lock would make parallel runs fail. The staging
# root's package database is a copy of this machine's, so dpkg checks the
# package's dependencies against what is installed here, as dpkg -i would;
# an empty database must refuse it. The package's postinst does nothing
# when DPKG_ROOT is set, so it runs as it is (--force-script-chrootless:
# the staging root has no shell to chroot into).
# Not root: dpkg is told so (--force-not-root), the files are then the
# user's own.
# Usage: deb_package_test.sh BUILD_DIR SOURCE_DIR
# CXXFLAGS and LDFLAGS (a sanitizer build's) reach the example's build.
set -euo pipefail
build_dir=$1
src_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cpack dpkg dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/install-deps.sh installs it)"
done

(cd "$work" && cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/pkg") >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$(find "$work/pkg" -maxdepth 1 -name 'tqbsvc_*.deb')
force=--force-script-chrootless
[ "$(id -u)" = 0 ] || force="$force,not-root"
[ -n "$deb" ] || fail "no tqbsvc_*.deb made"

# What the package says of itself.
dpkg-deb -f "$deb" Package | grep -qx tqbsvc || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in nats-server libnats libsqlite3 libpq5 libuuid1; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for path in ./usr/bin/tqb ./usr/lib/libtqbsvc.so.0 ./usr/lib/libtqbclip.so.0 ./usr/include/tqbsvc/tqbsvc.h \
            ./usr/lib/pkgconfig/tqbsvc.pc ./usr/lib/cmake/tqbsvc/tqbsvcConfig.cmake ./usr/share/man/man1/tqb.1 \
            ./usr/share/doc/tqbsvc/examples/host_tool/main.cpp ./usr/share/doc/tqbsvc/examples/glib_watch/main.c \
            ./usr/lib/sysusers.d/tqb-notifier.conf ./usr/share/systemd/user/tqb-notifier.service; do
  grep -qx "$path" "$work/contents" || fail "the package lacks $path"
done

# An empty package database has none of the dependencies: dpkg refuses.
mkdir -p "$work/bare/var/lib/dpkg/info" "$work/bare/var/lib/dpkg/updates"
touch "$work/bare/var/lib/dpkg/status" "$work/bare/var/lib/dpkg/available"
if dpkg --root="$work/bare" "$force" -i "$deb" >"$work/bare.log" 2>&1; then
  fail "dpkg installed the package with none of its dependencies"
fi
grep -q 'dependency problems' "$work/bare.log" || { cat "$work/bare.log" >&2; fail "dpkg refused for another reason"; }

# This machine's database: the dependencies are met, the package installs.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
touch "$root/var/lib/dpkg/available"
dpkg --root="$root" "$force" -i "$deb" >"$work/dpkg.log" 2>&1 \
  || { grep -v 'files list file' "$work/dpkg.log" >&2; fail "dpkg -i"; }
dpkg --root="$root" -s tqbsvc | grep -q '^Status: install ok installed' || fail "tqbsvc not installed in the staging root"

# The binaries are stripped (a RelWithDebInfo build is mostly debug data).
for f in "$root/usr/bin/tqb" "$root/usr/lib/libtqbsvc.so.0"; do
  file -L "$f" | grep -q ', stripped' || fail "$f is not stripped"
done
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/usr/share/systemd/user/tqb-notifier.service")
[ "$exec_start" = /usr/bin/tqb ] || fail "the packaged unit starts $exec_start"

# tqb demo from the package, with a home of its own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/home/.local/state"
mkdir -p "$HOME"
export LD_LIBRARY_PATH="$root/usr/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$root/usr/bin/tqb" --version | grep -q '^tqb ' || fail "tqb --version from the package"
(cd "$work" && "$root/usr/bin/tqb" demo) >"$work/demo.log" 2>&1 || { cat "$work/demo.log" >&2; fail "tqb demo from the package"; }
grep -q 'Everything arrived as expected' "$work/demo.log" || { cat "$work/demo.log" >&2; fail "tqb demo said otherwise"; }

# The example installed with the documentation, built against the package.
export PKG_CONFIG_PATH="$root/usr/lib/pkgconfig"
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 ${CXXFLAGS:-} "$root/usr/share/doc/tqbsvc/examples/host_tool/main.cpp" -o "$work/host_tool" \
    $(pkg-config --cflags --libs tqbsvc) -pthread ${LDFLAGS:-} || fail "the packaged example does not build"
cp "$(pkg-config --variable=keyfile tqbsvc)" "$work/vorkel.key"
"$root/usr/bin/tqb" repo init --repo "$work/repo.db" >/dev/null
"$work/host_tool" "$work/repo.db" >"$work/host.log" 2>&1 || { cat "$work/host.log" >&2; fail "the packaged example host"; }
grep -q 'element 101 of type 12, operation 1' "$work/host.log" || fail "the example host received nothing"
echo "$(basename "$deb"): dependencies checked by dpkg, installed, tqb demo and the example host ran from it"
