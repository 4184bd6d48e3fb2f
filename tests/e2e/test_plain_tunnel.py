"""Plain TCP tunnels run in the foreground: relaying, closing, dialing, start-up failures, signals."""
import hashlib
import os
import signal
import socket
import threading
import time

import pytest

import support
from support import Backend, connection, echo, free_port, tunnel_config, wait_for_port, wait_until


def recv_all(sock, timeout=20):
    sock.settimeout(timeout)
    chunks = []
    while data := sock.recv(65536):
        chunks.append(data)
    return b"".join(chunks)


@pytest.fixture
def start(daemon, tmp_path):
    """Starts pellaquin --foreground --mono on the given tunnels and waits for their ports."""
    def go(tunnels, extra=(), wait=True):
        return support.start(daemon, tmp_path, {"tunnels": tunnels}, extra=extra, wait=wait)
    return go


def recv_exactly(sock, size, timeout=30):
    sock.settimeout(timeout)
    chunks, got = [], 0
    while got < size:
        data = sock.recv(min(65536, size - got))
        if not data:
            break
        chunks.append(data)
        got += len(data)
    return b"".join(chunks)


@pytest.mark.smoke
def test_relays_both_ways_byte_exact(start):
    backend = Backend(echo)
    port = free_port()
    d = start([tunnel_config(port, backend.port)])
    payload = os.urandom(8 << 20)
    with socket.create_connection(("127.0.0.1", port)) as c:
        received = []
        reader = threading.Thread(target=lambda: received.append(recv_exactly(c, len(payload))))
        reader.start()
        c.sendall(payload)
        reader.join(60)
    assert hashlib.sha256(received[0]).hexdigest() == hashlib.sha256(payload).hexdigest()
    status, out, err = d.stop()
    assert status == 0 and err.decode() == "SUCCESS: Start successfully.\n"


def test_echo_round_trips_complete(start):
    backend = Backend(echo)
    port = free_port()
    start([tunnel_config(port, backend.port)])
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.settimeout(10)
        for size in (1, 1000, 100000):
            data = os.urandom(size)
            c.sendall(data)
            got = b""
            while len(got) < size:
                got += c.recv(65536)
            assert hashlib.sha256(got).digest() == hashlib.sha256(data).digest()


def test_backend_closing_closes_client(start):
    backend = Backend(lambda conn: conn.sendall(b"bye"))
    port = free_port()
    start([tunnel_config(port, backend.port)])
    with socket.create_connection(("127.0.0.1", port)) as c:
        assert recv_all(c) == b"bye"


def test_client_half_close_closes_backend(start):
    closed = threading.Event()

    def slow_talker(conn):
        conn.settimeout(10)
        if conn.recv(10) != b"x":
            return  # the start-up probe's connection
        assert conn.recv(10) == b""  # the tunnel closed us after the client's shutdown
        closed.set()

    backend = Backend(slow_talker)
    port = free_port()
    start([tunnel_config(port, backend.port)])
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(b"x")
        time.sleep(0.2)
        c.shutdown(socket.SHUT_WR)
        assert recv_all(c) == b""
    assert closed.wait(10)


def test_dial_failure_closes_client_without_data(start):
    dead = free_port()
    port = free_port()
    d = start([tunnel_config(port, dead)])
    with socket.create_connection(("127.0.0.1", port)) as c:
        assert recv_all(c) == b""
    _, _, err = d.stop()
    assert (f"WARNING: Failed to dial to backend server: <127.0.0.1:{port} -> 127.0.0.1:{dead}>.\n"
            f"         Error: dial tcp 127.0.0.1:{dead}: connect: connection refused.\n") in err.decode()


def full_backlog_backend():
    """A listener that never accepts, its queue filled, so further connects hang."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(0)
    fillers = []
    for _ in range(4):
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(sock.getsockname())
        fillers.append(f)
    time.sleep(0.2)
    return sock, fillers


@pytest.mark.parametrize("timeout,expect_after", [(1, (0.8, 8)), (-1, (0, 0.8))])
def test_dial_timeouts(start, timeout, expect_after):
    sock, _fillers = full_backlog_backend()
    backend_port = sock.getsockname()[1]
    port = free_port()
    d = start([tunnel_config(port, backend_port, timeout=timeout)])
    with socket.create_connection(("127.0.0.1", port)) as c:
        began = time.monotonic()
        assert recv_all(c) == b""
        took = time.monotonic() - began
    _, _, err = d.stop()
    assert f"Error: dial tcp 127.0.0.1:{backend_port}: i/o timeout.\n" in err.decode()
    low, high = expect_after
    assert low <= took <= high  # generous bounds: only the order of magnitude matters


def test_zero_timeout_waits(start):
    sock, _fillers = full_backlog_backend()
    port = free_port()
    d = start([tunnel_config(port, sock.getsockname()[1], timeout=0)])
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.settimeout(2.5)
        with pytest.raises(socket.timeout):
            c.recv(1)
    _, _, err = d.stop()
    assert "Failed to dial" not in err.decode()


def test_every_tunnel_failing_ends_with_status_4(start):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    taken = busy.getsockname()[1]
    d = start([tunnel_config(taken, 1), tunnel_config(70000, 1), tunnel_config(1, 1, address="[::1]")],
              wait=False)
    status, out, err = d.wait()
    lines = err.decode().splitlines()
    assert status == 4
    assert lines[0] == "SUCCESS: Start successfully."
    assert lines[-1] == "ABORTED: No tunnels were activated."
    warnings = [line for line in lines if line.startswith("WARNING: Failed to start tunnel: ")]
    assert len(warnings) == 3
    assert f"WARNING: Failed to start tunnel: <127.0.0.1:{taken} -> 127.0.0.1:1>." in lines
    assert "         Error: listen tcp 127.0.0.1:70000: invalid port." in lines
    assert f"WARNING: Failed to start tunnel: <[::1]:1 -> 127.0.0.1:1>." in lines
    assert out.decode().endswith("\n\n")


def test_one_listening_tunnel_keeps_running(start):
    backend = Backend(echo)
    port = free_port()
    d = start([tunnel_config(70000, backend.port), tunnel_config(port, backend.port)], wait=False)
    wait_for_port(port)
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(b"ping")
        assert c.recv(4) == b"ping"
    status, _, err = d.stop()
    assert status == 0
    assert err.decode().count("WARNING: Failed to start tunnel") == 1


def test_ipv6_and_wildcard_listeners(start):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    backend = Backend(echo)
    v6, wild = free_port(), free_port()
    start([tunnel_config(v6, backend.port, address="::1"), tunnel_config(wild, backend.port, address="")],
          wait=False)
    for addr, port in (("::1", v6), ("127.0.0.1", wild), ("::1", wild)):
        with wait_until(lambda: connection(addr, port, timeout=None), f"a listener on {addr} port {port}",
                        timeout=10) as c:
            c.sendall(b"six")
            assert c.recv(3) == b"six"


def test_no_tunnels_waits_for_a_signal(start):
    d = start([], extra=["--show-pid"])
    time.sleep(0.5)
    assert d.proc.poll() is None
    status, out, err = d.stop(signal.SIGINT)
    assert status == 0
    assert out.decode() == f"\nPellaQuin (version 1.1, build 6137)\n\n\nPellaQuin PID: {d.proc.pid}\n\n"
    assert err.decode() == "SUCCESS: Start successfully.\n"


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT])
def test_signals_end_with_status_0_while_relaying(start, sig):
    backend = Backend(echo)
    port = free_port()
    d = start([tunnel_config(port, backend.port)])
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.sendall(b"a")
        assert c.recv(1) == b"a"
        status, out, _ = d.stop(sig)
    assert status == 0 and out.decode().endswith("\n\n\n")
