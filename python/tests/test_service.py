"""The Python module over libtqbsvc: broadcasts from `tqb send` in another
process, a round trip of every kind of field, and the errors it raises."""

import decimal
import subprocess
import threading
import time

import pytest

import tqbsvc
from tqbsvc import Element


def receive_while(svc, proc, want=1, linger=0.5):
    """Handles svc's messages while proc runs and linger seconds after it
    left (or until want messages came); returns them and proc's exit status."""
    got = []
    svc.on_receive = got.append
    deadline = time.monotonic() + 15
    ended = None
    while time.monotonic() < deadline and len(got) < want:
        svc.wait(0.05)
        if ended is None and proc.poll() is not None:
            ended = time.monotonic()
        if ended is not None and time.monotonic() - ended > linger:
            break
    return got, proc.wait(10)


@pytest.mark.parametrize(
    "args, expected",
    [
        (["5:7", "6:7:2"], [(5, 7, 1), (6, 7, 2)]),  # to every tool
        (["9:3:0", "--to", "py_tool"], [(9, 3, 0)]),  # to this tool
        (["--select", "11:3", "--to", "py_tool"], [(11, 3, tqbsvc.OP_SELECT)]),
        (["12:3", "--to", "viewer"], []),  # to another tool: nothing
    ],
)
def test_receives_what_tqb_send_broadcasts(repo, tqb, tmp_path, args, expected):
    with tqbsvc.Service("py_tool") as svc:
        svc.bind(repo)
        assert svc.connected
        assert svc.flush(10)
        send = subprocess.Popen([tqb, "send", "--repo", repo, "--name", "modeler", "--container", "8,2", *args],
                                stderr=open(tmp_path / "send.err", "w"))
        got, status = receive_while(svc, send, want=1 if expected else 2)
        assert status == 0, (tmp_path / "send.err").read_text()
        if not expected:
            assert got == []
            return
        assert len(got) == 1
        m = got[0]
        assert not m.src_is_me
        assert (m.container_id, m.container_version, m.workarea_id) == (8, 2, None)
        assert [(e.element_id, e.type_id, e.op_type) for e in m.elements] == expected


def test_every_field_comes_back_as_it_went(repo):
    big = 10**38 - 1
    with tqbsvc.Service("py_tool") as svc:
        got = []
        svc.on_receive = got.append
        svc.bind(repo, container=(7, 1), workarea="3")
        full = Element(element_id=big, type_id=4294967295, op_type=99, second_id=-(10**37 - 1),
                       aux_number=decimal.Decimal("0.5"), type_name="Tabelle \u00e4" + "x" * 200,
                       extra_number1=0, extra_number2=None)
        sparse = Element(element_id="1", type_id=None, op_type=0)
        svc.add_log_entry(full)
        svc.add_log_entry(sparse)
        svc.broadcast_log()  # to every tool: this one first, inside the call
        assert len(got) == 1
        m = got[0]
        assert m.src_is_me
        assert (m.container_id, m.container_version, m.workarea_id) == (7, 1, 3)
        assert m.elements == [full, Element(element_id=1, type_id=None, op_type=0)]


def test_errors_say_why(repo, tmp_path):
    with tqbsvc.Service("py_tool") as svc:
        with pytest.raises(tqbsvc.Error, match="cannot open the repository"):
            svc.bind(str(tmp_path / "missing.db"))
        svc.bind(repo)
        assert svc.last_bind_error == ""
        with pytest.raises(tqbsvc.RangeError, match="op_type 4") as e:
            svc.add_select_entry(Element(1, 2, op_type=1))
        assert e.value.code == tqbsvc.RANGE
        with pytest.raises(tqbsvc.Error, match="element_id"):
            svc.add_log_entry(Element("12x", 2))
        with pytest.raises(TypeError):
            svc.add_log_entry(Element(1.5, 2))  # a float is never an id

        # Another thread may not use it.
        caught = []
        t = threading.Thread(target=lambda: caught.append(_raises(lambda: svc.add_target("x"))))
        t.start()
        t.join()
        assert isinstance(caught[0], tqbsvc.MisuseError)

        # An exception of on_receive reaches the call that ran it.
        def boom(_message):
            raise RuntimeError("from the callback")

        svc.on_receive = boom
        svc.add_log_entry(Element(1, 2))
        with pytest.raises(RuntimeError, match="from the callback"):
            svc.broadcast_log()
    with pytest.raises(tqbsvc.MisuseError):
        svc.add_target("x")  # closed


def _raises(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001
        return e
    return None


def test_the_example_prints_a_broadcast(repo, tqb, tmp_path):
    import os
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    example = os.path.join(here, "..", "examples", "watch.py")
    watch = subprocess.Popen([sys.executable, example, repo, "1"], stdout=subprocess.PIPE, text=True,
                             stderr=open(tmp_path / "watch.err", "w"))
    try:
        assert watch.stdout.readline() == "ready\n", (tmp_path / "watch.err").read_text()
        subprocess.run([tqb, "send", "--repo", repo, "--name", "modeler", "--container", "8,2", "101:12"],
                       check=True, capture_output=True)
        out, _ = watch.communicate(timeout=15)
    finally:
        watch.kill()
    assert watch.returncode == 0, (tmp_path / "watch.err").read_text()
    assert out == "message from another tool, container 8 version 2\n  element 101 of type 12, operation 1\n"


def test_a_password_in_the_repository_is_never_shown():
    with tqbsvc.Service("py_tool") as svc:
        with pytest.raises(tqbsvc.Error) as e:
            svc.bind("postgresql://alice:Pw-s3cret-1@127.0.0.1:1/repo")
        assert "postgresql://alice:***@127.0.0.1:1/repo" in str(e.value)
        assert "s3cret" not in str(e.value)


def test_the_settings_are_read_without_a_key_file_beside_the_interpreter(tmp_path):
    """A saved target list is a setting: the interpreter has no vorkel.key beside
    it, so the library takes the user's one, or (installed) its prefix's own."""
    import os
    import sys

    hive = tmp_path / "machine.reg"
    hive.write_text('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VORKEL\\TOOLS\\ARB5_72]\n'
                    '"BROADCAST_team"="modeler,viewer,browser"\n\n')
    env = dict(os.environ, TQB_MACHINE_HIVE=str(hive), TQB_USER_HIVE=str(tmp_path / "user.reg"),
               XDG_CONFIG_HOME=str(tmp_path / "config"))
    env.pop("TQB_KEY_FILE", None)
    if not os.environ.get("TQBSVC_INSTALLED"):
        # The library of the build tree has no prefix, and so no key file of its own.
        (tmp_path / "config" / "vorkel").mkdir(parents=True)
        (tmp_path / "config" / "vorkel" / "vorkel.key").write_text("SOFTWARE\\VORKEL\\TOOLS\n")
    child = subprocess.run([sys.executable, "-c", "import tqbsvc; print(tqbsvc.Service('x').load_targets('team'))"],
                           env=env, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "3\n"


def test_the_module_under_test_is_the_one_meant():
    """The suite runs against the source tree's module, or (installed) against
    the copy pip put into the venv, never the one beside these tests."""
    import os

    module = os.path.realpath(tqbsvc.__file__)
    tree = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    if os.environ.get("TQBSVC_INSTALLED"):
        assert os.sep + "site-packages" + os.sep in module, module
    else:
        assert module == os.path.join(tree, "tqbsvc", "__init__.py")


def test_tools_of_the_repository_come_and_go(repo, tqb, tmp_path):
    with tqbsvc.Service("py_tool") as svc:
        svc.bind(repo)
        assert svc.flush(10)
        events = []
        svc.on_tool = lambda tool, came: events.append((tool.name, came, tool.pid))
        watch = subprocess.Popen([tqb, "watch", "--repo", repo, "--name", "päk\x01"], stdout=subprocess.PIPE,
                                 stderr=open(tmp_path / "watch.err", "w"))
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and ("päk\x01", True, watch.pid) not in events:
                svc.wait(0.05)
            assert ("päk\x01", True, watch.pid) in events, (tmp_path / "watch.err").read_text()
            listed = svc.tools()
            assert [(t.name, t.is_self) for t in listed] == [("py_tool", True), ("päk\x01", False)]
            assert listed[1].pid == watch.pid and not listed[1].durable and listed[1].since > 0
            assert len(listed[0].app_uuid) == 36 and listed[0].host
        finally:
            watch.terminate()
            watch.wait(10)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and ("päk\x01", False, watch.pid) not in events:
            svc.wait(0.05)
        assert ("päk\x01", False, watch.pid) in events
        svc.on_tool = None
        assert [t.name for t in svc.tools()] == ["py_tool"]
