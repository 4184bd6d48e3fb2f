"""The listening side's time-outs and connection limit: a silent TLS client cut at the handshake
deadline with its backend connection, idle connections closed, connections over the limit refused
without dialing, and the keys' checks and display."""
import socket
import ssl
import threading
import time

import pytest

from support import (TIMEOUT, Backend, cert_pairs, clean_env, client_context, displayed, run, start_tunnel,
                     tunnel_config, write_config)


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
    listen = {**cert_pairs("server"), "handshake-timeout": 1}
    d, port = start_tunnel(daemon, pki, backend.port, listen)
    silent = socket.create_connection(("127.0.0.1", port))
    started = time.monotonic()
    assert closed_within(silent, 8)
    assert 1 <= time.monotonic() - started < 6  # at the deadline, give or take the once-a-second sweep
    assert backend.ended.acquire(timeout=2)  # the backend connection was dialed, then closed with it
    # A client that shakes hands in time is relayed as ever.
    ctx = client_context(pki)
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost") as tls:
        time.sleep(1.5)  # past the handshake deadline: it no longer applies
        assert echo_once(tls)
    _, _, err = d.stop()
    assert err.decode() == "SUCCESS: Start successfully.\n"


def test_dial_after_handshake_spares_the_backend_clients_that_prove_nothing(daemon, pki, tmp_path):
    backend = CountingBackend()
    listen = {**cert_pairs("server"), "client-auth": "required", "ca": ["ca.pem"],
              "handshake-timeout": 1, "dial-after-handshake": True}
    _, port = start_tunnel(daemon, pki, backend.port, listen)
    silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(5)]
    for cert in (None, "other"):  # no certificate, and one the CA did not sign
        ctx = client_context(pki, cert)
        with pytest.raises((ssl.SSLError, ConnectionResetError)):
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost") as tls:
                tls.sendall(b"ping")
                assert tls.recv(4), "the connection must not be relayed"
    assert all(closed_within(s, 5) for s in silent)
    assert backend.accepted == 0  # nor the start-up probe, which sent nothing either

    ctx = client_context(pki, "client")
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
    cfg = {"tunnels": [tunnel_config(backend_port=9, listen={key: value}, timeout=None)]}
    path = write_config(tmp_path, cfg)
    r = run([mode, "--mono", "--config", path], env=clean_env(tmp_path))
    assert r.returncode == 2
    name = f"<127.0.0.1:{cfg['tunnels'][0]['listen']['port']} -> 127.0.0.1:9>"
    assert f"ABORTED: Tunnel {name} listen settings is invalid.\n         Error: {error}.\n" in r.stderr.decode()


def test_showcfg_shows_the_keys_only_when_set(tmp_path):
    cfg = {"tunnels": [tunnel_config(1, 2, timeout=None),
                       tunnel_config(1, 2, {"idle-timeout": 0, "max-connections": "many"}, timeout=None)]}
    r = run(["--showcfg", "--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path))
    assert r.returncode == 0, r.stderr
    shown = displayed(r)
    first, second = (t["listen"] for t in shown["tunnels"])
    assert not {"handshake-timeout", "idle-timeout", "max-connections"} & first.keys()
    assert "handshake-timeout" not in second
    assert second["idle-timeout"] == 0 and second["max-connections"] == "many"
