"""Several backends behind one tunnel ("backends"): how clients are shared ("balance"), a failed dial
going on to the next backend ("retries"), backends taken down and brought up by failed dials or
"health-check", the status lines, access log and metrics that show it, and a reload that keeps it."""
import collections
import shutil
import socket
import tempfile
import time

import pytest

from support import (Backend, Launch, clean_env, env_with, free_port, get, parse, read_log, run, server_context, tagged,
                     value, wait_for_listener, wait_for_port, wait_until, write_config)


def pooled(port, backends, metrics_port=None, log=None, **connect):
    """A configuration of one tunnel on PORT to the BACKENDS (ports, or (port, weight) pairs)."""
    listed = []
    for backend in backends:
        port_, weight = backend if isinstance(backend, tuple) else (backend, None)
        listed.append({"address": "127.0.0.1", "port": port_, **({"weight": weight} if weight else {})})
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                        "connect": {"backends": listed, "timeout": 5, **connect}}]}
    if metrics_port:
        cfg["metrics"] = f"127.0.0.1:{metrics_port}"
    if log:
        cfg["access-log"] = str(log)
    return cfg


def start_pooled(running, tmp_path, cfg):
    r = running(tmp_path, write_config(tmp_path, cfg))
    wait_for_listener(cfg["tunnels"][0]["listen"]["port"])
    return r


def tagged_backends(count):
    return [Backend(tagged(f"{i}:".encode())) for i in range(count)]


def reached(port, hold=False):
    """Which tagged backend a client of the tunnel on PORT reaches: its index; with HOLD, the open
    connection too."""
    client = socket.create_connection(("127.0.0.1", port), timeout=10)
    client.sendall(b"x")
    answer = client.recv(100)
    assert answer.endswith(b":x"), answer
    if hold:
        return int(answer.split(b":")[0]), client
    client.close()
    return int(answer.split(b":")[0])


def name_of(port, ports):
    return f"<127.0.0.1:{port} -> " + ",".join(f"127.0.0.1:{p}" for p in ports) + ">"


def test_round_robin_follows_the_weights(running, tmp_path):
    backends = tagged_backends(3)
    port = free_port()
    start_pooled(running, tmp_path, pooled(port, [(b.port, w) for b, w in zip(backends, (1, 2, 3))]))
    spread = collections.Counter(reached(port) for _ in range(300))
    for index, share in ((0, 50), (1, 100), (2, 150)):
        assert abs(spread[index] - share) <= 3, spread


def test_least_connections_follows_held_connections(running, tmp_path):
    backends = tagged_backends(3)
    port, metrics_port = free_port(), free_port()
    start_pooled(running, tmp_path, pooled(port, [b.port for b in backends], metrics_port=metrics_port,
                                           balance="least-connections"))
    held = dict(reached(port, hold=True) for _ in range(3))
    assert sorted(held) == [0, 1, 2], "ties go in turn"
    held.pop(1).close()
    tunnel = name_of(port, [b.port for b in backends])
    wait_until(lambda: value(parse(get(metrics_port, "/metrics")[2]), "pellaquin_backend_connections_active",
                             tunnel=tunnel, backend=f"127.0.0.1:{backends[1].port}") == 0, "the closed connection to end")
    # The one with none open gets the next client; then all hold one, and the tie goes on in turn.
    for expected in (1, 2, 0):
        index, client = reached(port, hold=True)
        assert index == expected
        held[f"{expected}-again"] = client
    for client in held.values():
        client.close()


def test_first_fails_over_in_order(running, tmp_path):
    refused = free_port()
    backends = tagged_backends(2)
    port = free_port()
    log = tmp_path / "access.log"
    r = start_pooled(running, tmp_path, pooled(port, [refused] + [b.port for b in backends], log=log, balance="first"))
    assert [reached(port) for _ in range(5)] == [0] * 5
    # Three failed dials in a row take the first down: from then on, one attempt each.
    lines = read_log(str(log), "text", 5)
    assert [line.get("attempts") for line in lines] == ["2", "2", "2", None, None]
    r.wait_for(f"WARNING: Backend 127.0.0.1:{refused} of tunnel {name_of(port, [refused, backends[0].port, backends[1].port])} is down.")
    backends[0].close()
    assert reached(port) == 1


def test_a_unix_socket_among_the_backends(running, tmp_path):
    folder = tempfile.mkdtemp(prefix="pq-")  # a socket's path holds at most 107 bytes
    on_socket = Backend(tagged(b"0:"), path=f"{folder}/app.sock")
    on_tcp = Backend(tagged(b"1:"))
    port = free_port()
    log = tmp_path / "access.log"
    cfg = pooled(port, [on_tcp.port], log=log)
    cfg["tunnels"][0]["connect"]["backends"].insert(0, {"address": f"unix:{folder}/app.sock"})
    start_pooled(running, tmp_path, cfg)
    assert [reached(port) for _ in range(4)] == [0, 1, 0, 1]
    assert {line["backend"] for line in read_log(str(log), "text", 4)} == {f"unix:{folder}/app.sock",
                                                                           f"127.0.0.1:{on_tcp.port}"}
    on_socket.close()
    shutil.rmtree(folder)


def test_retries_reach_a_good_backend_past_a_refusing_and_a_silent_one(running, tmp_path, pki):
    refused = free_port()
    silent = socket.create_server(("127.0.0.1", 0))  # accepts, and never answers the handshake
    good = Backend(tagged(b"good:"), context=server_context(pki))
    port = free_port()
    log = tmp_path / "access.log"
    # Each backend is verified against its own address: the certificate names 127.0.0.1.
    cfg = pooled(port, [refused, silent.getsockname()[1], good.port], log=log, balance="first", timeout=1,
                 tls=True, ca=[f"{pki}/ca.pem"])
    start_pooled(running, tmp_path, cfg)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        client.sendall(b"x")
        assert client.recv(100) == b"good:x"
    line = read_log(str(log), "text", 1)[0]
    assert line["attempts"] == "3"
    assert float(line["dial_ms"]) >= 1000  # the silent one had its whole time-out
    silent.close()


def test_a_client_fails_only_when_every_attempt_failed(running, tmp_path):
    closed = [free_port(), free_port(), free_port()]
    port = free_port()
    log = tmp_path / "access.log"
    r = start_pooled(running, tmp_path, pooled(port, closed, log=log, retries=1))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        assert client.recv(1) == b""
    line = read_log(str(log), "text", 1)[0]
    assert line["attempts"] == "2" and line["reason"] == "dial_failed"
    # One warning, of the last attempt.
    r.wait_for("WARNING: Failed to dial to backend server:")
    assert r.stderr().count("Failed to dial to backend server") == 1


def test_health_checks_take_a_stopped_backend_down_and_a_restarted_one_up(running, tmp_path):
    backends = tagged_backends(2)
    port, metrics_port = free_port(), free_port()
    stopped_port = backends[1].port
    cfg = pooled(port, [b.port for b in backends], metrics_port=metrics_port,
                 **{"health-check": {"interval": 1, "timeout": 1, "rise": 2, "fall": 2}})
    r = start_pooled(running, tmp_path, cfg)
    tunnel = name_of(port, [b.port for b in backends])
    labels = {"tunnel": tunnel, "backend": f"127.0.0.1:{stopped_port}"}

    def metric(name, **more):
        return value(parse(get(metrics_port, "/metrics")[2]), name, **labels, **more)

    wait_until(lambda: metric("pellaquin_backend_health_checks_total", result="success") >= 1, "a first check")
    backends[1].close()
    r.wait_for(f"WARNING: Backend 127.0.0.1:{stopped_port} of tunnel {tunnel} is down.")
    assert metric("pellaquin_backend_up") == 0
    dials = metric("pellaquin_backend_dials_total", result="dial_failed")
    assert [reached(port) for _ in range(10)] == [0] * 10
    assert metric("pellaquin_backend_dials_total", result="dial_failed") == dials, "no client was sent to it"

    restarted = Backend(tagged(b"1:"), port=stopped_port)
    r.wait_for(f"SUCCESS: Backend 127.0.0.1:{stopped_port} of tunnel {tunnel} is up.")
    assert metric("pellaquin_backend_up") == 1
    assert 1 in {reached(port) for _ in range(4)}
    assert r.stderr().count("is down.") == 1 and r.stderr().count("is up.") == 1
    restarted.close()


@pytest.mark.parametrize("version, header", [("v1", b"PROXY UNKNOWN\r\n"),
                                             ("v2", b"\r\n\r\n\x00\r\nQUIT\n\x20\x00\x00\x00")])
def test_health_checks_tell_a_proxy_header_reader_they_carry_no_client(running, tmp_path, version, header):
    seen = []

    def record(conn):
        data = b""
        while chunk := conn.recv(100):
            data += chunk
        seen.append(data)

    backend = Backend(record)
    port = free_port()
    start_pooled(running, tmp_path, pooled(port, [backend.port], **{"send-proxy": version,
                                                                    "health-check": {"interval": 1}}))
    wait_until(lambda: seen, "a health check")
    assert seen[0] == header


@pytest.mark.parametrize("checks", [{}, {"health-check": {"interval": 1, "timeout": 1, "fall": 1}}],
                         ids=["dials", "health-check"])
def test_with_every_backend_down_clients_are_still_tried(running, tmp_path, checks):
    closed = [free_port(), free_port()]
    port = free_port()
    log = tmp_path / "access.log"
    r = start_pooled(running, tmp_path, pooled(port, closed, log=log, **checks))
    for _ in range(4):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            assert client.recv(1) == b""
    r.wait_for("is down.", count=2)
    late = Backend(tagged(b"late:"), port=closed[0])
    # Down, the backend still gets clients: the first client to try it is relayed.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        client.sendall(b"x")
        assert client.recv(100) == b"late:x"
    assert all(line["attempts"] == "2" for line in read_log(str(log), "text", 4)[:4])
    late.close()


def test_a_reload_keeps_the_health_of_backends_that_stay(running, tmp_path):
    backends = tagged_backends(2)
    dead = free_port()
    port, metrics_port = free_port(), free_port()
    checks = {"health-check": {"interval": 1, "timeout": 1, "fall": 1}}
    cfg = pooled(port, [backends[0].port, dead], metrics_port=metrics_port, **checks)
    r = start_pooled(running, tmp_path, cfg)
    r.wait_for("is down.")
    # The tunnel changes (one more backend): the dead one stays down, without a second status line.
    cfg = pooled(port, [backends[0].port, dead, backends[1].port], metrics_port=metrics_port, **checks)
    write_config(tmp_path, cfg)
    r.reload()
    tunnel = name_of(port, [backends[0].port, dead, backends[1].port])
    samples = parse(get(metrics_port, "/metrics")[2])
    assert value(samples, "pellaquin_backend_up", tunnel=tunnel, backend=f"127.0.0.1:{dead}") == 0
    assert {reached(port) for _ in range(6)} == {0, 1}
    time.sleep(2.5)  # checks of the new settings run
    assert r.stderr().count("is down.") == 1


def test_a_reload_to_one_backend_takes_the_backend_series_away(running, tmp_path):
    backend = Backend(tagged(b"0:"))
    port, metrics_port = free_port(), free_port()
    cfg = pooled(port, [backend.port], metrics_port=metrics_port)
    cfg["tunnels"][0]["name"] = "api"
    r = start_pooled(running, tmp_path, cfg)
    samples = parse(get(metrics_port, "/metrics")[2])
    assert value(samples, "pellaquin_backend_up", tunnel="api", backend=f"127.0.0.1:{backend.port}") == 1
    cfg["tunnels"][0]["connect"] = {"address": "127.0.0.1", "port": backend.port}
    write_config(tmp_path, cfg)
    r.reload()
    assert "pellaquin_backend_" not in get(metrics_port, "/metrics")[2]
    assert reached(port) == 0


BAD = [
    ({"backends": []}, "backends: [] is not a list of at least one backend"),
    ({"backends": [{"address": "127.0.0.1", "port": 1}], "address": "127.0.0.1"},
     'backends: takes the place of "address" and "port"'),
    ({"backends": [{"address": "127.0.0.1"}]}, 'backends[0]: "127.0.0.1" needs a "port"'),
    ({"backends": [{"address": "127.0.0.1", "port": 1, "weight": 1.5}]},
     "backends[0].weight: 1.5 is not a whole number from 1 to 1000"),
    ({"backends": [{"address": "127.0.0.1", "port": 1}], "balance": "random"},
     'balance: "random" is not "round-robin", "least-connections" or "first"'),
    ({"backends": [{"address": "127.0.0.1", "port": 1}], "health-check": {"interval": 0}},
     "health-check.interval: 0 is not a whole number from 1 to 86400"),
    ({"address": "127.0.0.1", "port": 1, "retries": 3}, 'retries: needs "backends"'),
]


@pytest.mark.parametrize("connect, error", BAD, ids=[e.split(":")[0] for _, e in BAD])
@pytest.mark.parametrize("mode", [["--foreground"], ["--check"], []], ids=["foreground", "check", "background"])
def test_bad_values_are_configuration_errors(tmp_path, connect, error, mode):
    port = free_port()
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port}, "connect": connect}]}
    r = run([*mode, "--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path))
    assert r.returncode == 2
    backends = ",".join(f"{b['address']}:{b.get('port', 0)}"
                        for b in connect.get("backends", [])) or f"{connect.get('address', '')}:{connect.get('port', 0)}"
    assert r.stderr.decode() == (f"ABORTED: Tunnel <127.0.0.1:{port} -> {backends}> connect settings is invalid.\n"
                                 f"         Error: {error}.\n")


def test_the_background_process_balances_as_configured(tmp_path, procs, handoff_dir):
    backends = tagged_backends(2)
    port = free_port()
    cfg = pooled(port, [(backends[0].port, 1), (backends[1].port, 3)])
    launch = Launch(tmp_path, ["--mono", "--config", write_config(tmp_path, cfg)], env_with(tmp_path, TMPDIR=handoff_dir))
    assert launch.status == 0, launch.stderr()
    wait_for_port(port)
    spread = collections.Counter(reached(port) for _ in range(40))
    assert abs(spread[1] - 30) <= 2, spread
