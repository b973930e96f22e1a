#!/usr/bin/env bash
# The Python package as a user installs it, with nothing downloaded: from the
# source tree and from an installed prefix into fresh venvs (pip
# --no-index --no-build-isolation; the venvs see the system's setuptools and
# pytest), a wheel with `python3 -m build` where Debian's python3-build is
# there, and the pytest suite run against the module installed from the
# prefix, which finds that prefix's library and key file by itself.
# Usage: installed_venv_test.sh BUILD_DIR PYTHON_SOURCE_DIR PYTHON TQB
set -euo pipefail
build_dir=$1
src=$2
python=$3
tqb=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# An instrumented library needs its sanitizer's runtime preloaded into the
# interpreter that loads it (and only there).
preload=${TQB_TEST_PRELOAD:-}
with_library() { LD_PRELOAD="$preload" "$@"; }
# Only what the install gives may lead the module to its library.
unset TQBSVC_LIBRARY LD_LIBRARY_PATH PYTHONPATH TQB_KEY_FILE
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
export XDG_CONFIG_HOME="$work/config" PIP_CACHE_DIR="$work/pip-cache"

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log"
package="$work/prefix/share/tqbsvc/python"
[ -f "$package/pyproject.toml" ] && [ -f "$package/tqbsvc/_prefix.py" ] ||
  fail "cmake --install put no package (or no _prefix.py) under share/tqbsvc/python"
lib=$(find "$work/prefix" -name 'libtqbsvc.so.0' | head -n 1)

install_into() {  # install_into VENV WHAT: a fresh venv with WHAT pip-installed
  "$python" -m venv --system-site-packages "$1"
  "$1/bin/pip" install --no-index --no-build-isolation "$2" >"$1.log" 2>&1 ||
    { cat "$1.log" >&2; fail "pip install $2"; }
}

# Which module and library a venv's interpreter takes, run away from any tree.
where() { (cd "$work" && with_library "$1/bin/python" -c 'import tqbsvc, importlib.metadata as m
print(tqbsvc.__file__); print(tqbsvc._lib.path); print(m.version("tqbsvc"), tqbsvc.library_version())'); }

# From the source tree: it builds without writing a file into the tree.
before=$(cd "$src" && find . -newer "$work/install.log" -print | sort)
install_into "$work/venv-tree" "$src"
after=$(cd "$src" && find . -newer "$work/install.log" -print | sort)
[ "$before" = "$after" ] || fail "pip install wrote into the source tree: $(comm -13 <(echo "$before") <(echo "$after"))"
# Without a prefix behind it, the module takes TQBSVC_LIBRARY.
TQBSVC_LIBRARY="$lib" where "$work/venv-tree" >"$work/tree.out" || fail "the module from the tree does not import"
grep -q "^$work/venv-tree/.*/site-packages/tqbsvc/__init__.py$" "$work/tree.out" ||
  fail "the tree's module is not the venv's: $(cat "$work/tree.out")"

# From the installed prefix: the module finds the prefix's library itself.
install_into "$work/venv" "$package"
where "$work/venv" >"$work/prefix.out" || fail "the module from the prefix does not find its library"
{ read -r module; read -r loaded; read -r versions; } <"$work/prefix.out"
case "$module" in "$work/venv/"*/site-packages/tqbsvc/__init__.py) ;; *) fail "module $module" ;; esac
[ "$(readlink -f "$loaded")" = "$(readlink -f "$lib")" ] || fail "loaded $loaded, not the prefix's $lib"
set -- $versions
[ "$1" = "$2" ] || fail "the package's version $1 is not the library's $2"

# A prefix moved as a whole: imported from it directly, the relative path holds.
mv "$work/prefix" "$work/moved"
moved=$(cd "$work" && PYTHONPATH="$work/moved/share/tqbsvc/python" with_library "$python" -c 'import tqbsvc; print(tqbsvc._lib.path)')
[ "$(readlink -f "$moved")" = "$(readlink -f "$work/moved/${lib#"$work/prefix/"}")" ] ||
  fail "from the moved prefix the module loaded $moved"
mv "$work/moved" "$work/prefix"

# A wheel, where python3-build is installed.
if "$python" -c 'import build' 2>/dev/null; then
  (cd "$work" && "$python" -m build --no-isolation --wheel --outdir "$work/dist" "$package" >"$work/build.log" 2>&1) ||
    { cat "$work/build.log" >&2; fail "python3 -m build"; }
  wheel=$(ls "$work"/dist/tqbsvc-*-py3-none-any.whl) || fail "no pure-Python wheel built"
  install_into "$work/venv-wheel" "$wheel"
  where "$work/venv-wheel" >/dev/null || fail "the module from the wheel does not find its library"
  echo "wheel: $(basename "$wheel")"
else
  echo "python3-build is not installed: no wheel built"
fi

# The suite, against the module installed from the prefix (the installed copy
# of the tests, run from elsewhere, so no tree can stand in for it). Its
# temporary files stay in the work directory, which goes at the end (pytest
# would otherwise keep its last runs below the temporary directory).
(cd "$work" && TQB_EXE="$tqb" TQBSVC_INSTALLED=1 with_library "$work/venv/bin/python" -m pytest -q -p no:cacheprovider \
  --basetemp="$work/pytest-tmp" "$package/tests") || fail "the pytest suite against the installed module"
echo "python package: installed from the tree and from the prefix; the suite passed against the installed module"
