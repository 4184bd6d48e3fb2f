"""The metrics listener with real peers: /metrics counts real connections (a relayed one, a failed
client handshake, a failed dial) and passes promtool's check and a real Prometheus server's scrape;
/healthz follows the tunnels' listeners, which the metrics and warnings name; bad requests, idle
clients beside probes and the listener's own limit, a listener that cannot open or that listens
below 1024 in the background, and the key's checks and display."""
import json
import os
import re
import resource
import socket
import ssl
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from support import (TIMEOUT, Backend, Launch, cert_pairs, clean_env, client_context, displayed, env_with,
                     free_low_port, free_port, get, parse, poll, run, start, tunnel_config, value, wait_for_port,
                     wait_until, write_config)

CLIENT_LIMIT = 256  # clients the listener serves at once


def request(port, data):
    """Sends raw bytes; returns everything the listener answers before it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(data)
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass
        return answer


def read_until_closed(sock):
    """Reads until the other end closes (what it sends on the way is of no interest)."""
    sock.settimeout(5)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass


def test_metrics_count_real_connections(daemon, pki, tmp_path):
    backend = Backend()
    tls_port, dead_port, port = free_port(), free_port(), free_port()
    cfg = {"metrics": f"127.0.0.1:{port}",
           "tunnels": [tunnel_config(tls_port, backend.port, cert_pairs("server")), tunnel_config(dead_port)]}
    d = start(daemon, pki, cfg)
    tls_name = f"<127.0.0.1:{tls_port} -> 127.0.0.1:{backend.port}>"
    dead_name = f"<127.0.0.1:{dead_port} -> 127.0.0.1:{cfg['tunnels'][1]['connect']['port']}>"

    def scrape():
        status, kind, text = get(port, "/metrics")
        assert status == 200 and kind == "text/plain; version=0.0.4; charset=utf-8"
        return parse(text), text

    def settled(accepted):
        """The samples once the tunnels accepted this many connections and all of them ended."""
        def done(scraped):
            s = scraped[0]
            total = sum(value(s, "pellaquin_connections_accepted_total", tunnel=n) for n in (tls_name, dead_name))
            active = sum(value(s, "pellaquin_connections_active", tunnel=n) for n in (tls_name, dead_name))
            return total >= accepted and active == 0
        return poll(scrape, done, timeout=10)

    before, _ = settled(2)  # the start-up probes: a failed handshake and a failed dial
    ctx = client_context(pki)
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", tls_port)), server_hostname="localhost") as s:
        s.sendall(b"hello")
        assert s.recv(5) == b"hello"
    with socket.create_connection(("127.0.0.1", tls_port)) as s:
        s.sendall(b"not a client hello\r\n\r\n")
        read_until_closed(s)
    with socket.create_connection(("127.0.0.1", dead_port)) as s:
        read_until_closed(s)
    after, text = settled(5)

    def delta(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    assert delta("pellaquin_connections_accepted_total", tunnel=tls_name) == 2
    assert delta("pellaquin_connections_accepted_total", tunnel=dead_name) == 1
    assert delta("pellaquin_connections_closed_total", tunnel=tls_name, reason="client_closed") == 1
    assert delta("pellaquin_client_handshake_failures_total", tunnel=tls_name, reason="client_handshake_failed") == 1
    assert delta("pellaquin_connections_closed_total", tunnel=tls_name, reason="client_handshake_failed") == 1
    assert delta("pellaquin_dial_failures_total", tunnel=dead_name, reason="dial_failed") == 1
    assert delta("pellaquin_client_received_bytes_total", tunnel=tls_name) == 5
    assert delta("pellaquin_client_sent_bytes_total", tunnel=tls_name) == 5
    assert delta("pellaquin_client_handshake_duration_seconds_count", tunnel=tls_name) == 2
    assert delta("pellaquin_dial_duration_seconds_count", tunnel=dead_name) == 1
    assert delta("pellaquin_connection_duration_seconds_count", tunnel=tls_name) == 2
    assert value(after, "pellaquin_connection_duration_seconds_bucket", tunnel=tls_name, le="+Inf") == \
        value(after, "pellaquin_connection_duration_seconds_count", tunnel=tls_name)

    cert = ssl._ssl._test_decode_cert(os.path.join(pki, "server.pem"))
    expiry = [(dict(k[1]), v) for k, v in after.items() if k[0] == "pellaquin_certificate_not_after_seconds"]
    assert len(expiry) == 1
    labels, not_after = expiry[0]
    assert (labels["tunnel"], labels["side"], labels["subject"]) == (tls_name, "listen", "CN=server")
    assert labels["file"].endswith("server.pem")
    assert not_after == ssl.cert_time_to_seconds(cert["notAfter"])

    info = [dict(k[1]) for k in after if k[0] == "pellaquin_build_info"]
    assert len(info) == 1 and info[0]["version"] == "1.1" and info[0]["tls_library"].startswith("OpenSSL 3")
    assert abs(value(after, "pellaquin_start_time_seconds") - time.time()) < 60
    assert 0 < value(after, "pellaquin_open_fds") < value(after, "pellaquin_max_fds")
    assert value(after, "pellaquin_resident_memory_bytes") > 1 << 20
    assert value(after, "pellaquin_access_log_dropped_lines_total") == 0

    check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True,
                           timeout=TIMEOUT)
    assert check.returncode == 0, check.stdout + check.stderr
    status, _, err = d.stop()
    assert status == 0
    assert err.decode().startswith("SUCCESS: Start successfully.\n")  # then only the failed dials' warnings


def test_a_prometheus_server_scrapes_the_listener(daemon, tmp_path):
    backend = Backend()
    tunnel_port, port, prometheus_port = free_port(), free_port(), free_port()
    start(daemon, tmp_path, {"metrics": f"127.0.0.1:{port}", "tunnels": [tunnel_config(tunnel_port, backend.port)]})
    settings = tmp_path / "prometheus.yml"
    settings.write_text(json.dumps({  # YAML reads JSON
        "global": {"scrape_interval": "1s", "scrape_timeout": "1s"},
        "scrape_configs": [{"job_name": "pellaquin", "static_configs": [{"targets": [f"127.0.0.1:{port}"]}]}]}))
    server = subprocess.Popen(["prometheus", f"--config.file={settings}", f"--storage.tsdb.path={tmp_path / 'data'}",
                               f"--web.listen-address=127.0.0.1:{prometheus_port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        def query(expr):
            url = f"http://127.0.0.1:{prometheus_port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
            try:
                with urllib.request.urlopen(url, timeout=5) as r:
                    return json.load(r)["data"]["result"]
            except OSError:
                return []

        up = poll(lambda: query('up{job="pellaquin"}'), bool, timeout=60, pause=0.5)
        assert [r["value"][1] for r in up] == ["1"]
        accepted = query("pellaquin_connections_accepted_total")
        assert [r["metric"]["tunnel"] for r in accepted] == [f"<127.0.0.1:{tunnel_port} -> 127.0.0.1:{backend.port}>"]
        assert float(accepted[0]["value"][1]) >= 1  # the start-up probe at least
    finally:
        server.terminate()
        server.communicate(timeout=TIMEOUT)


def test_healthz_follows_the_listeners(daemon, tmp_path):
    backend = Backend()
    up_port, port = free_port(), free_port()
    with socket.create_server(("127.0.0.1", 0)) as taken:
        busy_port = taken.getsockname()[1]
        start(daemon, tmp_path, {"metrics": f"127.0.0.1:{port}", "tunnels": [tunnel_config(up_port, backend.port)]})
        assert get(port, "/healthz") == (200, "text/plain; charset=utf-8", "ok\n")
        port2, other_port = free_port(), free_port()
        cfg = {"metrics": f"127.0.0.1:{port2}", "tunnels": [tunnel_config(other_port, backend.port),
                                                            tunnel_config(busy_port, backend.port)]}
        start(daemon, tmp_path, cfg, wait=False)
        wait_for_port(port2)
        wait_for_port(other_port)
        status, _, body = get(port2, "/healthz")
    assert (status, body) == (503, "not ready\n")


def test_tunnels_that_do_not_listen_are_named_in_the_metrics_and_warnings(daemon, tmp_path):
    backend = Backend()
    up_port, twice_port, port = free_port(), free_port(), free_port()
    with socket.create_server(("127.0.0.1", 0)) as taken:
        busy_port = taken.getsockname()[1]
        cfg = {"metrics": f"127.0.0.1:{port}",
               "tunnels": [tunnel_config(up_port, backend.port), tunnel_config(twice_port, backend.port),
                           tunnel_config(twice_port, backend.port), tunnel_config(busy_port, backend.port)]}
        d = start(daemon, tmp_path, cfg, wait=False)
        for p in (port, up_port, twice_port):
            wait_for_port(p)
        samples = parse(get(port, "/metrics")[2])
        assert get(port, "/healthz")[::2] == (503, "not ready\n")
    names = {p: f"<127.0.0.1:{p} -> 127.0.0.1:{backend.port}>" for p in (up_port, twice_port, busy_port)}
    # The tunnel configured twice shows once, and not listening: its second entry could not.
    assert {n: value(samples, "pellaquin_listening", tunnel=n) for n in names.values()} == \
        {names[up_port]: 1, names[twice_port]: 0, names[busy_port]: 0}
    status, _, err = d.stop()
    assert status == 0
    for p in (twice_port, busy_port):
        assert f"WARNING: Failed to start tunnel: {names[p]}.\n" in err.decode()


REQUESTS = [
    (b"GET /metrics?name[]=x HTTP/1.0\r\nHost: a\r\n\r\n", b"200 OK"),
    (b"GET /healthz HTTP/1.1\r\n\r\n", b"200 OK"),
    (b"GET / HTTP/1.1\r\n\r\n", b"404 Not Found"),
    (b"GET /metrics/ HTTP/1.1\r\n\r\n", b"404 Not Found"),
    (b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", b"404 Not Found"),
    (b"hello\r\n\r\n", b"400 Bad Request"),
    (b"GET /metrics HTTP/2.0\r\n\r\n", b"400 Bad Request"),
    (b"GET metrics HTTP/1.1\r\n\r\n", b"400 Bad Request"),
    (b"get /metrics HTTP/1.1\r\n\r\n", b"400 Bad Request"),
    (b"GET /metrics HTTP/1.1\r\n", b"400 Bad Request"),  # the client stops before the empty line
    (b"GET /metrics HTTP/1.1\r\nX: " + b"a" * 9000, b"400 Bad Request"),  # too long, never ends
]


def test_requests_are_answered_once_and_closed(daemon, tmp_path):
    port = free_port()
    start(daemon, tmp_path, {"metrics": f"127.0.0.1:{port}", "tunnels": [tunnel_config(free_port(), Backend().port)]})
    for data, status in REQUESTS:
        if data.endswith(b"\r\n\r\n") or len(data) > 8192:
            answer = request(port, data)
        else:
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                answer = s.recv(65536)
        assert answer.startswith(b"HTTP/1.1 " + status + b"\r\n"), (data[:40], answer[:80])
        head, body = answer.split(b"\r\n\r\n", 1)
        assert b"\r\nConnection: close" in head
        assert int(re.search(rb"Content-Length: (\d+)", head).group(1)) == len(body)


@pytest.fixture
def room_for_sockets():
    """Descriptors in this process for the listener's limit of clients twice over."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 2 * CLIENT_LIMIT + 256
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip(f"{wanted} descriptors needed, {hard} allowed")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def idle_clients(port, count):
    return [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) for _ in range(count)]


def test_idle_clients_leave_room_for_probes_and_are_cut_soon(daemon, tmp_path, room_for_sockets):
    port = free_port()
    start(daemon, tmp_path, {"metrics": f"127.0.0.1:{port}", "tunnels": [tunnel_config(free_port(), Backend().port)]})
    idle = idle_clients(port, 200)
    try:
        assert get(port, "/healthz") == (200, "text/plain; charset=utf-8", "ok\n")
        assert get(port, "/metrics")[0] == 200
        for s in idle:  # each is closed unanswered at the head deadline, long before the 10 s it once had
            s.settimeout(8)
            assert s.recv(100) == b""
            s.close()
        # The limit taken by idle clients: one more is told so at once.
        idle = idle_clients(port, CLIENT_LIMIT)
        answer = request(port, b"GET /healthz HTTP/1.1\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), answer
        assert answer.endswith(b"\r\nContent-Length: 5\r\nConnection: close\r\n\r\nbusy\n"), answer
    finally:
        for s in idle:
            s.close()
    wait_until(lambda: get(port, "/healthz")[0] == 200, "the places the idle clients left")


BARE_LF = [
    (b"GET /healthz HTTP/1.1\nHost: a\n\n", b"200 OK"),
    (b"GET /healthz HTTP/1.1\r\nHost: a\n\r\n", b"200 OK"),
    (b"GET /nowhere HTTP/1.0\n\n", b"404 Not Found"),
    (b"GET /healthz HTTP/1.1 x\n\n", b"400 Bad Request"),
    (b"GET /healthz HTTP/1.1\rHost: a\n\n", b"400 Bad Request"),  # a bare CR is no line end
]


def test_bare_lf_line_ends_are_answered_at_once(daemon, tmp_path):
    port = free_port()
    start(daemon, tmp_path, {"metrics": f"127.0.0.1:{port}", "tunnels": [tunnel_config(free_port(), Backend().port)]})
    for data, status in BARE_LF:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:  # well before any deadline
            s.sendall(data)
            answer = s.recv(65536)
        assert answer.startswith(b"HTTP/1.1 " + status + b"\r\n"), (data, answer)


def test_a_listener_that_cannot_open_warns_and_tunnels_run(daemon, tmp_path):
    backend = Backend()
    tunnel_port = free_port()
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        cfg = {"metrics": f"127.0.0.1:{port}", "tunnels": [tunnel_config(tunnel_port, backend.port)]}
        d = start(daemon, tmp_path, cfg, wait=False)
        wait_for_port(tunnel_port)
        with socket.create_connection(("127.0.0.1", tunnel_port), timeout=TIMEOUT) as s:
            s.sendall(b"x")
            assert s.recv(1) == b"x"
    status, _, err = d.stop()
    assert status == 0
    assert err.decode() == (f"WARNING: Failed to start metrics listener: 127.0.0.1:{port}.\n"
                            f"         Error: listen tcp 127.0.0.1:{port}: bind: address already in use.\n"
                            "SUCCESS: Start successfully.\n")


@pytest.mark.skipif(os.geteuid() != 0, reason="binding below 1024 and switching users need root")
def test_background_process_listens_for_metrics_below_1024(procs, handoff_dir, nobody_bin):
    folder = procs.open_dir(0o755)
    port, tunnel_port = free_low_port(), free_port()
    cfg = write_config(folder, {"user": "nobody", "metrics": f"127.0.0.1:{port}",
                                "tunnels": [tunnel_config(tunnel_port, Backend().port)]})
    launch = Launch(folder, ["--mono", "--config", cfg], env_with(folder, TMPDIR=handoff_dir), executable=nobody_bin)
    assert launch.status == 0, launch.stderr()
    launch.wait_started()
    wait_for_port(port)
    assert get(port, "/healthz") == (200, "text/plain; charset=utf-8", "ok\n")
    assert "metrics listener" not in launch.stderr()


BAD_VALUES = [9464, "9464", ":9464", "localhost", "[::1]", "::1:9464", "127.0.0.1:0", "127.0.0.1:65536",
              "127.0.0.1:http", ["127.0.0.1:9464"]]


@pytest.mark.parametrize("given", BAD_VALUES)
@pytest.mark.parametrize("mode", ["--foreground", "--daemon"])
def test_invalid_addresses_are_configuration_errors(tmp_path, given, mode):
    cfg = {"metrics": given, "tunnels": [tunnel_config(free_port(), 9)]}
    r = run([mode, "--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path))
    assert r.returncode == 2
    assert r.stderr.decode() == ("ABORTED: Metrics settings is invalid.\n         Error: metrics: "
                                 f'{json.dumps(given, separators=(",", ":"))} is not an address as "host:port" '
                                 "(an IPv6 address in brackets).\n")


def test_showcfg_shows_the_key_only_when_set(tmp_path):
    base = {"user": "u", "tunnels": []}
    for cfg, shown in [(base, {}), ({**base, "metrics": "[::1]:9464"}, {"metrics": "[::1]:9464"}),
                       ({**base, "metrics": 5}, {"metrics": 5})]:
        r = run(["--showcfg", "--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path))
        assert r.returncode == 0, r.stderr
        assert displayed(r) == {"user": "u", "group": "", **shown, "tunnels": []}
