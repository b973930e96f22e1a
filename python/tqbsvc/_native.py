"""The shared library under the module: where it is found and the C calls'
signatures (tqbsvc/capi.h).

The library is looked for, first found wins: the file TQBSVC_LIBRARY names;
the library of the install prefix this package came from (_prefix.py, which
`cmake --install` writes beside this file: a path relative to the installed
package, so a prefix moved as a whole still works, and the prefix's absolute
path, for a copy that pip installed elsewhere, a venv say); then
libtqbsvc.so.0 on the loader's path. A package without _prefix.py (run or
installed from the source tree) goes straight to the loader's path.
"""

import ctypes
import os

NUMBER_SIZE = 48
TYPE_NAME_SIZE = 241


class CElement(ctypes.Structure):
    _fields_ = [
        ("element_id", ctypes.c_char * NUMBER_SIZE),
        ("second_id", ctypes.c_char * NUMBER_SIZE),
        ("aux_number", ctypes.c_char * NUMBER_SIZE),
        ("type_id", ctypes.c_char * NUMBER_SIZE),
        ("type_name", ctypes.c_char * TYPE_NAME_SIZE),
        ("extra_number1", ctypes.c_char * NUMBER_SIZE),
        ("extra_number2", ctypes.c_char * NUMBER_SIZE),
        ("op_type", ctypes.c_int),
    ]


RECEIVE_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)


class CTool(ctypes.Structure):
    """tqb_tool: a tool bound to the repository."""

    _fields_ = [
        ("name", ctypes.POINTER(ctypes.c_char)),
        ("name_length", ctypes.c_size_t),
        ("app_uuid", ctypes.c_char_p),
        ("host", ctypes.c_char_p),
        ("user", ctypes.c_char_p),
        ("pid", ctypes.c_longlong),
        ("since_ms", ctypes.c_longlong),
        ("durable", ctypes.c_int),
        ("self", ctypes.c_int),
    ]


TOOL_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(CTool), ctypes.c_int)

_SONAME = "libtqbsvc.so.0"


def candidates():
    """The library files to try, in order (the last is a bare name for the loader)."""
    named = os.environ.get("TQBSVC_LIBRARY")
    if named:
        return [named]
    found = []
    try:
        from . import _prefix  # written by cmake --install
    except ImportError:
        _prefix = None
    if _prefix is not None:
        here = os.path.dirname(os.path.abspath(__file__))
        found.append(os.path.normpath(os.path.join(here, _prefix.LIBRARY_FROM_PACKAGE)))
        found.append(_prefix.LIBRARY)
    found.append(_SONAME)
    return found


def load():
    tried = []
    lib = None
    for path in candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(f"{path} (no such file)")
            continue
        try:
            lib = ctypes.CDLL(path)
            break
        except OSError as e:
            tried.append(f"{path} ({e})")
    if lib is None:
        raise ImportError("tqbsvc: cannot load the shared library libtqbsvc; tried " + "; ".join(tried) +
                          ". Set TQBSVC_LIBRARY to its path, or install the library")
    svc = ctypes.c_void_p
    text = ctypes.c_char_p
    sigs = {
        "tqbsvc_version": (text, []),
        "tqb_open": (ctypes.c_int, [text, text, ctypes.POINTER(svc)]),
        "tqb_close": (ctypes.c_int, [svc]),
        "tqb_errmsg": (text, [svc]),
        "tqb_app_uuid": (text, [svc]),
        "tqb_bind": (ctypes.c_int, [svc, text, text, text, text, ctypes.c_int]),
        "tqb_last_bind_error": (text, [svc]),
        "tqb_add_target": (ctypes.c_int, [svc, text]),
        "tqb_del_target": (ctypes.c_int, [svc, text]),
        "tqb_load_targets": (ctypes.c_int, [svc, text, ctypes.POINTER(ctypes.c_int)]),
        "tqb_set_state": (ctypes.c_int, [svc, ctypes.c_int]),
        "tqb_get_state": (ctypes.c_int, [svc]),
        "tqb_is_connected": (ctypes.c_int, [svc]),
        "tqb_set_log_container": (ctypes.c_int, [svc, text, text]),
        "tqb_set_log_workarea": (ctypes.c_int, [svc, text]),
        "tqb_add_log_entry": (ctypes.c_int, [svc, ctypes.POINTER(CElement)]),
        "tqb_add_select_entry": (ctypes.c_int, [svc, ctypes.POINTER(CElement)]),
        "tqb_clear_log": (ctypes.c_int, [svc]),
        "tqb_clear_select_list": (ctypes.c_int, [svc]),
        "tqb_broadcast_log": (ctypes.c_int, [svc, ctypes.c_int]),
        "tqb_broadcast_select_list": (ctypes.c_int, [svc, ctypes.c_int]),
        "tqb_flush": (ctypes.c_int, [svc, ctypes.c_int]),
        "tqb_set_receive_callback": (ctypes.c_int, [svc, RECEIVE_FN, ctypes.c_void_p]),
        "tqb_tools": (ctypes.c_int, [svc, ctypes.POINTER(ctypes.POINTER(CTool)), ctypes.POINTER(ctypes.c_size_t)]),
        "tqb_set_tool_callback": (ctypes.c_int, [svc, TOOL_FN, ctypes.c_void_p]),
        "tqb_fd": (ctypes.c_int, [svc]),
        "tqb_dispatch": (ctypes.c_int, [svc]),
        "tqb_wait": (ctypes.c_int, [svc, ctypes.c_int]),
        "tqb_src_is_me": (ctypes.c_int, [svc]),
        "tqb_received_container": (ctypes.c_int, [svc, ctypes.c_char_p, ctypes.c_char_p]),
        "tqb_received_workarea": (ctypes.c_int, [svc, ctypes.c_char_p]),
        "tqb_first_element": (ctypes.c_void_p, [svc]),
        "tqb_next_element": (ctypes.c_int, [svc, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(CElement)]),
    }
    for name, (restype, argtypes) in sigs.items():
        f = getattr(lib, name)
        f.restype = restype
        f.argtypes = argtypes
    lib.path = path
    return lib
