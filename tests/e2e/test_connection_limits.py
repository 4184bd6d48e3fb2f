"""The listening side's time-outs and connection limit: a silent TLS client cut at the handshake
deadline with its backend connection, idle connections closed, connections over the limit refused
without dialing, and the keys' checks and display."""
import json
import os
import socket
import ssl
import threading
import time

import pytest

from conftest import TIMEOUT, Backend, clean_env, free_port, run, wait_for_port, write_config
from pki import make_pki


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(str(tmp_path_factory.mktemp("pki")))


class CountingBackend(Backend):
    """An echo backend that counts the connections it accepted and those that ended."""

    def __init__(self):
        self.accepted = 0
        self.ended = threading.Semaphore(0)
        super().__init__(handler=self._echo)

    def _echo(self, conn):
        self.accepted += 1
        try:
            while data := conn.recv(65536):
                conn.sendall(data)
        finally:
            self.ended.release()


def start_tunnel(daemon, folder, backend_port, listen):
    port = free_port()
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port, **listen},
                        "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5}}]}
    path = write_config(folder, cfg, name=f"limits-{port}.json")
    d = daemon(["--foreground", "--mono", "--config", path], env=clean_env(folder))
    wait_for_port(port)
    return d, port


def closed_within(sock, seconds):
    """True when the peer closes (or resets) the connection within the time, without sending."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def echo_once(sock, data=b"ping"):
    sock.sendall(data)
    return sock.recv(65536) == data


def test_silent_tls_client_is_cut_at_the_handshake_deadline_with_its_backend(daemon, pki, tmp_path):
    backend = CountingBackend()
    listen = {"certs": [{"cert": "server.pem", "key": "server.key"}], "handshake-timeout": 1}
    d, port = start_tunnel(daemon, pki, backend.port, listen)
    silent = socket.create_connection(("127.0.0.1", port))
    started = time.monotonic()
    assert closed_within(silent, 8)
    assert 1 <= time.monotonic() - started < 6  # at the deadline, give or take the once-a-second sweep
    assert backend.ended.acquire(timeout=2)  # the backend connection was dialed, then closed with it
    # A client that shakes hands in time is relayed as ever.
    ctx = ssl.create_default_context(cafile=os.path.join(pki, "ca.pem"))
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost") as tls:
        time.sleep(1.5)  # past the handshake deadline: it no longer applies
        assert echo_once(tls)
    _, _, err = d.stop()
    assert err.decode() == "SUCCESS: Start successfully.\n"


def test_dial_after_handshake_spares_the_backend_clients_that_prove_nothing(daemon, pki, tmp_path):
    backend = CountingBackend()
    listen = {"certs": [{"cert": "server.pem", "key": "server.key"}], "client-auth": "required", "ca": ["ca.pem"],
              "handshake-timeout": 1, "dial-after-handshake": True}
    _, port = start_tunnel(daemon, pki, backend.port, listen)
    silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(5)]
    for cert in (None, "other"):  # no certificate, and one the CA did not sign
        ctx = ssl.create_default_context(cafile=os.path.join(pki, "ca.pem"))
        if cert:
            ctx.load_cert_chain(os.path.join(pki, f"{cert}.pem"), os.path.join(pki, f"{cert}.key"))
        with pytest.raises((ssl.SSLError, ConnectionResetError)):
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost") as tls:
                tls.sendall(b"ping")
                assert tls.recv(4), "the connection must not be relayed"
    assert all(closed_within(s, 5) for s in silent)
    assert backend.accepted == 0  # nor the start-up probe, which sent nothing either

    ctx = ssl.create_default_context(cafile=os.path.join(pki, "ca.pem"))
    ctx.load_cert_chain(os.path.join(pki, "client.pem"), os.path.join(pki, "client.key"))
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost") as tls:
        assert echo_once(tls)
    assert backend.accepted == 1


def test_idle_connection_is_closed_and_a_busy_one_is_not(daemon, tmp_path):
    backend = CountingBackend()
    _, port = start_tunnel(daemon, tmp_path, backend.port, {"idle-timeout": 1})
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as busy, \
            socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as idle:
        assert echo_once(idle)
        for _ in range(8):  # 2.4 s of traffic with pauses shorter than the time-out
            assert echo_once(busy)
            time.sleep(0.3)
        assert closed_within(idle, 2)
        assert echo_once(busy)
        assert closed_within(busy, 4)


def test_connections_over_the_limit_are_refused_without_dialing(daemon, tmp_path):
    backend = CountingBackend()
    _, port = start_tunnel(daemon, tmp_path, backend.port, {"max-connections": 1})
    assert backend.ended.acquire(timeout=2)  # the readiness probe's connection is over
    accepted = backend.accepted
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as first:
        assert echo_once(first)
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as second:
            assert closed_within(second, 2)
        assert echo_once(first)
        assert backend.accepted == accepted + 1
    assert backend.ended.acquire(timeout=2)
    # The slot is free again once the first connection has ended.
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as third:
        assert echo_once(third)
    assert backend.accepted == accepted + 2


BAD_VALUES = [
    ("handshake-timeout", -1, "handshake-timeout: -1 is not a whole number of 0 or more"),
    ("idle-timeout", "30", 'idle-timeout: "30" is not a whole number of 0 or more'),
    ("max-connections", 1.5, "max-connections: 1.5 is not a whole number of 0 or more"),
    ("max-connections", [1], "max-connections: [1] is not a whole number of 0 or more"),
]


@pytest.mark.parametrize("key,value,error", BAD_VALUES)
@pytest.mark.parametrize("mode", ["--foreground", "--daemon"])
def test_invalid_values_are_configuration_errors(tmp_path, key, value, error, mode):
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": free_port(), key: value},
                        "connect": {"address": "127.0.0.1", "port": 9}}]}
    path = write_config(tmp_path, cfg)
    r = run([mode, "--mono", "--config", path], env=clean_env(tmp_path))
    assert r.returncode == 2
    name = f"<127.0.0.1:{cfg['tunnels'][0]['listen']['port']} -> 127.0.0.1:9>"
    assert f"ABORTED: Tunnel {name} listen settings is invalid.\n         Error: {error}.\n" in r.stderr.decode()


def test_showcfg_shows_the_keys_only_when_set(tmp_path):
    listen = {"address": "127.0.0.1", "port": 1}
    cfg = {"tunnels": [{"listen": listen, "connect": {"address": "x", "port": 2}},
                       {"listen": {**listen, "idle-timeout": 0, "max-connections": "many"},
                        "connect": {"address": "x", "port": 2}}]}
    r = run(["--showcfg", "--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path))
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    shown = json.loads(out[out.index("\n{") + 1:])
    first, second = (t["listen"] for t in shown["tunnels"])
    assert not {"handshake-timeout", "idle-timeout", "max-connections"} & first.keys()
    assert "handshake-timeout" not in second
    assert second["idle-timeout"] == 0 and second["max-connections"] == "many"
