"""The tqbsvc broadcast service from Python, over the C interface of
libtqbsvc.so (tqbsvc/capi.h) through ctypes.

    import tqbsvc

    def show(message):
        for e in message.elements:
            print(e.element_id, e.type_id, e.op_type)

    with tqbsvc.Service("browser") as svc:
        svc.on_receive = show
        svc.bind("/srv/repo.db")
        svc.flush()                     # the server has the subscriptions
        while True:
            svc.wait()                  # or select() on svc, then svc.dispatch()

A Service belongs to the thread that made it: call it from there only (other
threads get a MisuseError). Messages are handled, and on_receive called, only
inside dispatch(), wait() and the broadcast calls of that thread.

Numbers (ids, versions) are given as int, str or decimal.Decimal and come
back as int, or Decimal for a fraction; None is the repository's NULL.

The library is the one TQBSVC_LIBRARY names, else libtqbsvc.so.0 on the
loader's path. The library's product settings (the local notifier's port,
saved target lists) are read below the settings root that the file
vorkel.key beside the running executable names: for a Python tool that is
the interpreter (/usr/bin/python3), so without a key file there the
defaults hold (the local notifier on 53927, no saved lists).

examples/watch.py beside this package is a complete tool.
"""

import ctypes
import ctypes.util
import decimal
import os
import threading
from typing import Callable, List, NamedTuple, Optional, Union

__all__ = ["Service", "Element", "Message", "Error", "MisuseError", "OP_SELECT", "library_version",
           "OK", "ERROR", "MISUSE", "NOMEM", "RANGE", "TIMEOUT", "QUIT", "DONE"]

OK, ERROR, MISUSE, NOMEM, RANGE, TIMEOUT, QUIT, DONE = range(8)
OP_SELECT = 4
_NUMBER_SIZE = 48
_TYPE_NAME_SIZE = 241

Number = Union[int, str, decimal.Decimal, None]


class Error(Exception):
    """A call of the library failed; code is its TQB_ result code."""

    def __init__(self, code: int, message: str):
        super().__init__(message)
        self.code = code


class MisuseError(Error):
    """A call from a thread that does not own the service, or on a closed one."""


class _CElement(ctypes.Structure):
    _fields_ = [
        ("element_id", ctypes.c_char * _NUMBER_SIZE),
        ("second_id", ctypes.c_char * _NUMBER_SIZE),
        ("aux_number", ctypes.c_char * _NUMBER_SIZE),
        ("type_id", ctypes.c_char * _NUMBER_SIZE),
        ("type_name", ctypes.c_char * _TYPE_NAME_SIZE),
        ("extra_number1", ctypes.c_char * _NUMBER_SIZE),
        ("extra_number2", ctypes.c_char * _NUMBER_SIZE),
        ("op_type", ctypes.c_int),
    ]


_RECEIVE_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)


def _load():
    path = os.environ.get("TQBSVC_LIBRARY") or ctypes.util.find_library("tqbsvc") or "libtqbsvc.so.0"
    lib = ctypes.CDLL(path)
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
        "tqb_add_log_entry": (ctypes.c_int, [svc, ctypes.POINTER(_CElement)]),
        "tqb_add_select_entry": (ctypes.c_int, [svc, ctypes.POINTER(_CElement)]),
        "tqb_clear_log": (ctypes.c_int, [svc]),
        "tqb_clear_select_list": (ctypes.c_int, [svc]),
        "tqb_broadcast_log": (ctypes.c_int, [svc, ctypes.c_int]),
        "tqb_broadcast_select_list": (ctypes.c_int, [svc, ctypes.c_int]),
        "tqb_flush": (ctypes.c_int, [svc, ctypes.c_int]),
        "tqb_set_receive_callback": (ctypes.c_int, [svc, _RECEIVE_FN, ctypes.c_void_p]),
        "tqb_fd": (ctypes.c_int, [svc]),
        "tqb_dispatch": (ctypes.c_int, [svc]),
        "tqb_wait": (ctypes.c_int, [svc, ctypes.c_int]),
        "tqb_src_is_me": (ctypes.c_int, [svc]),
        "tqb_received_container": (ctypes.c_int, [svc, ctypes.c_char_p, ctypes.c_char_p]),
        "tqb_received_workarea": (ctypes.c_int, [svc, ctypes.c_char_p]),
        "tqb_first_element": (ctypes.c_void_p, [svc]),
        "tqb_next_element": (ctypes.c_int, [svc, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(_CElement)]),
    }
    for name, (restype, argtypes) in sigs.items():
        f = getattr(lib, name)
        f.restype = restype
        f.argtypes = argtypes
    return lib


_lib = _load()


def library_version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _lib.tqbsvc_version().decode()


def _number_text(value: Number, what: str) -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, str, decimal.Decimal)):
        raise TypeError(f"{what}: a number is an int, str or Decimal, not {type(value).__name__}")
    if isinstance(value, decimal.Decimal):
        value = format(value, "f")
    return str(value).encode("ascii")


def _number_value(raw: bytes) -> Union[int, decimal.Decimal, None]:
    text = raw.decode("ascii")
    if text == "":
        return None
    return decimal.Decimal(text) if "." in text else int(text)


class Element(NamedTuple):
    """One element of a list or a received message; numbers are None for NULL."""

    element_id: Number
    type_id: Number
    op_type: int = 1
    second_id: Number = None
    aux_number: Number = None
    type_name: str = ""
    extra_number1: Number = None
    extra_number2: Number = None


class Message(NamedTuple):
    """A received message: who sent it, its container and work area, its elements."""

    src_is_me: bool
    container_id: Union[int, decimal.Decimal, None]
    container_version: Union[int, decimal.Decimal, None]
    workarea_id: Union[int, decimal.Decimal, None]
    elements: List[Element]


class Service:
    """One tool: a broadcast service with a window of its own on this thread."""

    def __init__(self, app_name: str, app_uuid: Optional[str] = None):
        handle = ctypes.c_void_p()
        code = _lib.tqb_open(app_name.encode(), app_uuid.encode() if app_uuid else None, ctypes.byref(handle))
        if code != OK:
            raise (MisuseError if code == MISUSE else Error)(code, _lib.tqb_errmsg(None).decode())
        self._svc = handle
        self._owner = threading.get_ident()
        self._pending: Optional[BaseException] = None
        self.on_receive: Optional[Callable[[Message], None]] = None
        # Kept alive as long as the service: the library calls it.
        self._callback = _RECEIVE_FN(self._on_message)
        self._check(_lib.tqb_set_receive_callback(self._svc, self._callback, None))

    # ---- plumbing ----
    def _handle(self):
        if self._svc is None:
            raise MisuseError(MISUSE, "the service is closed")
        if threading.get_ident() != self._owner:
            raise MisuseError(MISUSE, "the service belongs to another thread")
        return self._svc

    def _check(self, code: int) -> int:
        if code not in (OK, TIMEOUT, QUIT, DONE):
            raise (MisuseError if code == MISUSE else Error)(code, _lib.tqb_errmsg(self._svc).decode())
        return code

    def _call(self, name: str, *args) -> int:
        code = self._check(getattr(_lib, name)(self._handle(), *args))
        self._raise_pending()
        return code

    def _raise_pending(self):
        # An exception of on_receive cannot cross the C library; it is kept
        # and raised here, when the call that ran the callback returns.
        if self._pending is not None:
            e, self._pending = self._pending, None
            raise e

    def _on_message(self, _user, svc):
        try:
            if self.on_receive is not None:
                self.on_receive(self._read_message(svc))
        except BaseException as e:  # noqa: BLE001 - re-raised in the caller's frame
            if self._pending is None:
                self._pending = e

    def _read_message(self, svc) -> Message:
        cid = ctypes.create_string_buffer(_NUMBER_SIZE)
        cver = ctypes.create_string_buffer(_NUMBER_SIZE)
        wid = ctypes.create_string_buffer(_NUMBER_SIZE)
        _lib.tqb_received_container(svc, cid, cver)
        _lib.tqb_received_workarea(svc, wid)
        elements = []
        pos = ctypes.c_void_p(_lib.tqb_first_element(svc))
        raw = _CElement()
        while _lib.tqb_next_element(svc, ctypes.byref(pos), ctypes.byref(raw)) == OK:
            elements.append(
                Element(
                    element_id=_number_value(raw.element_id),
                    type_id=_number_value(raw.type_id),
                    op_type=raw.op_type,
                    second_id=_number_value(raw.second_id),
                    aux_number=_number_value(raw.aux_number),
                    type_name=raw.type_name.decode("latin-1"),
                    extra_number1=_number_value(raw.extra_number1),
                    extra_number2=_number_value(raw.extra_number2),
                )
            )
        return Message(
            src_is_me=_lib.tqb_src_is_me(svc) == 1,
            container_id=_number_value(cid.value),
            container_version=_number_value(cver.value),
            workarea_id=_number_value(wid.value),
            elements=elements,
        )

    @staticmethod
    def _element(e: Element) -> _CElement:
        raw = _CElement()
        for field in ("element_id", "second_id", "aux_number", "type_id", "extra_number1", "extra_number2"):
            text = _number_text(getattr(e, field), field)
            if text is not None:
                if len(text) >= _NUMBER_SIZE:
                    raise Error(RANGE, f"{field}: {text.decode()!r} is longer than any number")
                setattr(raw, field, text)
        name = (e.type_name or "").encode("latin-1")
        setattr(raw, "type_name", name[: _TYPE_NAME_SIZE - 1])
        raw.op_type = int(e.op_type)
        return raw

    # ---- the service ----
    def close(self) -> None:
        """Closes the service (its window, client and records); idempotent."""
        if self._svc is not None:
            self._check(_lib.tqb_close(self._handle()))
            self._svc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def app_uuid(self) -> str:
        return _lib.tqb_app_uuid(self._handle()).decode()

    def bind(self, repository: str, container: Optional[tuple] = None, workarea: Number = None,
             activate: bool = True) -> None:
        """Binds to a repository (a SQLite path, sqlite:PATH or postgresql://...);
        container is (id, version) of the change log. Raises Error with the reason."""
        cid, cver = container if container is not None else (None, None)
        self._call("tqb_bind", repository.encode(), _number_text(cid, "container id"),
                   _number_text(cver, "container version"), _number_text(workarea, "work area"),
                   1 if activate else 0)

    @property
    def last_bind_error(self) -> str:
        """Why the last binding failed or took no notification server ("" when
        it found both)."""
        return _lib.tqb_last_bind_error(self._handle()).decode()

    def add_target(self, name: str) -> None:
        self._call("tqb_add_target", name.encode())

    def del_target(self, name: str) -> None:
        self._call("tqb_del_target", name.encode())

    def load_targets(self, name: str) -> int:
        """Adds the saved target list BROADCAST_<name>; returns how many it had."""
        count = ctypes.c_int(0)
        self._call("tqb_load_targets", name.encode(), ctypes.byref(count))
        return count.value

    @property
    def state(self) -> int:
        return _lib.tqb_get_state(self._handle())

    @state.setter
    def state(self, value: int) -> None:
        self._call("tqb_set_state", int(value))

    @property
    def connected(self) -> bool:
        return _lib.tqb_is_connected(self._handle()) == 1

    def set_log_container(self, container_id: Number, version: Number) -> None:
        self._call("tqb_set_log_container", _number_text(container_id, "id"), _number_text(version, "version"))

    def set_log_workarea(self, workarea_id: Number) -> None:
        self._call("tqb_set_log_workarea", _number_text(workarea_id, "id"))

    def add_log_entry(self, element: Element) -> None:
        self._call("tqb_add_log_entry", ctypes.byref(self._element(element)))

    def add_select_entry(self, element: Element) -> None:
        """Adds to the selection list; the element's op_type must be OP_SELECT."""
        self._call("tqb_add_select_entry", ctypes.byref(self._element(element)))

    def clear_log(self) -> None:
        self._call("tqb_clear_log")

    def clear_select_list(self) -> None:
        self._call("tqb_clear_select_list")

    def broadcast_log(self, to_all: bool = True) -> None:
        """To every tool (this one first: on_receive runs inside) or to the targets."""
        self._call("tqb_broadcast_log", 1 if to_all else 0)

    def broadcast_select_list(self, to_all: bool = True) -> None:
        self._call("tqb_broadcast_select_list", 1 if to_all else 0)

    def flush(self, timeout: float = 5.0) -> bool:
        """Waits until the server has the subscriptions and every message sent;
        False when it did not within timeout seconds."""
        return self._call("tqb_flush", int(timeout * 1000)) == OK

    # ---- receiving ----
    def fileno(self) -> int:
        """The descriptor to watch (select, selectors, asyncio's add_reader)."""
        return _lib.tqb_fd(self._handle())

    def dispatch(self) -> None:
        """Handles every waiting message (on_receive runs inside)."""
        self._call("tqb_dispatch")

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits at most timeout seconds (None: for ever) for messages and handles
        them; False when nothing came."""
        ms = -1 if timeout is None else max(0, int(timeout * 1000))
        return self._call("tqb_wait", ms) == OK
