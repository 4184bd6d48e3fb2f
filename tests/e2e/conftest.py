"""The fixtures of the end-to-end tests; the helpers they are built on are in support.py."""
import os
import shutil

import pytest

from pki import make_pki
from support import BIN, TIMEOUT, Daemon, Peer, Procs, Running, reachable_by_others


def pytest_configure(config):
    config.addinivalue_line("markers", "smoke: a quick tour of the main paths, run against an installed package")


@pytest.fixture
def binary():
    assert os.access(BIN, os.X_OK), f"pellaquin binary not found at {BIN}; set PELLAQUIN_BIN"
    return BIN


@pytest.fixture
def daemon():
    started = []

    def start(args, **kw):
        d = Daemon(args, **kw)
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()


@pytest.fixture
def running():
    started = []

    def start(folder, cfg, **kw):
        r = Running(folder, cfg, **kw)
        started.append(r)
        return r

    yield start
    for r in started:
        if r.proc.poll() is None:
            r.proc.kill()
            r.proc.wait(timeout=TIMEOUT)


@pytest.fixture
def peers():
    """Starts peers (support.Peer) for a test and kills those still running at its end."""
    started = []
    yield lambda *a: started.append(Peer(*a)) or started[-1]
    for peer in started:
        if peer.proc.poll() is None:
            peer.proc.kill()
            peer.proc.communicate()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """The certificates of make_pki, made once for each test file; a file that needs more certificates
    extends them in a fixture of the same name."""
    return make_pki(str(tmp_path_factory.mktemp("pki")))


@pytest.fixture
def procs(tmp_path):
    """Collects what a test starts; kills all of it at the end, whatever happened."""
    state = Procs(tmp_path)
    yield state
    state.end()


@pytest.fixture
def handoff_dir(procs):
    """A TMPDIR like /tmp: everyone may create files, only owners remove them."""
    return procs.open_dir(0o1777)


@pytest.fixture
def nobody_bin(procs):
    """The binary where nobody may execute it: a 0755 copy when its build directory is closed."""
    if reachable_by_others(BIN):
        return BIN
    copy = os.path.join(procs.open_dir(0o755), "pellaquin")
    shutil.copy2(BIN, copy)
    os.chmod(copy, 0o755)
    return copy
