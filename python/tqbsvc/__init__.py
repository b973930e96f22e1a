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

A Service lives as long as its object: close() (or leaving its with block)
closes it at once; one dropped without close() is closed when it is
collected, on its own thread (collected on another thread, it is closed by
the next call of any Service on its own thread). No message reaches a
Service once its object is gone.

Values the library cannot carry are refused with RangeError (a ValueError
and an Error of code RANGE), never cut or wrapped: a NUL character in a
text, a type name longer than 240 bytes, an integer outside the C int range
(op_type, state, timeouts).

The library is the one TQBSVC_LIBRARY names, else the one of the install
prefix this package came from, else libtqbsvc.so.0 on the loader's path
(see _native.py). The library's product settings (the local notifier's
port, saved target lists) are read below the settings root that a key file
vorkel.key names: beside the interpreter, else $TQB_KEY_FILE, else
$XDG_CONFIG_HOME/vorkel/vorkel.key, else the one installed with the library
(<prefix>/share/tqbsvc); `tqb settings root` shows which.

examples/watch.py beside this package is a complete tool.
"""

import ctypes
import decimal
import math
import threading
import weakref
from typing import Callable, Dict, List, NamedTuple, Optional, Union

from . import _native

__all__ = ["Service", "Element", "Message", "Tool", "Error", "MisuseError", "RangeError", "OP_SELECT",
           "library_version", "OK", "ERROR", "MISUSE", "NOMEM", "RANGE", "TIMEOUT", "QUIT", "DONE"]

OK, ERROR, MISUSE, NOMEM, RANGE, TIMEOUT, QUIT, DONE = range(8)
OP_SELECT = 4
_NUMBER_SIZE = _native.NUMBER_SIZE
_TYPE_NAME_SIZE = _native.TYPE_NAME_SIZE
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1

Number = Union[int, str, decimal.Decimal, None]


class Error(Exception):
    """A call of the library failed; code is its TQB_ result code."""

    def __init__(self, code: int, message: str):
        super().__init__(message)
        self.code = code


class MisuseError(Error):
    """A call from a thread that does not own the service, or on a closed one."""


class RangeError(Error, ValueError):
    """A value the library cannot carry (code RANGE), refused here or by the
    library (a number that is not one, an op_type outside 0..99)."""

    def __init__(self, message: str):
        super().__init__(RANGE, message)


_CElement = _native.CElement
_lib = _native.load()


def library_version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _lib.tqbsvc_version().decode()


def _text(value: str, what: str, encoding: str = "utf-8") -> bytes:
    """A str as the C string the library gets: one with a NUL in it would reach
    the library cut at the NUL."""
    if not isinstance(value, str):
        raise TypeError(f"{what}: a text is a str, not {type(value).__name__}")
    if "\0" in value:
        raise RangeError(f"{what}: {value!r} holds a NUL character, which the library cannot carry")
    return value.encode(encoding)


def _c_int(value: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what}: an int, not {type(value).__name__}")
    if not _INT_MIN <= value <= _INT_MAX:
        raise RangeError(f"{what}: {value} is outside {_INT_MIN}..{_INT_MAX}")
    return value


def _milliseconds(seconds: float, what: str) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or math.isnan(seconds):
        raise TypeError(f"{what}: a number of seconds, not {seconds!r}")
    ms = max(0, seconds * 1000)
    if ms > _INT_MAX:
        raise RangeError(f"{what}: {seconds} seconds is more than the {_INT_MAX // 1000} the library waits")
    return int(ms)


def _number_text(value: Number, what: str) -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, str, decimal.Decimal)):
        raise TypeError(f"{what}: a number is an int, str or Decimal, not {type(value).__name__}")
    if isinstance(value, decimal.Decimal):
        value = format(value, "f")
    text = _text(str(value), what, "ascii") if isinstance(value, str) else str(value).encode("ascii")
    if len(text) >= _NUMBER_SIZE:
        raise RangeError(f"{what}: {text.decode()!r} is longer than any number")
    return text


def _number_value(raw: bytes) -> Union[int, decimal.Decimal, None]:
    text = raw.decode("ascii")
    if text == "":
        return None
    return decimal.Decimal(text) if "." in text else int(text)


# ---- lifetime ---------------------------------------------------------------
#
# The library keeps one callback pointer per native tool and calls it for as
# long as the tool is open, which may be longer than the Service object that
# set it (a Service dropped without close(), or one collected on another
# thread, where the tool cannot be closed). So the callback is one function
# of the module, made once and never freed, and the pointer the library hands
# it is a number that names the Service in a table of weak references: a
# message for a Service that is gone finds no entry and is dropped, and never
# reaches freed memory or another Service's on_receive.

_services: Dict[int, "weakref.ref[Service]"] = {}
_next_key = 1
_orphans: List[tuple] = []  # (handle, owner thread) whose close has to wait
_table_lock = threading.Lock()


def _deliver(user, svc):
    service = _services.get(user or 0)
    service = service() if service is not None else None
    if service is not None:
        service._on_message(svc)


_DISPATCH = _native.RECEIVE_FN(_deliver)


def _tool_event(user, svc, tool, came):
    service = _services.get(user or 0)
    service = service() if service is not None else None
    if service is not None:
        service._on_tool_event(tool.contents, came == 1)


_TOOL_DISPATCH = _native.TOOL_FN(_tool_event)


def _close_native(handle: int, owner: int) -> None:
    """Closes a native tool whose Service is gone, or keeps it for later when
    this is not its thread or the thread is inside a receive callback."""
    if threading.get_ident() != owner or _lib.tqb_close(ctypes.c_void_p(handle)) != OK:
        with _table_lock:
            _orphans.append((handle, owner))


def _close_orphans() -> None:
    me = threading.get_ident()
    with _table_lock:
        mine = [o for o in _orphans if o[1] == me]
        _orphans[:] = [o for o in _orphans if o[1] != me]
    for handle, owner in mine:
        _close_native(handle, owner)


def _finalise(key: int, handle: int, owner: int) -> None:
    with _table_lock:
        _services.pop(key, None)
    _close_native(handle, owner)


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


class Tool(NamedTuple):
    """A tool bound to the repository. Texts that are not UTF-8 keep their
    bytes as surrogate escapes (os.fsdecode's way)."""

    name: str
    app_uuid: str
    host: str
    user: str
    pid: int
    since: float  # when it was bound, seconds since the epoch
    durable: bool
    is_self: bool


def _tool(raw) -> Tool:
    def text(b: bytes) -> str:
        return b.decode("utf-8", "surrogateescape")

    return Tool(
        name=text(ctypes.string_at(raw.name, raw.name_length)),
        app_uuid=text(raw.app_uuid or b""),
        host=text(raw.host or b""),
        user=text(raw.user or b""),
        pid=raw.pid,
        since=raw.since_ms / 1000.0,
        durable=raw.durable == 1,
        is_self=raw.self == 1,
    )


class Service:
    """One tool: a broadcast service with a window of its own on this thread."""

    def __init__(self, app_name: str, app_uuid: Optional[str] = None):
        global _next_key
        _close_orphans()
        name = _text(app_name, "app_name")
        uuid = _text(app_uuid, "app_uuid") if app_uuid is not None else None
        handle = ctypes.c_void_p()
        code = _lib.tqb_open(name, uuid, ctypes.byref(handle))
        if code != OK:
            raise (MisuseError if code == MISUSE else Error)(code, _lib.tqb_errmsg(None).decode())
        self._svc = handle
        self._owner = threading.get_ident()
        self._pending: Optional[BaseException] = None
        self.on_receive: Optional[Callable[[Message], None]] = None
        self._on_tool: Optional[Callable[[Tool, bool], None]] = None
        with _table_lock:
            self._key = _next_key
            _next_key += 1
            _services[self._key] = weakref.ref(self)
        # Holds no reference to self: it runs once the object is unreachable.
        self._finaliser = weakref.finalize(self, _finalise, self._key, handle.value, self._owner)
        self._check(_lib.tqb_set_receive_callback(self._svc, _DISPATCH, ctypes.c_void_p(self._key)))

    # ---- plumbing ----
    def _handle(self):
        if _orphans:
            _close_orphans()
        if self._svc is None:
            raise MisuseError(MISUSE, "the service is closed")
        if threading.get_ident() != self._owner:
            raise MisuseError(MISUSE, "the service belongs to another thread")
        return self._svc

    def _check(self, code: int) -> int:
        if code not in (OK, TIMEOUT, QUIT, DONE):
            why = _lib.tqb_errmsg(self._svc).decode()
            if code == RANGE:
                raise RangeError(why)
            raise (MisuseError if code == MISUSE else Error)(code, why)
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

    def _on_message(self, svc):
        try:
            if self.on_receive is not None:
                self.on_receive(self._read_message(svc))
        except BaseException as e:  # noqa: BLE001 - re-raised in the caller's frame
            if self._pending is None:
                self._pending = e

    def _on_tool_event(self, raw, came: bool):
        try:
            if self._on_tool is not None:
                self._on_tool(_tool(raw), came)
        except BaseException as e:  # noqa: BLE001 - re-raised in the caller's frame
            if self._pending is None:
                self._pending = e

    def tools(self) -> List[Tool]:
        """The tools bound to the repository, this one first (once bound), the
        others by name. Error when the client cannot tell (no notifier)."""
        raw = ctypes.POINTER(_native.CTool)()
        count = ctypes.c_size_t()
        self._call("tqb_tools", ctypes.byref(raw), ctypes.byref(count))
        return [_tool(raw[i]) for i in range(count.value)]

    @property
    def on_tool(self) -> Optional[Callable[[Tool, bool], None]]:
        """Called with (tool, came) when a tool comes or goes, inside dispatch()
        or wait(), never for this service itself; None for none."""
        return self._on_tool

    @on_tool.setter
    def on_tool(self, fn: Optional[Callable[[Tool, bool], None]]) -> None:
        if fn is None:
            self._call("tqb_set_tool_callback", _native.TOOL_FN(), None)
        else:
            self._call("tqb_set_tool_callback", _TOOL_DISPATCH, ctypes.c_void_p(self._key))
        self._on_tool = fn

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
                setattr(raw, field, text)
        name = _text(e.type_name or "", "type_name", "latin-1")
        if len(name) >= _TYPE_NAME_SIZE:
            raise RangeError(f"type_name: {len(name)} bytes, more than the {_TYPE_NAME_SIZE - 1} a type name has")
        raw.type_name = name
        raw.op_type = _c_int(e.op_type, "op_type")
        return raw

    # ---- the service ----
    def close(self) -> None:
        """Closes the service (its window, client and records); idempotent.
        Refused (MisuseError) inside on_receive and on another thread."""
        if self._svc is not None:
            self._check(_lib.tqb_close(self._handle()))
            self._svc = None
            self._finaliser.detach()
            with _table_lock:
                _services.pop(self._key, None)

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
        self._call("tqb_bind", _text(repository, "repository"), _number_text(cid, "container id"),
                   _number_text(cver, "container version"), _number_text(workarea, "work area"),
                   1 if activate else 0)

    @property
    def last_bind_error(self) -> str:
        """Why the last binding failed or took no notification server ("" when
        it found both)."""
        return _lib.tqb_last_bind_error(self._handle()).decode()

    def add_target(self, name: str) -> None:
        self._call("tqb_add_target", _text(name, "name"))

    def del_target(self, name: str) -> None:
        self._call("tqb_del_target", _text(name, "name"))

    def load_targets(self, name: str) -> int:
        """Adds the saved target list BROADCAST_<name>; returns how many it had."""
        count = ctypes.c_int(0)
        self._call("tqb_load_targets", _text(name, "name"), ctypes.byref(count))
        return count.value

    @property
    def state(self) -> int:
        return _lib.tqb_get_state(self._handle())

    @state.setter
    def state(self, value: int) -> None:
        self._call("tqb_set_state", _c_int(value, "state"))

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
        return self._call("tqb_flush", _milliseconds(timeout, "timeout")) == OK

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
        ms = -1 if timeout is None else _milliseconds(timeout, "timeout")
        return self._call("tqb_wait", ms) == OK
