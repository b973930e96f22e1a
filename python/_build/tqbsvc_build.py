"""The package's build backend: setuptools, run on a copy of the source.

setuptools writes build/ and tqbsvc.egg-info into the directory it builds
from, so `pip install <prefix>/share/tqbsvc/python` would fail for anyone who
cannot write there (a prefix installed by root, used from a user's venv), and
would leave litter in a source tree. Each hook therefore builds from a
temporary copy of this directory and hands its result to the directory the
front end named; nothing is written beside this file. Editable installs are
the exception: they have to point at this very directory, so they run here.
"""

import contextlib
import os
import shutil
import tempfile

from setuptools import build_meta as _setuptools

_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_LEFT_OUT = shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__", "*.pyc", ".pytest_cache")


@contextlib.contextmanager
def _in_a_copy():
    with tempfile.TemporaryDirectory(prefix="tqbsvc-build-") as tmp:
        copy = os.path.join(tmp, "src")
        shutil.copytree(_SOURCE, copy, ignore=_LEFT_OUT)
        before = os.getcwd()
        os.chdir(copy)
        try:
            yield
        finally:
            os.chdir(before)


def _copied(hook):
    def run(*args, **kwargs):
        # The front end's directories are made absolute before the change of
        # directory takes relative ones elsewhere.
        args = [os.path.abspath(a) if isinstance(a, str) and i == 0 else a for i, a in enumerate(args)]
        for key in ("metadata_directory",):
            if kwargs.get(key):
                kwargs[key] = os.path.abspath(kwargs[key])
        with _in_a_copy():
            return hook(*args, **kwargs)

    run.__name__ = hook.__name__
    return run


get_requires_for_build_wheel = _setuptools.get_requires_for_build_wheel
get_requires_for_build_sdist = _setuptools.get_requires_for_build_sdist
prepare_metadata_for_build_wheel = _copied(_setuptools.prepare_metadata_for_build_wheel)
build_wheel = _copied(_setuptools.build_wheel)
build_sdist = _copied(_setuptools.build_sdist)

if hasattr(_setuptools, "build_editable"):
    get_requires_for_build_editable = _setuptools.get_requires_for_build_editable
    prepare_metadata_for_build_editable = _setuptools.prepare_metadata_for_build_editable
    build_editable = _setuptools.build_editable
