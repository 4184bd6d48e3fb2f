"""PROXY protocol both ways and shared ports, with real peers: headers sent to a small reader here,
to HAProxy (accept-proxy) and to nginx's stream proxy_protocol; the TLS facts of version 2 inside
TLS to the backend; headers taken from HAProxy's send-proxy-v2 in front of a TLS listener; bad,
oversized and slow headers closed under their own reasons without harm to other connections; two
processes on one port; the keys' checks and display."""
import ipaddress
import os
import shutil
import socket
import time

import pytest

from support import (NGINX_STREAM, TIMEOUT, Backend, cert_pairs, clean_env, client_context, displayed, echo, free_port, get, parse,
                     read_log, run, server_context, start, tunnel_config, value, wait_closed, wait_for_port,
                     wait_until, write_config)

SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
ALPN, AUTHORITY, UNIQUE_ID, SSL_TLV = 0x01, 0x02, 0x05, 0x20
SSL_VERSION, SSL_CN, SSL_CIPHER, SSL_SIG_ALG, SSL_KEY_ALG = 0x21, 0x22, 0x23, 0x24, 0x25
CLIENT_SSL, CLIENT_CERT_CONN, CLIENT_CERT_SESS = 0x01, 0x02, 0x04


def recv_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError(f"the peer stopped after {data!r}")
        data += chunk
    return data


def read_header(conn):
    """One PROXY header off the connection, byte for byte, as sent."""
    data = recv_exact(conn, 16)
    if data.startswith(SIGNATURE):
        return data + recv_exact(conn, int.from_bytes(data[14:16], "big"))
    while not data.endswith(b"\r\n"):
        data += recv_exact(conn, 1)
    return data


def tlvs_of(data):
    tlvs = {}
    while data:
        size = int.from_bytes(data[1:3], "big")
        assert data[0] not in tlvs and len(data) >= 3 + size
        tlvs[data[0]] = data[3:3 + size]
        data = data[3 + size:]
    return tlvs


def parse_v2(header):
    """((client, reached), TLVs by type) of a version 2 header with the PROXY command over TCP."""
    assert header[:12] == SIGNATURE and header[12] == 0x21 and header[13] in (0x11, 0x21)
    size, kind = (4, ipaddress.IPv4Address) if header[13] == 0x11 else (16, ipaddress.IPv6Address)
    body = header[16:]
    assert len(body) == int.from_bytes(header[14:16], "big")
    ports = body[2 * size:2 * size + 4]
    client = f"{kind(body[:size])}:{int.from_bytes(ports[:2], 'big')}"
    reached = f"{kind(body[size:2 * size])}:{int.from_bytes(ports[2:], 'big')}"
    return (client, reached), tlvs_of(body[2 * size + 4:])


def parse_ssl(value):
    """(client flags, verify, sub-TLVs as texts) of the SSL TLV."""
    return value[0], int.from_bytes(value[1:5], "big"), {k: v.decode() for k, v in tlvs_of(value[5:]).items()}


class HeaderBackend(Backend):
    """A backend that takes the PROXY header each connection starts with, then echoes."""

    def __init__(self, context=None):
        self.headers = []
        super().__init__(handler=self._take, context=context)

    def _take(self, conn):
        self.headers.append(read_header(conn))
        echo(conn)

    def header_from(self, client):
        """The header that names this client ("address:port") as its source."""
        return wait_until(lambda: next((h for h in list(self.headers) if source_of(h) == client), None),
                          lambda: f"a header from {client} in {self.headers}", timeout=5, pause=0.02)


def source_of(header):
    if header.startswith(SIGNATURE):
        return parse_v2(header)[0][0]
    words = header.decode().split()
    return f"{words[2]}:{words[4]}"


def exchange(port, ctx=None, payload=b"ping", hostname="localhost", session=None):
    """Relays one payload; returns (the client's address, the TLS socket's session and reuse or None)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    client = "%s:%d" % raw.getsockname()
    with (ctx.wrap_socket(raw, server_hostname=hostname, session=session) if ctx else raw) as s:
        s.sendall(payload)
        assert recv_exact(s, len(payload)) == payload
        return client, ((s.session, s.session_reused) if ctx else None)


TLS_TO_BACKEND = {"tls": True, "ca": ["ca.pem"], "server-name": "localhost"}


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_send_proxy_tells_the_backend_the_client(daemon, pki, tmp_path, version):
    backend = HeaderBackend()
    port = free_port()
    os.makedirs(os.path.join(pki, f"send-{version}"), exist_ok=True)
    log = os.path.join(pki, f"send-{version}", "access.log")
    cfg = {"access-log": log, "tunnels": [tunnel_config(port, backend.port, connect={"send-proxy": version})]}
    start(daemon, pki, cfg, name=f"send-{version}.json")
    client, _ = exchange(port, payload=b"x" * 100000)
    header = backend.header_from(client)
    lines = {line["client"]: line for line in read_log(log, "text", 2)}
    line = lines.pop(client)
    if version == "v1":
        assert "id" not in line
        assert header == f"PROXY TCP4 127.0.0.1 127.0.0.1 {client.split(':')[1]} {port}\r\n".encode()
        return
    addresses, tlvs = parse_v2(header)
    assert addresses == (client, f"127.0.0.1:{port}")
    # A plain listener has no TLS facts: the connection's id alone, as the access log shows it.
    assert tlvs == {UNIQUE_ID: line["id"].encode()}
    [probe] = lines.values()  # the start-up probe's connection has an id of its own
    assert probe["id"] != line["id"]


def test_send_proxy_v2_carries_the_tls_facts_inside_tls(daemon, pki, tmp_path):
    backend = HeaderBackend(context=server_context(pki))
    port = free_port()
    listen = {**cert_pairs("server"), "client-auth": "optional", "ca": ["ca.pem"], "custom": "nextprotos: h2, http/1.1"}
    log = os.path.join(pki, "tls-facts.log")
    cfg = {"access-log": log, "access-log-format": "json",
           "tunnels": [tunnel_config(port, backend.port, listen, {**TLS_TO_BACKEND, "send-proxy": "v2"})]}
    start(daemon, pki, cfg, name="tls-facts.json")

    with_cert = client_context(pki, "client")
    with_cert.set_alpn_protocols(["h2"])
    client, (session, _) = exchange(port, with_cert)
    addresses, tlvs = parse_v2(backend.header_from(client))
    assert addresses == (client, f"127.0.0.1:{port}")
    assert (tlvs[ALPN], tlvs[AUTHORITY]) == (b"h2", b"localhost")
    line = {line["client"]: line for line in read_log(log, "json", 2)}[client]
    assert tlvs[UNIQUE_ID].decode() == line["id"]
    flags, verify, subs = parse_ssl(tlvs[SSL_TLV])
    assert (flags, verify) == (CLIENT_SSL | CLIENT_CERT_CONN | CLIENT_CERT_SESS, 0)
    assert (subs[SSL_VERSION], subs[SSL_CN]) == ("TLSv1.3", "client")
    assert subs[SSL_CIPHER] == line["tls_cipher"]
    # The test CA signs with ECDSA and the server key is P-256.
    assert (subs[SSL_SIG_ALG], subs[SSL_KEY_ALG]) == ("ecdsa-with-SHA256", "EC256")

    # Resumed: the certificate belongs to the session, not to this connection.
    resumed, (_, reused) = exchange(port, with_cert, session=session)
    assert reused
    flags, verify, subs = parse_ssl(parse_v2(backend.header_from(resumed))[1][SSL_TLV])
    assert (flags, verify, subs[SSL_CN]) == (CLIENT_SSL | CLIENT_CERT_SESS, 0, "client")

    # No certificate, no server name, no protocol: left out, and the verify field is not 0.
    bare = client_context(pki, check_hostname=False)
    bare_client, _ = exchange(port, bare, hostname=None)
    _, tlvs = parse_v2(backend.header_from(bare_client))
    assert ALPN not in tlvs and AUTHORITY not in tlvs
    flags, verify, subs = parse_ssl(tlvs[SSL_TLV])
    assert flags == CLIENT_SSL and verify != 0 and SSL_CN not in subs


needs_haproxy = pytest.mark.skipif(not shutil.which("haproxy"), reason="haproxy is not installed (scripts/setup.sh)")
needs_nginx = pytest.mark.skipif(not shutil.which("nginx") or not os.path.exists(NGINX_STREAM),
                                 reason="nginx with its stream module is not installed (scripts/setup.sh)")

HAPROXY_DEFAULTS = """global
    log stdout format raw local0
defaults
    mode tcp
    log global
    timeout connect 5s
    timeout client 30s
    timeout server 30s
"""


@needs_haproxy
@pytest.mark.parametrize("version", ["v1", "v2"])
def test_haproxy_reads_the_header(daemon, peers, pki, tmp_path, version):
    backend = Backend()
    haproxy_port, port = free_port(), free_port()
    peer = peers(["haproxy", "-db", "-f"], tmp_path, "haproxy.cfg", HAPROXY_DEFAULTS + f"""
frontend fe
    bind 127.0.0.1:{haproxy_port} accept-proxy
    log-format "seen %ci:%cp %[fc_pp_authority] %[fc_pp_unique_id]"
    default_backend be
backend be
    server s1 127.0.0.1:{backend.port}
""")
    wait_for_port(haproxy_port)
    log = os.path.join(str(tmp_path), "access.log")
    cfg = {"access-log": log,
           "tunnels": [tunnel_config(port, haproxy_port, cert_pairs("server"), {"send-proxy": version})]}
    start(daemon, pki, cfg, name=f"haproxy-{version}.json")
    client, _ = exchange(port, client_context(pki))
    line = read_log(log, "text", 2)[-1]
    time.sleep(0.3)  # HAProxy logs as the session ends
    seen = [text for text in peer.stop().splitlines() if text.startswith("seen ")]
    expected = f"seen {client} localhost {line['id']}" if version == "v2" else f"seen {client} - -"
    assert expected in seen, seen


@needs_nginx
@pytest.mark.parametrize("version", ["v1", "v2"])
def test_nginx_reads_the_header(daemon, peers, tmp_path, version):
    nginx_port, port = free_port(), free_port()
    peers(["nginx", "-p", str(tmp_path), "-e", "stderr", "-c"], tmp_path, "nginx.conf", f"""
load_module {NGINX_STREAM};
daemon off;
master_process off;
pid nginx.pid;
events {{}}
stream {{
    server {{
        listen 127.0.0.1:{nginx_port} proxy_protocol;
        return "$proxy_protocol_addr:$proxy_protocol_port $proxy_protocol_server_addr:$proxy_protocol_server_port\\n";
    }}
}}
""")
    wait_for_port(nginx_port)
    start(daemon, tmp_path, {"tunnels": [tunnel_config(port, nginx_port, connect={"send-proxy": version})]})
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        client = "%s:%d" % s.getsockname()
        answer = s.makefile("rb").readline().decode()
    assert answer == f"{client} 127.0.0.1:{port}\n"


@needs_haproxy
def test_accept_proxy_behind_haproxy_before_tls(daemon, peers, pki, tmp_path):
    backend = HeaderBackend()
    haproxy_port, port = free_port(), free_port()
    peers(["haproxy", "-db", "-f"], tmp_path, "haproxy.cfg", HAPROXY_DEFAULTS + f"""
frontend fe
    bind 127.0.0.1:{haproxy_port}
    default_backend be
backend be
    server s1 127.0.0.1:{port} send-proxy-v2
""")
    wait_for_port(haproxy_port)
    log = os.path.join(str(tmp_path), "access.log")
    listen = {**cert_pairs("server"), "accept-proxy": True}
    cfg = {"access-log": log, "access-log-format": "json",
           "tunnels": [tunnel_config(port, backend.port, listen, {"send-proxy": "v1"})]}
    start(daemon, pki, cfg, name="behind-haproxy.json")  # the start-up probe sends no header: closed as invalid
    ctx = client_context(pki)
    client, _ = exchange(haproxy_port, ctx, payload=b"through the balancer")
    # HAProxy's own address is nowhere: the client's is in the log and in the header sent on.
    host, client_port = client.split(":")
    assert backend.header_from(client) == f"PROXY TCP4 {host} 127.0.0.1 {client_port} {haproxy_port}\r\n".encode()
    lines = read_log(log, "json", 2)
    assert [line["reason"] for line in lines] == ["proxy_header_invalid", "client_closed"]
    assert lines[-1]["client"] == client and lines[-1]["tls_version"] == "TLSv1.3"


def v2_header(tlv_bytes):
    block = bytes([127, 0, 0, 9, 127, 0, 0, 1]) + (4321).to_bytes(2, "big") + (443).to_bytes(2, "big")
    return SIGNATURE + b"\x21\x11" + (len(block) + tlv_bytes).to_bytes(2, "big") + block


BAD_HEADERS = {
    "garbage": b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    "truncated": b"PROXY TCP4 192.0.2.1 127.0.0.1 5",
    "v1 over 107 bytes": b"PROXY UNKNOWN " + b"x" * 100,
    "v2 TLVs over 1 KiB": v2_header(1025),
    "v2 TLV overrunning": v2_header(4) + b"\x04\x00\x05abcd",
}


def test_bad_and_slow_headers_are_closed_alone(daemon, tmp_path):
    backend = Backend()
    port, plain_port, metrics_port = free_port(), free_port(), free_port()
    log = os.path.join(str(tmp_path), "access.log")
    cfg = {"access-log": log, "access-log-format": "json", "metrics": f"127.0.0.1:{metrics_port}",
           "tunnels": [tunnel_config(port, backend.port, {"accept-proxy": True, "handshake-timeout": 1}),
                       tunnel_config(plain_port, backend.port)]}
    start(daemon, tmp_path, cfg)
    name = f"<127.0.0.1:{port} -> 127.0.0.1:{backend.port}>"

    # A client already relaying keeps working throughout; the header and the data come in one piece,
    # and the backend gets the data alone.
    good = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    good.sendall(b"PROXY TCP6 2001:db8::7 ::1 1234 443\r\nfirst")
    assert recv_exact(good, 5) == b"first"

    clients = {}
    for what, header in BAD_HEADERS.items():
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        clients["%s:%d" % s.getsockname()] = what
        s.sendall(header)
        if what == "truncated":
            s.shutdown(socket.SHUT_WR)
        wait_closed(s)
        s.close()
    slow = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) for _ in range(2)]
    slow[0].sendall(b"PROXY TCP4 ")
    for s in slow:
        clients["%s:%d" % s.getsockname()] = "slow"
    started = time.monotonic()
    for s in slow:
        wait_closed(s)
    assert time.monotonic() - started >= 0.9

    good.sendall(b"second")
    assert recv_exact(good, 6) == b"second"
    # A balancer's health check (LOCAL) keeps the connection's own address.
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as check:
        local = "%s:%d" % check.getsockname()
        check.sendall(SIGNATURE + b"\x20\x00\x00\x00" + b"check")
        assert recv_exact(check, 5) == b"check"
    good.close()

    # good, the bad headers, the slow two, the check, and each tunnel's start-up probe
    lines = read_log(log, "json", 1 + len(BAD_HEADERS) + 2 + 1 + 2)
    by_client = {line["client"]: line for line in lines}
    for client, what in clients.items():
        expected = "proxy_header_timeout" if what == "slow" else "proxy_header_invalid"
        assert by_client[client]["reason"] == expected, what
        assert "backend" not in by_client[client], what
    assert by_client["[2001:db8::7]:1234"]["bytes_from_client"] == str(len(b"firstsecond"))
    assert by_client[local]["reason"] == "client_closed"

    samples = parse(get(metrics_port, "/metrics")[2])
    closed = "pellaquin_connections_closed_total"
    # The start-up probe sent no header either.
    assert value(samples, closed, tunnel=name, reason="proxy_header_invalid") == len(BAD_HEADERS) + 1
    assert value(samples, closed, tunnel=name, reason="proxy_header_timeout") == 2
    # A tunnel without the key shows what it always showed.
    plain = f"<127.0.0.1:{plain_port} -> 127.0.0.1:{backend.port}>"
    assert not [key for key in samples if "proxy_header" in str(key) and plain in str(key)]


def test_headers_only_from_trusted_peers(daemon, tmp_path):
    backend = Backend()
    untrusted_port, trusted_port, metrics_port = free_port(), free_port(), free_port()
    log = os.path.join(str(tmp_path), "access.log")
    claimed = b"PROXY TCP4 192.0.2.7 127.0.0.1 4321 443\r\n"
    cfg = {"access-log": log, "access-log-format": "json", "access-log-skip": ["192.0.2.0/24"],
           "metrics": f"127.0.0.1:{metrics_port}",
           "tunnels": [tunnel_config(untrusted_port, backend.port,
                                     {"accept-proxy": True, "accept-proxy-from": ["10.0.0.0/8"]}),
                       tunnel_config(trusted_port, backend.port,
                                     {"accept-proxy": True, "accept-proxy-from": ["10.0.0.0/8", "127.0.0.0/8", "::1"]})]}
    start(daemon, tmp_path, cfg)

    # A peer outside the networks is closed before its header is believed or the backend dialed, and
    # logged under its own address, though the address it claims is one the log skips.
    with socket.create_connection(("127.0.0.1", untrusted_port), timeout=TIMEOUT) as s:
        client = "%s:%d" % s.getsockname()
        s.sendall(claimed + b"ping")
        wait_closed(s)
    # A trusted peer's header is taken as ever: the claimed address is skipped by the log.
    with socket.create_connection(("127.0.0.1", trusted_port), timeout=TIMEOUT) as s:
        s.sendall(claimed + b"ping")
        assert recv_exact(s, 4) == b"ping"

    # the untrusted client and each tunnel's start-up probe (sending no header)
    lines = read_log(log, "json", 3)
    line = next(line for line in lines if line["client"] == client)
    assert line["reason"] == "proxy_peer_untrusted" and "backend" not in line
    assert "192.0.2.7:4321" not in {line["client"] for line in lines}
    samples = parse(get(metrics_port, "/metrics")[2])
    closed = "pellaquin_connections_closed_total"
    untrusted = f"<127.0.0.1:{untrusted_port} -> 127.0.0.1:{backend.port}>"
    assert value(samples, closed, tunnel=untrusted, reason="proxy_peer_untrusted") == 2  # the probe too


def test_two_processes_share_a_port(daemon, tmp_path):
    backend = Backend()
    port = free_port()
    cfg = {"tunnels": [tunnel_config(port, backend.port, {"reuse-port": True})]}
    first = start(daemon, tmp_path, cfg)
    second = start(daemon, tmp_path, cfg, name="second.json", wait=False)
    time.sleep(1)
    assert second.proc.poll() is None
    status, _, err = first.stop()
    assert err.decode() == "SUCCESS: Start successfully.\n"
    # The second process serves the port alone now.
    for _ in range(5):
        exchange(port)
    status, _, err = second.stop()
    assert err.decode() == "SUCCESS: Start successfully.\n"


@pytest.mark.parametrize("side,key,given,error", [
    ("listen", "accept-proxy", "yes", 'accept-proxy: "yes" is not true or false'),
    ("listen", "reuse-port", 1, "reuse-port: 1 is not true or false"),
    ("connect", "send-proxy", "v3", 'send-proxy: "v3" is not "v1" or "v2"'),
    ("connect", "send-proxy", True, 'send-proxy: true is not "v1" or "v2"'),
    ("listen", "accept-proxy-from", ["10.0.0.0/33"], 'accept-proxy-from: "10.0.0.0/33" is not a network in CIDR notation'),
    ("listen", "accept-proxy-from", "10.0.0.0/8", 'accept-proxy-from: "10.0.0.0/8" is not a list of networks in CIDR notation'),
    ("listen", "accept-proxy-from", ["10.0.0.0/8"], 'accept-proxy-from: needs "accept-proxy": true'),
    ("listen", "dial-after-handshake", "yes", 'dial-after-handshake: "yes" is not true or false'),
])
def test_invalid_values_are_configuration_errors(tmp_path, side, key, given, error):
    cfg = {"tunnels": [tunnel_config(free_port(), 9, **{side: {key: given}})]}
    name = "<127.0.0.1:%d -> 127.0.0.1:9>" % cfg["tunnels"][0]["listen"]["port"]
    r = run(["--foreground", "--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path))
    assert r.returncode == 2
    assert r.stderr.decode() == f"ABORTED: Tunnel {name} {side} settings is invalid.\n         Error: {error}.\n"


def test_showcfg_shows_the_keys_only_when_set(tmp_path):
    keys = ("accept-proxy", "accept-proxy-from", "dial-after-handshake", "reuse-port")
    set_all = {"accept-proxy": True, "accept-proxy-from": ["10.0.0.0/8"], "dial-after-handshake": False, "reuse-port": True}
    for listen, connect in [({}, {}), (set_all, {"send-proxy": "v2"})]:
        cfg = {"tunnels": [tunnel_config(1, 2, listen, connect)]}
        r = run(["--showcfg", "--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path))
        assert r.returncode == 0, r.stderr
        shown = displayed(r)["tunnels"][0]
        assert {k: v for k, v in shown["listen"].items() if k in keys} == listen
        assert {k: v for k, v in shown["connect"].items() if k == "send-proxy"} == connect
