#!/usr/bin/env bash
# The installed package as a host tool's build sees it: install this build
# into a temporary prefix and check one side of it.
# Usage: installed_package_test.sh MODE BUILD_DIR SOURCE_DIR TQB
#   headers    every installed header compiles on its own against the prefix
#              alone (with -Wpedantic -Werror; the C headers as C too),
#              includes only tqbsvc/... headers, and is never shadowed by a
#              host's header of the same name
#   pkgconfig  examples/host_tool built with pkg-config only, from a prefix
#              moved after installing, and run
#   cmake      examples/host_tool built with find_package(tqbsvc) and run;
#              the version file's rule for a 0.x series
#   components find_package(tqbsvc COMPONENTS clipboard glib qt) and their
#              targets in a host's build; an unknown or missing component
#              fails with its name and reason
#   tool       the installed tqb: its settings root, version, man pages (one
#              per command) and completion (bash; zsh and fish where
#              installed), values included
#   systemd    the units name the tqb of the prefix given to cmake --install
#              and pass systemd-analyze verify, the shared unit rates below 5
#              in systemd-analyze security, and the sysusers.d file makes
#              the shared unit's user
# CXXFLAGS and LDFLAGS (a sanitizer build's) reach the host's build.
set -euo pipefail
mode=$1
build_dir=$2
src_dir=$3
tqb=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log"
pc=$(find "$work/prefix" -name tqbsvc.pc | head -n 1)
[ -n "$pc" ] || fail "no tqbsvc.pc installed"
libdir=$(dirname "$(dirname "$pc")")

# A host's own header that shares a name with one of ours; it must never be
# the one included.
mkdir -p "$work/host-include/platform" "$work/host-include/platform/afx"
for h in platform/export.h platform/types.h platform/afx/cstring.h; do
  echo '#error "the host'"'"'s own header was included instead of the library'"'"'s"' >"$work/host-include/$h"
done

run_host() {  # run_host BINARY: the example on a fresh repository
  "$tqb" repo init --repo "$work/repo.db" >/dev/null
  local out
  out=$("$1" "$work/repo.db" 2>"$work/stderr.log") || { cat "$work/stderr.log" >&2; fail "host exited with $?"; }
  printf '%s\n' "$out"
  grep -q 'received a change log from this tool, container 7 version 1' <<<"$out" || fail "no change log received"
  grep -q 'element 101 of type 12, operation 1' <<<"$out" || fail "element 101 missing"
  grep -q 'element 102 of type 12, operation 2' <<<"$out" || fail "element 102 missing"
  # A binding that fails says why.
  if "$1" "$work/no-such-dir/repo.db" >/dev/null 2>"$work/stderr.log"; then fail "bound to a missing repository"; fi
  grep -q "cannot bind to $work/no-such-dir/repo.db: the SQL connection is not connected" "$work/stderr.log" \
    || fail "no reason for the failed binding: $(cat "$work/stderr.log")"
}

case "$mode" in
headers)
  inc="$work/prefix/include"
  [ -z "$(ls "$inc" | grep -v '^tqbsvc$')" ] || fail "something besides tqbsvc/ installed in include/: $(ls "$inc")"
  # What a host cannot use stays inside the build.
  for internal in transport.h nats_parts.h nats_subjects.h record_transport.h local_notifier.h \
                  backend.h reg_hive.h reg_text.h reg_tree.h wnd_state.h module.h diag_capture.h; do
    [ -z "$(find "$inc" -name "$internal")" ] || fail "internal header $internal installed"
  done
  status=0
  while IFS= read -r h; do
    rel=${h#"$inc/"}
    # Quoted includes name installed headers by their tqbsvc/ path.
    while IFS= read -r target; do
      case "$target" in
        tqbsvc/*) [ -f "$inc/$target" ] || { echo "$rel includes $target, which is not installed"; status=1; } ;;
        *) echo "$rel includes \"$target\", not a tqbsvc/ path"; status=1 ;;
      esac
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$h")
    printf '#include "%s"\n' "$rel" >"$work/one.cpp"
    # An event-loop adapter needs its loop's headers too, and nothing more.
    # The loop's headers are system headers to the host, as CMake's
    # imported targets make them; ours are held to -Wpedantic.
    extra=""
    case "$rel" in
      tqbsvc/glib_source.h) extra=$(pkg-config --cflags glib-2.0 | sed 's/-I/-isystem /g') ;;
      tqbsvc/qt_notifier.h) extra="$(pkg-config --cflags Qt6Core | sed 's/-I/-isystem /g') -fPIC" ;;
    esac
    # The host's include directory comes first, as a host's own would.
    # shellcheck disable=SC2086
    if ! c++ -std=c++20 ${CXXFLAGS:-} -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
         -I"$work/host-include" -I"$inc" $extra "$work/one.cpp" 2>"$work/cc.log"; then
      echo "$rel does not compile on its own:"; head -n 5 "$work/cc.log"; status=1
    fi
    # The headers a C host includes compile as C as well.
    case "$rel" in
      tqbsvc/capi.h|tqbsvc/version.h|tqbsvc/glib_source.h)
        printf '#include "%s"\n' "$rel" >"$work/one.c"
        # shellcheck disable=SC2086
        if ! cc -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$work/host-include" -I"$inc" \
             $extra "$work/one.c" 2>"$work/cc.log"; then
          echo "$rel does not compile as C:"; head -n 5 "$work/cc.log"; status=1
        fi ;;
    esac
  done < <(find "$inc" -name '*.h' | sort)
  [ "$status" = 0 ] || fail "installed headers"
  # Every call a header declares for hosts is exported, and the one call the
  # library exports for its version is declared.
  # Every function an installed header declares at file scope (a line at
  # column 0 with a parameter list, not inline, constexpr or a template) is
  # defined in the library, or a host that calls it fails to link.
  nm -D -C --defined-only "$libdir/libtqbsvc.so" | sed -n 's/^[0-9a-f]* [TWi] //p' | sed 's/(.*//' | sort -u >"$work/exported.txt"
  missing=$(find "$inc/tqbsvc" -name '*.h' -print0 |
    xargs -0 awk '/^[A-Za-z_]/ && /\(/ && !/^(TQB_API|inline|constexpr|using|typedef|template|static|struct|class|enum|namespace|extern|union|#)/ {
      line = $0; sub(/\(.*/, "", line); n = split(line, w, /[ *&]+/); if (w[n] != "") print w[n] }' |
    sort -u | comm -23 - "$work/exported.txt")
  [ -z "$missing" ] || fail "declared in an installed header but not exported: $(echo $missing)"
  grep -q 'tqbsvc_version' "$inc/tqbsvc/version.h" || fail "tqbsvc_version not declared"
  nm -D --defined-only "$libdir/libtqbsvc.so" | grep -qw tqbsvc_version || fail "tqbsvc_version not exported"
  echo "installed headers: self-contained, tqbsvc/ paths only, not shadowed by a host's headers"
  ;;
pkgconfig)
  # Installed in one place, used from another: the .pc file must not name
  # the prefix it was installed to.
  mv "$work/prefix" "$work/moved"
  pcdir=$(dirname "${pc/#$work\/prefix/$work/moved}")
  export PKG_CONFIG_PATH="$pcdir"
  [ "$(pkg-config --modversion tqbsvc)" = "$(sed -n 's/^#define TQBSVC_VERSION_STRING "\(.*\)"/\1/p' "$work/moved/include/tqbsvc/version.h")" ] \
    || fail "pkg-config version differs from the version header"
  cflags=$(pkg-config --cflags tqbsvc)
  libs=$(pkg-config --libs tqbsvc)
  grep -q -- "-std=" <<<"$cflags" && fail "the .pc file forces a language level: $cflags"
  incdir=$(pkg-config --variable=includedir tqbsvc)
  [ "$(realpath -m "$incdir")" = "$(realpath "$work/moved/include")" ] || fail "includedir does not follow the moved prefix: $incdir"
  libpath=$(pkg-config --variable=libdir tqbsvc)
  [ -f "$(pkg-config --variable=keyfile tqbsvc)" ] || fail "no key file at the .pc file's keyfile"
  # shellcheck disable=SC2086
  c++ -std=c++20 ${CXXFLAGS:-} -I"$work/host-include" $cflags "$src_dir/examples/host_tool/main.cpp" \
      -o "$work/host_tool" $libs -pthread -Wl,-rpath,"$libpath" ${LDFLAGS:-}
  run_host "$work/host_tool"
  echo "example host tool: built with pkg-config only from a moved prefix, and ran"
  ;;
cmake)
  cfgdir=$(dirname "$(find "$work/prefix" -name tqbsvcConfigVersion.cmake | head -n 1)")
  # A 0.x series changes its interface with the minor version: a request
  # for this minor series is met, one for the next or the last is not.
  cat >"$work/compat.cmake" <<CMAKE
include("$cfgdir/tqbsvcConfigVersion.cmake")
string(REPLACE "." ";" have "\${PACKAGE_VERSION}")
list(GET have 0 major)
list(GET have 1 minor)
math(EXPR next "\${minor} + 1")
math(EXPR last "\${minor} - 1")
set(requests "\${major}.\${minor}" "\${major}.\${minor}.0" "\${major}.\${next}")
if(last GREATER_EQUAL 0)
  list(APPEND requests "\${major}.\${last}")
endif()
foreach(request IN LISTS requests)
  set(PACKAGE_FIND_VERSION \${request})
  string(REPLACE "." ";" parts \${request})
  list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
  list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
  unset(PACKAGE_VERSION_COMPATIBLE)
  include("$cfgdir/tqbsvcConfigVersion.cmake")
  message("\${request}=\${PACKAGE_VERSION_COMPATIBLE}")
endforeach()
CMAKE
  got=$(cmake -P "$work/compat.cmake" 2>&1 | tr '\n' ' ')
  case "$got" in
    0.*) expect='^0\.[0-9]+=TRUE 0\.[0-9]+\.0=TRUE 0\.[0-9]+=FALSE (0\.[0-9]+=FALSE )?$' ;;
    *)   expect='=TRUE' ;;  # from 1.0 on, SameMajorVersion would be the rule
  esac
  grep -Eq "$expect" <<<"$got" || fail "version file compatibility: $got"
  cmake -S "$src_dir/examples/host_tool" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/configure.log"
  cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log" >&2; fail "build"; }
  [ -f "$work/build/vorkel.key" ] || fail "the example has no vorkel.key beside it (tqbsvc_KEY_FILE)"
  run_host "$work/build/host_tool"
  echo "example host tool: built with find_package(tqbsvc) against the installed package, and ran"
  ;;
components)
  mkdir -p "$work/host"
  cat >"$work/host/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(components_host LANGUAGES C CXX)
find_package(tqbsvc 0.1 REQUIRED COMPONENTS ${REQUESTED})
foreach(target IN LISTS EXPECTED)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "no target ${target}")
  endif()
endforeach()
if(TARGET tqbsvc::clipboard)
  add_executable(clip_host clip.cpp)
  target_link_libraries(clip_host PRIVATE tqbsvc::clipboard)
endif()
if(TARGET tqbsvc::glib)
  add_executable(glib_host glib.c)
  target_link_libraries(glib_host PRIVATE tqbsvc::glib)
endif()
if(TARGET tqbsvc::qt)
  add_executable(qt_host qt.cpp)
  target_link_libraries(qt_host PRIVATE tqbsvc::qt)
endif()
CMAKE
  printf '#include "tqbsvc/clipboard.h"\nint main() { CClipboardExchange x; return 0; }\n' >"$work/host/clip.cpp"
  printf '#include "tqbsvc/glib_source.h"\nint main(void) { return tqb_glib_attach(NULL) == 0 ? 0 : 1; }\n' >"$work/host/glib.c"
  printf '#include "tqbsvc/qt_notifier.h"\nint main() { tqbsvc::qt::Detach(nullptr); return 0; }\n' >"$work/host/qt.cpp"
  configure() {  # configure BUILD_NAME REQUESTED EXPECTED [CMAKE_ARGS...]
    local name=$1 requested=$2 expected=$3
    shift 3
    cmake -S "$work/host" -B "$work/$name" -DCMAKE_PREFIX_PATH="$work/prefix" "-DREQUESTED=$requested" \
      "-DEXPECTED=$expected" "$@" >"$work/$name.log" 2>&1
  }
  wanted="clipboard" expected="tqbsvc::tqbsvc;tqbsvc::clipboard"
  if [ -n "$(find "$work/prefix" -name tqbsvcGlibTargets.cmake)" ]; then wanted="$wanted;glib" expected="$expected;tqbsvc::glib"; fi
  if [ -n "$(find "$work/prefix" -name tqbsvcQtTargets.cmake)" ]; then wanted="$wanted;qt" expected="$expected;tqbsvc::qt"; fi
  configure build "$wanted" "$expected" || { cat "$work/build.log" >&2; fail "find_package(tqbsvc COMPONENTS $wanted)"; }
  cmake --build "$work/build" >"$work/build-out.log" 2>&1 || { cat "$work/build-out.log" >&2; fail "building against the components"; }
  # The library alone needs neither loop's package.
  configure alone "clipboard" "tqbsvc::clipboard" -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON \
      -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON || { cat "$work/alone.log" >&2; fail "find_package(tqbsvc) without the loops"; }
  if [[ $wanted == *qt* ]]; then
    if configure qtless "qt" "" -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON; then fail "the qt component found without Qt6"; fi
    grep -q 'component qt: the qt component needs Qt6 Core' "$work/qtless.log" \
      || { cat "$work/qtless.log" >&2; fail "no reason for the qt component without Qt6"; }
  fi
  # What is not there fails, naming the component and why.
  if configure unknown "clipboard;nosuch" ""; then fail "an unknown component was found"; fi
  grep -q 'unknown component "nosuch"' "$work/unknown.log" || { cat "$work/unknown.log" >&2; fail "no reason for the unknown component"; }
  rm -f "$(find "$work/prefix" -name tqbsvcQtTargets.cmake)"
  if configure noqt "qt" ""; then fail "a missing qt component was found"; fi
  grep -q 'component qt: the qt adapter is not installed' "$work/noqt.log" || { cat "$work/noqt.log" >&2; fail "no reason for the missing qt component"; }
  # An optional component that is missing leaves the package found.
  sed -i 's/REQUIRED COMPONENTS/REQUIRED OPTIONAL_COMPONENTS/' "$work/host/CMakeLists.txt"
  configure optional "qt" "tqbsvc::tqbsvc" || { cat "$work/optional.log" >&2; fail "a missing optional component failed"; }
  echo "CMake components: $wanted found with their targets; unknown and missing ones named with a reason"
  ;;
tool)
  bin="$work/prefix/bin"
  version=$(sed -n 's/^#define TQBSVC_VERSION_STRING "\(.*\)"/\1/p' "$work/prefix/include/tqbsvc/version.h")
  [ "$("$bin/tqb" --version)" = "tqb $version" ] || fail "tqb --version: $("$bin/tqb" --version)"
  # The installed tqb finds the settings root in the key file installed with
  # the library, from its own place: nothing is put into bin/ for it.
  [ ! -e "$bin/vorkel.key" ] || fail "vorkel.key is installed into bin/"
  root=$(env -u TQB_KEY_FILE XDG_CONFIG_HOME="$work/config" "$bin/tqb" settings root 2>"$work/root.err") ||
    fail "the installed tqb finds no settings root: $(cat "$work/root.err")"
  [ "$root" = 'SOFTWARE\VORKEL\TOOLS' ] || fail "settings root $root"
  grep -q "prefix/share/tqbsvc/vorkel.key (installed with the library)" "$work/root.err" ||
    fail "settings root read from: $(cat "$work/root.err")"
  man=$(find "$work/prefix" -path '*/man1/tqb.1')
  [ -n "$man" ] || fail "no man page installed"
  grep -q '^\.TH TQB "1"' "$man" || fail "man page without its title line"
  for section in SYNOPSIS ENVIRONMENT FILES settings notifier; do
    grep -q "$section" "$man" || fail "man page lacks $section"
  done
  completion="$work/prefix/share/bash-completion/completions/tqb"
  [ -f "$completion" ] || fail "no bash completion installed"
  # Completion as bash-completion runs it: after "tqb se" and "tqb settings ".
  got=$(PATH="$bin:$PATH" bash -c '
    source "$1"
    complete_words() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); _tqb; echo "${COMPREPLY[*]}"; }
    complete_words tqb se
    complete_words tqb settings ""
    complete_words tqb send --re' _ "$completion")
  [ "$got" = "$(printf 'send settings\nroot get set list delete import export\n--repo')" ] || fail "completion gave: $got"
  # Values: an option's choices, nothing for a number, file names for a path.
  mkdir -p "$work/cwd" && touch "$work/cwd/team.db"
  got=$(cd "$work/cwd" && PATH="$bin:$PATH" bash -c '
    source "$1"
    complete_words() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); _tqb; echo "${COMPREPLY[*]}"; }
    complete_words tqb watch --format ""
    complete_words tqb settings set --type d
    complete_words tqb send --timeout ""
    complete_words tqb send --repo te' _ "$completion")
  [ "$got" = "$(printf 'json text\ndword\n\nteam.db')" ] || fail "value completion gave: $got"
  # zsh and fish, where installed, get the same candidates.
  if command -v zsh >/dev/null; then
    zcomp="$work/prefix/share/zsh/site-functions/_tqb"
    [ -f "$zcomp" ] || fail "no zsh completion installed"
    # _describe and _files print what they are given (no terminal here).
    got=$(PATH="$bin:$PATH" zsh -f -c '
      fpath=("$1" $fpath)
      _describe() { local -a arr; arr=("${(@P)4}"); print -l -- "${arr[@]%%:*}"; }
      _files() { print -- FILES; }
      autoload -Uz _tqb
      complete_words() { words=("$@"); CURRENT=${#words}; _tqb; }
      complete_words tqb se
      complete_words tqb watch --format ""
      complete_words tqb send --repo ""' _ "$(dirname "$zcomp")")
    [ "$got" = "$(printf 'send\nsettings\njson\ntext\nFILES')" ] || fail "zsh completion gave: $got"
  fi
  if command -v fish >/dev/null; then
    fcomp="$work/prefix/share/fish/vendor_completions.d/tqb.fish"
    [ -f "$fcomp" ] || fail "no fish completion installed"
    got=$(PATH="$bin:$PATH" HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.data" fish -N -c '
      source $argv[1]
      complete -C "tqb se" | string replace -r "\t.*" ""
      complete -C "tqb watch --format "' "$fcomp")
    [ "$got" = "$(printf 'send\nsettings\njson\ntext')" ] || fail "fish completion gave: $got"
  fi
  # A man page per command, with the options the main page leaves out.
  mandir=$(dirname "$man")
  for page in tqb-send.1:--to tqb-watch.1:--count tqb-clip-copy.1:--delayed tqb-settings-set.1:--type; do
    file=$mandir/${page%%:*}
    [ -f "$file" ] || fail "no man page ${page%%:*}"
    option=${page#*:}
    grep -q -- "${option//-/\\\\-}" "$file" || fail "${page%%:*} lacks $option"
  done
  grep -q 'tqb-send' "$man" || fail "tqb.1 does not point at the commands' pages"
  echo "installed tqb: settings root, --version, man page and completion in place"
  ;;
systemd)
  # Installed a second time to another prefix from the same build: each
  # install writes the path of its own prefix.
  cmake --install "$build_dir" --prefix "$work/other" >"$work/install2.log"
  user_unit="$work/prefix/share/systemd/user/tqb-notifier.service"
  shared_unit="$work/prefix/share/tqbsvc/systemd/tqb-notifier-shared.service"
  for unit in "$user_unit" "$shared_unit"; do
    [ -f "$unit" ] || fail "no $unit"
    exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
    [ "$exec_start" = "$work/prefix/bin/tqb" ] || fail "$(basename "$unit") starts $exec_start, not $work/prefix/bin/tqb"
  done
  other=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$work/other/share/systemd/user/tqb-notifier.service")
  [ "$other" = "$work/other/bin/tqb" ] || fail "the second prefix's unit starts $other"
  if command -v systemd-analyze >/dev/null; then
    # Offline: no running systemd is needed. The shared unit's environment
    # file and certificates belong to the machine it runs on.
    for unit in "$user_unit" "$shared_unit"; do
      systemd-analyze verify --man=no "$unit" >"$work/verify.log" 2>&1 \
        || { cat "$work/verify.log" >&2; fail "systemd-analyze verify $(basename "$unit")"; }
    done
    level=$(systemd-analyze security --offline=yes "$shared_unit" 2>&1 |
            sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$level" ] || fail "systemd-analyze security gave no level"
    awk -v l="$level" 'BEGIN { exit !(l < 5) }' || fail "the shared unit's exposure level is $level (5 or more)"
    echo "shared unit: exposure level $level"
  else
    echo "systemd-analyze not found: units not verified"
  fi
  sysusers="$work/prefix/lib/sysusers.d/tqb-notifier.conf"
  [ -f "$sysusers" ] || fail "no sysusers.d file"
  unit_user=$(sed -n 's/^User=//p' "$shared_unit")
  if command -v systemd-sysusers >/dev/null; then
    # Into a root of its own: the user appears in its passwd, with the
    # unit's state directory as home and no login.
    mkdir -p "$work/root/etc"
    systemd-sysusers --root="$work/root" "$sysusers" >"$work/sysusers.log" 2>&1 \
      || { cat "$work/sysusers.log" >&2; fail "systemd-sysusers"; }
    entry=$(grep "^$unit_user:" "$work/root/etc/passwd") || fail "systemd-sysusers made no $unit_user user"
    [ "$(cut -d: -f6,7 <<<"$entry")" = "/var/lib/tqb-notifier:/usr/sbin/nologin" ] || fail "user entry $entry"
    grep -q "^$unit_user:" "$work/root/etc/group" || fail "no $unit_user group"
  else
    grep -q "^u $unit_user " "$sysusers" || fail "the sysusers.d file makes no $unit_user"
  fi
  echo "systemd units: install-time path of tqb, verified; sysusers.d makes $unit_user"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
