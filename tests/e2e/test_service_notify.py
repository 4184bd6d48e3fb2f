"""Notices to a service manager that set NOTIFY_SOCKET: ready once the tunnels that can listen do,
stopping when a signal ends the process; a check sends nothing."""
import signal
import socket

import pytest

from support import TIMEOUT, Backend, clean_env, free_port, run, tunnel_config, write_config


@pytest.fixture
def manager(tmp_path):
    """A datagram socket standing for the service manager: (socket, environment naming it)."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = str(tmp_path / "notify")
    sock.bind(path)
    sock.settimeout(TIMEOUT)
    yield sock, {**clean_env(tmp_path), "NOTIFY_SOCKET": path}
    sock.close()


@pytest.mark.smoke
def test_ready_once_listening_then_stopping(daemon, tmp_path, manager):
    sock, env = manager
    backend = Backend()
    port = free_port()
    path = write_config(tmp_path, {"tunnels": [tunnel_config(port, backend.port), tunnel_config(70000, backend.port)]})
    d = daemon(["--foreground", "--mono", "--config", path], env=env)
    assert sock.recv(4096) == b"READY=1\nSTATUS=1 of 2 tunnels listening"
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as c:
        c.sendall(b"up")
        assert c.recv(2) == b"up"
    status, _, err = d.stop(signal.SIGTERM)
    assert sock.recv(4096) == b"STOPPING=1"
    assert status == 0 and err.decode().count("WARNING: Failed to start tunnel") == 1


def test_ready_without_tunnels(daemon, tmp_path, manager):
    sock, env = manager
    d = daemon(["--foreground", "--mono", "--config", write_config(tmp_path, {"tunnels": []})], env=env)
    assert sock.recv(4096) == b"READY=1\nSTATUS=0 of 0 tunnels listening"
    d.stop(signal.SIGINT)
    assert sock.recv(4096) == b"STOPPING=1"


def test_a_check_sends_nothing(tmp_path, manager):
    sock, env = manager
    r = run(["--check", "--mono", "--config", write_config(tmp_path, {"tunnels": [tunnel_config(backend_port=1)]})],
            env=env)
    assert r.returncode == 0
    sock.setblocking(False)
    with pytest.raises(BlockingIOError):
        sock.recv(4096)
