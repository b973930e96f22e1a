#!/usr/bin/env bash
# The README's C and C++ snippets, built as a reader builds them: each is a
# fenced block marked ```c or ```cpp, a whole translation unit, whose
# #include line of a tqbsvc/ header carries the command that builds it
# ("// c++ ... host.cpp ..." or "/* cc ... host.c ... */"). The test installs
# this build into a temporary prefix, runs each such command (host.c/host.cpp
# replaced by the extracted file) with that prefix's pkg-config files and
# links the result, warnings as errors. A snippet a reader could mistake for
# code to build (an indented block with an #include of a tqbsvc/ header) but
# that is not marked fails, so that none escapes the check.
# The snippets are not run: each waits in its message loop for broadcasts.
# Usage: readme_snippets_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$1
src_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log"
pc=$(find "$work/prefix" -name tqbsvc.pc | head -n 1)
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir tqbsvc)

mkdir -p "$work/snippets"
python3 - "$src_dir/README.md" "$work/snippets" <<'PY' || fail "README snippets"
import re, sys
text = open(sys.argv[1], encoding="utf-8").read().split("\n")
out = sys.argv[2]
n = 0
bad = []
i = 0
block = []
def flush_indented(start):  # start: the block's first line, counted from 1
    body = "\n".join(block)
    if re.search(r'#\s*include\s*"tqbsvc/', body):
        bad.append(start)
while i < len(text):
    line = text[i]
    m = re.match(r"^```(\w*)\s*$", line)
    if m:
        lang = m.group(1)
        j = i + 1
        while j < len(text) and not text[j].startswith("```"):
            j += 1
        if lang in ("c", "cpp"):
            n += 1
            ext = "c" if lang == "c" else "cpp"
            with open(f"{out}/{n:02d}_line{i + 1}.{ext}", "w", encoding="utf-8") as f:
                f.write("\n".join(text[i + 1:j]) + "\n")
        i = j + 1
        continue
    if line.startswith("    ") and (i == 0 or text[i - 1].strip() == "" or block):
        block.append(line)
    elif block:
        flush_indented(i - len(block) + 1)
        block = []
    i += 1
if block:
    flush_indented(len(text) - len(block) + 1)
for line in bad:
    print(f"README.md:{line}: an indented block includes a tqbsvc/ header: "
          "mark it as a ```c or ```cpp block so that it is built", file=sys.stderr)
if n == 0:
    print("README.md has no ```c or ```cpp snippet", file=sys.stderr)
sys.exit(1 if bad or n == 0 else 0)
PY

status=0
for snippet in "$work"/snippets/*; do
  name=$(basename "$snippet")
  # The build command the snippet itself gives, after its tqbsvc/ include.
  cmd=$(sed -n -E 's@^#include "tqbsvc/[^"]*"[[:space:]]*(//|/\*)[[:space:]]*((c\+\+|cc) .*)$@\2@p' "$snippet" | head -n 1)
  cmd=${cmd%"${cmd##*[![:space:]]}"}
  cmd=${cmd%"*/"}
  if [ -z "$cmd" ]; then
    echo "$name: no build command after its tqbsvc/ #include"; status=1; continue
  fi
  case "$name" in
    *.cpp) grep -q ' host\.cpp' <<<"$cmd" || { echo "$name: its command builds no host.cpp: $cmd"; status=1; continue; }
           cmd=${cmd/ host.cpp/ $snippet}; flags=${CXXFLAGS:-} ;;
    *.c)   grep -q ' host\.c' <<<"$cmd" || { echo "$name: its command builds no host.c: $cmd"; status=1; continue; }
           cmd=${cmd/ host.c/ $snippet}; flags=${CFLAGS:-} ;;
  esac
  # shellcheck disable=SC2086
  if ! (cd "$work" && eval "$cmd" -Wall -Wextra -Werror $flags -o "$work/${name%.*}" \
        -Wl,-rpath,"$libdir" ${LDFLAGS:-}) >"$work/cc.log" 2>&1; then
    echo "$name (README.md ${name#*_line}) does not build with: $cmd"; head -n 20 "$work/cc.log"; status=1
    continue
  fi
  [ -x "$work/${name%.*}" ] || { echo "$name: no program built"; status=1; }
  echo "built $name: $cmd"
done
[ "$status" = 0 ] || fail "README snippets"
echo "every C and C++ snippet of README.md built and linked with its own command"
