"""A nats-server of the tests' own on a free loopback port, and a repository
naming it, made by `tqb repo init` (TQB_EXE names tqb)."""

import os
import shutil
import signal
import socket
import subprocess
import time

import pytest


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _nats_server() -> str:
    for candidate in (os.environ.get("TQB_NATS_SERVER"), "/usr/bin/nats-server", "/usr/sbin/nats-server",
                      shutil.which("nats-server")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    pytest.fail("no nats-server found (set TQB_NATS_SERVER)")


@pytest.fixture
def tqb() -> str:
    return os.environ["TQB_EXE"]


@pytest.fixture
def server(tmp_path):
    for _ in range(5):
        port = _free_port()
        proc = subprocess.Popen([_nats_server(), "-a", "127.0.0.1", "-p", str(port)],
                                stdout=subprocess.DEVNULL, stderr=open(tmp_path / "nats.log", "w"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.02)
        if proc.poll() is None:
            break
    else:
        pytest.fail("nats-server did not start")
    yield port
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@pytest.fixture
def repo(tmp_path, server, tqb) -> str:
    path = str(tmp_path / "r.db")
    subprocess.run([tqb, "repo", "init", "--repo", path, "--notifier", f"(HOST=127.0.0.1)(PORT={server})"],
                   check=True, capture_output=True)
    return path
