"""A Service dropped without close(): no message may reach freed memory or
another Service's on_receive. Each case runs in an interpreter of its own, so
that a crash shows as its exit status."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import tqbsvc
from tqbsvc import Element

_CHILD = textwrap.dedent(
    r"""
    import gc, json, subprocess, sys, threading, time
    import tqbsvc
    from tqbsvc import Element

    repo, tqb, how = sys.argv[1:4]
    dropped_got = []

    def dropped_service():
        s = tqbsvc.Service("dropped")
        s.bind(repo)
        assert s.flush(10)
        s.on_receive = lambda m, s=s: dropped_got.append(m)  # a cycle through the service
        return s

    s = dropped_service()
    if how == "other-thread":
        holder = [s]
        del s
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()
    else:
        del s
    gc.collect()

    # Another tool, whose callback a freed one used to be mistaken for.
    live = tqbsvc.Service("live")
    got = []
    live.on_receive = got.append
    live.bind(repo)
    assert live.flush(10)

    def send(*args):
        subprocess.run([tqb, "send", "--repo", repo, "--name", "sender", *args], check=True,
                       capture_output=True)

    # First to the dropped tool only, then to the live one: once the live one
    # has its message, the first one has long reached this process.
    send("--to", "dropped", "1:7")
    send("--to", "live", "2:7")
    deadline = time.monotonic() + 15
    while not got and time.monotonic() < deadline:
        live.wait(0.05)
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        live.wait(0.05)
    live.add_log_entry(Element(3, 7))
    live.broadcast_log()
    live.close()
    print(json.dumps({"live": [[e.element_id for e in m.elements] for m in got],
                      "dropped": len(dropped_got), "orphans": len(getattr(tqbsvc, "_orphans", []))}))
    """
)


@pytest.mark.parametrize("how", ["collected", "other-thread"])
def test_a_dropped_service_gets_nothing_and_crashes_nothing(repo, tqb, tmp_path, how):
    script = tmp_path / "child.py"
    script.write_text(_CHILD)
    run = subprocess.run([sys.executable, str(script), repo, tqb, how], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ))
    assert run.returncode == 0, f"exit {run.returncode}: {run.stderr}"
    result = json.loads(run.stdout.strip().splitlines()[-1])
    assert result == {"live": [[2], [3]], "dropped": 0, "orphans": 0}


def test_a_closed_service_refuses_every_call_and_closes_once(repo):
    with tqbsvc.Service("py_tool") as svc:
        svc.bind(repo)
    for call in (lambda: svc.add_target("x"), lambda: svc.broadcast_log(), lambda: svc.wait(0),
                 lambda: svc.app_uuid):
        with pytest.raises(tqbsvc.MisuseError, match="closed"):
            call()
    svc.close()  # again: nothing to do


def test_close_inside_on_receive_is_refused_and_the_service_goes_on(repo):
    with tqbsvc.Service("py_tool") as svc:
        svc.bind(repo)
        seen = []

        def close_here(message):
            seen.append(message)
            svc.close()

        svc.on_receive = close_here
        svc.add_log_entry(Element(1, 7))
        with pytest.raises(tqbsvc.MisuseError, match="inside a receive callback"):
            svc.broadcast_log()
        assert len(seen) == 1
        svc.on_receive = seen.append
        svc.add_log_entry(Element(2, 7))
        svc.broadcast_log()
        assert [m.elements[0].element_id for m in seen] == [1, 2]


@pytest.mark.parametrize(
    "what, call",
    [
        ("app_name", lambda svc: tqbsvc.Service("py\0tool")),
        ("app_uuid", lambda svc: tqbsvc.Service("py_tool", "6f1c2a4e-0b9d-4c3e-8a7f-1d2e3f405162\0x")),
        ("repository", lambda svc: svc.bind("r.db\0ignored")),
        ("name", lambda svc: svc.add_target("viewer\0x")),
        ("name", lambda svc: svc.load_targets("list\0x")),
        ("type_name", lambda svc: svc.add_log_entry(Element(1, 2, type_name="Tab\0elle"))),
        ("type_name", lambda svc: svc.add_log_entry(Element(1, 2, type_name="T" * 241))),
        ("element_id", lambda svc: svc.add_log_entry(Element("12\0" "34", 2))),
        ("element_id", lambda svc: svc.add_log_entry(Element(10**60, 2))),
        ("op_type", lambda svc: svc.add_log_entry(Element(1, 2, op_type=2**32 + 1))),
        ("state", lambda svc: setattr(svc, "state", 2**32)),
        ("timeout", lambda svc: svc.flush(10**7)),
        ("timeout", lambda svc: svc.wait(10**7)),
    ],
)
def test_what_cannot_be_carried_is_refused_not_cut(repo, what, call):
    with tqbsvc.Service("py_tool") as svc:
        svc.bind(repo)
        with pytest.raises(tqbsvc.RangeError, match=what) as e:
            call(svc)
        assert isinstance(e.value, ValueError) and e.value.code == tqbsvc.RANGE
        # Nothing of it reached the lists: a broadcast carries only what follows.
        got = []
        svc.on_receive = got.append
        svc.add_log_entry(Element(5, 2, type_name="T" * 240))
        svc.broadcast_log()
        assert [(e.element_id, e.op_type) for e in got[0].elements] == [(5, 1)]
        assert svc.state == 0
