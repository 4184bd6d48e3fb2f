"""Tunnels sharing one listening address by server name: real TLS clients asking for names, each
tunnel with its own certificate and backend, wildcards, the default tunnel, names nobody answers,
a hello sent in pieces, a PROXY header in front, reloads that change the group, and the checks."""
from collections import Counter
import os
import socket
import ssl
import time

import pytest

from pki import make_leaf
from support import (TIMEOUT, Backend, cert_pairs, clean_env, client_context, displayed, free_port, get, parse,
                     read_log, round_trip, run, start, tagged, tunnel_config, value, wait_closed, wait_for_port,
                     wait_until, write_config)

NAMES = {"a": "DNS:a.example,DNS:exact.w.example", "b": "DNS:b.example", "w": "DNS:*.w.example",
         "fallback": "DNS:localhost"}


@pytest.fixture(scope="module")
def pki(pki):
    for leaf, san in NAMES.items():
        make_leaf(pki, leaf, f"subjectAltName={san}\nextendedKeyUsage=serverAuth\n")
    return pki


def visit(port, ctx, name):
    """(common name of the certificate given, what the backend answered) for a client asking for NAME."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname=name) as tls:
            common = dict(item[0] for item in tls.getpeercert()["subject"])["commonName"]
            return common, round_trip(tls, b"hi")


def refused(port, ctx, name):
    """The TLS error a client asking for NAME gets."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with pytest.raises(ssl.SSLError) as error:
            ctx.wrap_socket(raw, server_hostname=name)
    return str(error.value)


def group(port, backends, default=True):
    names = {"a": ["a.example", "exact.w.example"], "b": ["B.Example"], "w": ["*.w.example"]}
    tunnels = [tunnel_config(port, backends[leaf].port, {**cert_pairs(leaf), "server-names": names[leaf]})
               for leaf in names]
    if default:
        tunnels.append(tunnel_config(port, backends["fallback"].port, cert_pairs("fallback")))
    return tunnels


@pytest.fixture
def backends():
    return {leaf: Backend(tagged(leaf.encode() + b":")) for leaf in NAMES}


def test_the_hello_picks_the_tunnel(daemon, pki, tmp_path, backends):
    port = free_port()
    log = os.path.join(str(tmp_path), "access.log")
    start(daemon, pki, {"access-log": log, "access-log-format": "json", "tunnels": group(port, backends)},
          name="routed.json")
    ctx = client_context(pki, check_hostname=False)  # the certificate's name is what the tests look at
    cases = [  # name asked for, tunnel (certificate and backend) that answers
        ("a.example", "a"),
        ("B.EXAMPLE", "b"),              # names match in any case
        ("x.w.example", "w"),            # a wildcard covers one label
        ("exact.w.example", "a"),        # an exact name goes before a wildcard
        ("y.x.w.example", "fallback"),   # but not two labels
        ("w.example", "fallback"),
        ("unknown.example", "fallback"),
        (None, "fallback"),              # no name at all
    ]
    for name, leaf in cases:
        assert visit(port, ctx, name) == (leaf, leaf.encode() + b":hi"), name

    # Lines come in the order connections end, on any engine thread.
    probes = 4  # the start-up waits for the port once per tunnel, and sends no hello
    lines = read_log(log, "json", probes + len(cases))
    fallback = f"<127.0.0.1:{port} -> 127.0.0.1:{backends['fallback'].port}>"
    assert Counter((line["tunnel"], line["reason"]) for line in lines) == {
        (fallback, "client_handshake_failed"): probes,
        (f"<127.0.0.1:{port} a.example,exact.w.example -> 127.0.0.1:{backends['a'].port}>", "client_closed"): 2,
        (f"<127.0.0.1:{port} B.Example -> 127.0.0.1:{backends['b'].port}>", "client_closed"): 1,
        (f"<127.0.0.1:{port} *.w.example -> 127.0.0.1:{backends['w'].port}>", "client_closed"): 1,
        (fallback, "client_closed"): 4}


def test_a_name_nobody_answers_is_refused(daemon, pki, tmp_path, backends):
    port, metrics_port = free_port(), free_port()
    log = os.path.join(str(tmp_path), "access.log")
    cfg = {"access-log": log, "access-log-format": "json", "metrics": f"127.0.0.1:{metrics_port}",
           "tunnels": group(port, backends, default=False)}
    start(daemon, pki, cfg, name="no-default.json")
    ctx = client_context(pki, check_hostname=False)
    assert "UNRECOGNIZED_NAME" in refused(port, ctx, "unknown.example")
    assert "UNRECOGNIZED_NAME" in refused(port, ctx, None)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        raw.sendall(b"GET / HTTP/1.0\r\n\r\n")  # not TLS at all: closed without an answer
        wait_closed(raw)
    assert visit(port, ctx, "a.example") == ("a", b"a:hi")  # the others go on

    lines = read_log(log, "json", 3 + 4)  # after the start-up's probe of each tunnel
    assert Counter(line["reason"] for line in lines) == {
        "client_handshake_failed": 3 + 1, "unknown_server_name": 2, "client_closed": 1}
    assert all("backend" not in line for line in lines if line["reason"] != "client_closed")  # nothing dialed
    # Before its hello names a tunnel a connection belongs to the first one.
    first = f"<127.0.0.1:{port} a.example,exact.w.example -> 127.0.0.1:{backends['a'].port}>"
    assert {line["tunnel"] for line in lines} == {first}
    samples = parse(get(metrics_port, "/metrics")[2])
    assert value(samples, "pellaquin_connections_closed_total", tunnel=first, reason="unknown_server_name") == 2
    assert value(samples, "pellaquin_connections_accepted_total", tunnel=first) == 3 + 4


def in_two_records(hello, cut=40):
    """The hello's one record as two, the server name in the second."""
    body = hello[5:]
    return b"".join(hello[:3] + len(part).to_bytes(2, "big") + part for part in (body[:cut], body[cut:]))


def handshake_in_pieces(raw, ctx, name, before=b"", frame=lambda hello: hello):
    """A TLS handshake over RAW whose hello (as FRAME puts it in records) goes out in three pieces with
    pauses between them, after BEFORE; the common name of the certificate given."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = ctx.wrap_bio(incoming, outgoing, server_hostname=name)
    with pytest.raises(ssl.SSLWantReadError):
        client.do_handshake()
    hello = frame(outgoing.read())
    raw.sendall(before + hello[:3])
    for piece in (hello[3:40], hello[40:]):
        time.sleep(0.3)
        raw.sendall(piece)
    while True:
        data = raw.recv(65536)
        assert data, "closed during the handshake"
        incoming.write(data)
        try:
            client.do_handshake()
            break
        except ssl.SSLWantReadError:
            pass
    raw.sendall(outgoing.read())
    return dict(item[0] for item in client.getpeercert()["subject"])["commonName"]


def test_a_hello_in_pieces_behind_a_proxy_header(daemon, pki, tmp_path, backends):
    port = free_port()
    tunnels = group(port, backends)
    for tunnel in tunnels:
        tunnel["listen"]["accept-proxy"] = True
    log = os.path.join(str(tmp_path), "access.log")
    start(daemon, pki, {"access-log": log, "access-log-format": "json", "tunnels": tunnels}, name="pieces.json")
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        header = b"PROXY TCP4 192.0.2.7 127.0.0.1 4321 443\r\n"
        ctx = client_context(pki, check_hostname=False)
        assert handshake_in_pieces(raw, ctx, "b.example", before=header) == "b"
    lines = read_log(log, "json", 4 + 1)
    routed = [line for line in lines if line["client"] == "192.0.2.7:4321"]
    assert len(routed) == 1 and routed[0]["tunnel"] == f"<127.0.0.1:{port} B.Example -> 127.0.0.1:{backends['b'].port}>"


def test_a_hello_in_two_records_reaches_its_named_tunnel(daemon, pki, tmp_path, backends):
    port = free_port()
    start(daemon, pki, {"tunnels": group(port, backends)}, name="records.json")
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        ctx = client_context(pki, check_hostname=False)
        assert handshake_in_pieces(raw, ctx, "b.example", frame=in_two_records) == "b"


def opened_with_part_of_a_hello(port, count):
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) for _ in range(count)]
    for s in sockets:
        try:
            s.sendall(b"\x16\x03\x01\x02\x00\x01")  # a hello's first bytes, the rest never comes
        except OSError:
            pass  # refused already
    return sockets


def still_open(s):
    s.settimeout(0.1)
    try:
        return s.recv(1) != b""
    except socket.timeout:
        return True
    except OSError:
        return False


def test_connections_waiting_for_their_hello_count_against_the_front_tunnel(daemon, pki, tmp_path, backends):
    port, metrics_port = free_port(), free_port()
    tunnels = group(port, backends)
    for tunnel in tunnels:
        tunnel["listen"]["max-connections"] = 5
    start(daemon, pki, {"metrics": f"127.0.0.1:{metrics_port}", "tunnels": tunnels}, name="waiting.json")
    front = f"<127.0.0.1:{port} -> 127.0.0.1:{backends['fallback'].port}>"
    active = "pellaquin_connections_active"
    wait_until(lambda: not value(parse(get(metrics_port, "/metrics")[2]), active, tunnel=front),
               "the start's probes of the port to go")
    waiting = opened_with_part_of_a_hello(port, 20)
    time.sleep(0.5)
    assert sum(still_open(s) for s in waiting) == 5
    samples = parse(get(metrics_port, "/metrics")[2])
    assert value(samples, active, tunnel=front) == 5
    assert value(samples, "pellaquin_connections_closed_total", tunnel=front, reason="connection_limit") == 15
    for s in waiting:
        s.close()
    time.sleep(0.5)
    # A client that stops part-way through its hello is closed at once, not at the deadline.
    with opened_with_part_of_a_hello(port, 1)[0] as quitter:
        quitter.shutdown(socket.SHUT_WR)
        wait_closed(quitter)
    # Once they are gone, a client asking for another tunnel is counted there, not in the front one.
    assert visit(port, client_context(pki, check_hostname=False), "a.example") == ("a", b"a:hi")
    samples = parse(get(metrics_port, "/metrics")[2])
    assert value(samples, active, tunnel=front) == 0
    first = f"<127.0.0.1:{port} a.example,exact.w.example -> 127.0.0.1:{backends['a'].port}>"
    assert value(samples, "pellaquin_connections_accepted_total", tunnel=first) == 1


def test_one_deadline_covers_the_proxy_header_the_hello_and_the_handshake(daemon, pki, tmp_path, backends):
    port = free_port()
    tunnels = group(port, backends)
    for tunnel in tunnels:
        tunnel["listen"].update({"accept-proxy": True, "handshake-timeout": 3})
    log = os.path.join(str(tmp_path), "access.log")
    start(daemon, pki, {"access-log": log, "access-log-format": "json", "tunnels": tunnels}, name="deadline.json")
    # Each step comes within the time-out of the one before, the whole well beyond it.
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        started = time.monotonic()
        time.sleep(2.5)
        raw.sendall(b"PROXY TCP4 192.0.2.7 127.0.0.1 4321 443\r\n")
        wait_closed(raw)
        elapsed = time.monotonic() - started
    # 3 s after the accept, give or take the once-a-second sweep; a window per step would take 5.5 s
    assert 3 <= elapsed < 5
    lines = read_log(log, "json", 4 + 1)
    assert [line["reason"] for line in lines if line["client"] == "192.0.2.7:4321"] == ["client_handshake_timeout"]


def test_reload_changes_the_group_on_the_same_listener(tmp_path, pki, running, backends):
    port = free_port()
    folder = str(tmp_path)
    for leaf in NAMES:
        for ext in ("pem", "key"):
            os.symlink(os.path.join(pki, f"{leaf}.{ext}"), os.path.join(folder, f"{leaf}.{ext}"))
    a, b, w, fallback = group(port, backends)
    cfg = write_config(folder, {"tunnels": [a, fallback]})
    daemon = running(folder, cfg)
    wait_for_port(port)
    ctx = client_context(pki, check_hostname=False)
    open_before = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT),
                                  server_hostname="a.example")
    assert round_trip(open_before, b"1") == b"a:1"
    assert visit(port, ctx, "b.example")[0] == "fallback"

    write_config(folder, {"tunnels": [a, b, w]})  # two added, the default removed
    daemon.reload()
    assert "0 changed, 2 added, 1 removed, 1 unchanged." in daemon.stderr()
    assert visit(port, ctx, "b.example") == ("b", b"b:hi")
    assert visit(port, ctx, "x.w.example") == ("w", b"w:hi")
    assert "UNRECOGNIZED_NAME" in refused(port, ctx, "unknown.example")
    assert round_trip(open_before, b"2") == b"a:2"  # the listener and its connections stayed

    # one tunnel alone, no names
    write_config(folder, {"tunnels": [tunnel_config(port, backends["b"].port, cert_pairs("a"))]})
    daemon.reload(count=2)
    assert "0 changed, 1 added, 3 removed, 0 unchanged." in daemon.stderr()
    assert visit(port, ctx, "unknown.example") == ("a", b"b:hi")
    assert round_trip(open_before, b"3") == b"a:3"
    open_before.close()
    assert daemon.stop()


def test_an_address_shared_without_names_still_fails_to_listen(daemon, pki, tmp_path, backends):
    port = free_port()
    cfg = {"tunnels": [tunnel_config(port, backends[leaf].port, cert_pairs(leaf)) for leaf in ("a", "b")]}
    d = start(daemon, pki, cfg, name="shared.json")
    assert visit(port, client_context(pki, check_hostname=False), "b.example") == ("a", b"a:hi")
    _, _, err = d.stop()
    assert f"Failed to start tunnel: <127.0.0.1:{port} -> 127.0.0.1:{backends['b'].port}>." in err.decode()


@pytest.mark.parametrize("names,second,error", [
    (["a..example"], None, 'server-names: "a..example" is not a host name or "*." and a host name.'),
    ("a.example", None, 'server-names: "a.example" is not a list of server names.'),
    (["a.example"], ["A.example"], 'server-names: "A.example" is a name of tunnel'),
    (["a.example"], "plain", "server-names: the tunnels sharing 127.0.0.1:"),
])
def test_bad_server_names_end_the_start(pki, tmp_path, names, second, error):
    port = free_port()
    tunnels = [tunnel_config(port, 1, {**cert_pairs("a"), "server-names": names})]
    if second == "plain":
        tunnels.append(tunnel_config(port, 2, timeout=None))
    elif second:
        tunnels.append(tunnel_config(port, 2, {**cert_pairs("b"), "server-names": second}))
    cfg = write_config(pki, {"tunnels": tunnels}, name="bad-names.json")
    result = run(["--foreground", "--mono", "--config", cfg], env=clean_env(tmp_path))
    assert result.returncode == 2
    stderr = result.stderr.decode()
    assert "listen settings is invalid." in stderr and error in stderr, stderr


def test_server_names_are_shown_only_when_set(pki, tmp_path):
    port = free_port()
    tunnels = [tunnel_config(port, 1, {**cert_pairs("a"), "server-names": ["a.example"]}),
               tunnel_config(port, 2, cert_pairs("b"))]
    cfg = write_config(pki, {"tunnels": tunnels}, name="shown.json")
    shown = displayed(run(["--showcfg", "--mono", "--config", cfg], env=clean_env(tmp_path)))["tunnels"]
    assert shown[0]["listen"]["server-names"] == ["a.example"]
    assert "server-names" not in shown[1]["listen"]
