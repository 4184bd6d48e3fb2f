"""Certificates ordered over ACME from a real CA (pebble), validated by TLS-ALPN-01 on the tunnel's own
listener: first issuance, restarts from storage, renewal, an unreachable CA, external account binding, two
processes sharing the storage, and the settings' checks."""
import base64
import datetime
import json
import os
import time
import socket
import ssl
import stat

import pytest
from cryptography import x509

from acme_ca import EAB_KEY, EAB_KID, Pebble, RenewalInfoCA, Resolver, needs_pebble, pebble_pki
from support import (Backend, TIMEOUT, clean_env, displayed, free_port, get, parse, round_trip, run, value,
                     wait_for_port, wait_until, write_config)

pytestmark = needs_pebble

NAMES = ["www.pellaquin.test", "pellaquin.test"]
ISSUED = "SUCCESS: Certificate for www.pellaquin.test, pellaquin.test issued by"


@pytest.fixture(scope="module")
def acme_pki(pki):
    return pebble_pki(pki)


@pytest.fixture(scope="module")
def resolver(tmp_path_factory):
    r = Resolver(str(tmp_path_factory.mktemp("dns")))
    yield r
    r.stop()


@pytest.fixture
def pebble(tmp_path, acme_pki, resolver):
    """Starts pebbles (keyword arguments of Pebble) for a test; stops them at its end."""
    started = []

    def start(**kw):
        folder = tmp_path / f"pebble{len(started)}"
        folder.mkdir()
        started.append(Pebble(str(folder), acme_pki, resolver, **kw))
        return started[-1]

    yield start
    for p in started:
        p.stop()


@pytest.fixture
def backend():
    b = Backend()
    yield b
    b.close()


@pytest.fixture
def tunnels(running):
    """Runs pellaquin in the foreground on a configuration with one ACME tunnel; returns the Running."""
    def start(folder, ca, backend_port, names=NAMES, storage="storage", extra_acme=None, listen=None, env=None,
              top=None):
        cfg = {**(top or {}), "acme": {"directory": ca.directory, "email": "ops@example.com", "storage": storage, "ca": ca.ca,
                        **(extra_acme or {})},
               "tunnels": [{"listen": {"address": "127.0.0.1", "port": ca.tls_port,
                                       "certs": [{"acme": names}], **(listen or {})},
                            "connect": {"address": "127.0.0.1", "port": backend_port}}]}
        folder.mkdir(exist_ok=True)
        return running(folder, write_config(folder, cfg), env=env)
    return start


def handshake(port, name, cafile=None, alpn=None):
    """The leaf certificate (DER) a handshake for NAME got; raises on a failed handshake."""
    context = ssl.create_default_context(cadata=cafile) if cafile else ssl._create_unverified_context()
    if alpn:
        context.set_alpn_protocols(alpn)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with context.wrap_socket(raw, server_hostname=name) as conn:
            return conn.getpeercert(binary_form=True)


def serial(der):
    return x509.load_der_x509_certificate(der).serial_number


def unix(naive_utc):
    return naive_utc.replace(tzinfo=datetime.timezone.utc).timestamp()


def stored_files(storage):
    return [os.path.join(root, name) for root, _, names in os.walk(storage) for name in names]


def test_first_issuance_serves_the_certificate_and_a_restart_takes_it_from_storage(tmp_path, pebble, backend, tunnels):
    ca = pebble()
    metrics = free_port()
    run1 = tunnels(tmp_path / "one", ca, backend.port, top={"metrics": f"127.0.0.1:{metrics}"})
    run1.wait_for(ISSUED)
    wait_for_port(metrics)
    assert get(metrics, "/healthz")[::2] == (200, "ok\n")
    samples = parse(get(metrics, "/metrics")[2])
    labels = {"certificate": "www.pellaquin.test", "tunnel": f"<127.0.0.1:{ca.tls_port} -> 127.0.0.1:{backend.port}>"}
    assert value(samples, "pellaquin_acme_orders_total", result="success", **labels) == 1
    assert value(samples, "pellaquin_acme_orders_total", result="failure", **labels) == 0
    leaf = x509.load_der_x509_certificate(handshake(ca.tls_port, "www.pellaquin.test"))
    begins, expires = unix(leaf.not_valid_before), unix(leaf.not_valid_after)
    assert value(samples, "pellaquin_certificate_not_after_seconds", file="acme:www.pellaquin.test", side="listen",
                 subject="CN=www.pellaquin.test", tunnel=labels["tunnel"]) == expires
    # Renewal at two thirds of the lifetime, up to a twentieth of it earlier.
    renewal = value(samples, "pellaquin_acme_next_renewal_timestamp_seconds", **labels)
    lifetime = expires - begins
    assert begins + lifetime * (2 / 3 - 1 / 20) - 1 <= renewal <= begins + lifetime * 2 / 3 + 1
    root = ca.root_pem()
    # Verified against the CA's root, for each name, and relaying.
    for name in NAMES:
        context = ssl.create_default_context(cadata=root)
        with socket.create_connection(("127.0.0.1", ca.tls_port), timeout=TIMEOUT) as raw:
            with context.wrap_socket(raw, server_hostname=name) as conn:
                assert round_trip(conn, b"hello") == b"hello"
    first = serial(handshake(ca.tls_port, "www.pellaquin.test"))

    # A validation handshake for a name not being validated gets an alert, whichever name it asks for.
    for name in ("other.test", "www.pellaquin.test"):
        with pytest.raises(ssl.SSLError, match="UNRECOGNIZED_NAME"):
            handshake(ca.tls_port, name, alpn=["acme-tls/1"])
    # Offering it beside other protocols is an ordinary handshake.
    assert serial(handshake(ca.tls_port, "www.pellaquin.test", alpn=["acme-tls/1", "http/1.1"])) == first

    storage = tmp_path / "one" / "storage"
    assert stat.S_IMODE(os.stat(storage).st_mode) == 0o700
    for root_dir, dirs, _ in os.walk(storage):
        for d in dirs:
            assert stat.S_IMODE(os.stat(os.path.join(root_dir, d)).st_mode) == 0o700, d
    for path in stored_files(storage):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, path
    assert not [p for p in stored_files(storage) if ".new." in p]  # nothing half-written left

    assert run1.stop()
    orders = ca.orders()
    run2 = tunnels(tmp_path / "one", ca, backend.port)
    wait_until(lambda: _served(ca.tls_port) == first, "the stored certificate served")
    assert ISSUED not in run2.stderr()
    assert ca.orders() == orders


def _served(port):
    try:
        return serial(handshake(port, "www.pellaquin.test"))
    except OSError:
        return None


def test_renewal_of_a_short_lived_certificate_keeps_connections_relaying(tmp_path, pebble, backend, tunnels):
    ca = pebble(validity=15)  # due at about 10 s
    run1 = tunnels(tmp_path / "r", ca, backend.port)
    run1.wait_for(ISSUED)
    first = serial(handshake(ca.tls_port, "www.pellaquin.test"))
    context = ssl._create_unverified_context()
    with socket.create_connection(("127.0.0.1", ca.tls_port), timeout=TIMEOUT) as raw:
        with context.wrap_socket(raw, server_hostname="www.pellaquin.test") as conn:
            assert round_trip(conn, b"before") == b"before"
            run1.wait_for(ISSUED, count=2)
            assert round_trip(conn, b"after") == b"after"
    assert serial(handshake(ca.tls_port, "www.pellaquin.test")) != first


def test_an_unreachable_ca_is_retried_with_growing_pauses_while_the_certificate_stays(tmp_path, pebble, backend,
                                                                                       tunnels):
    ca = pebble(validity=30)  # due at about 20 s, still valid after three retries
    env = dict(clean_env(tmp_path), PELLAQUIN_ACME_RETRY_SECONDS="1")
    run1 = tunnels(tmp_path / "u", ca, backend.port, env=env)
    run1.wait_for(ISSUED)
    first = serial(handshake(ca.tls_port, "www.pellaquin.test"))
    ca.stop()
    run1.wait_for("trying again in 4 s")
    err = run1.stderr()
    assert err.index("trying again in 1 s") < err.index("trying again in 2 s") < err.index("trying again in 4 s")
    assert "Failed to obtain a certificate for www.pellaquin.test, pellaquin.test from " + ca.directory in err
    assert "Couldn't connect to server" in err  # the cause, as the request failed
    assert serial(handshake(ca.tls_port, "www.pellaquin.test")) == first


def test_without_a_certificate_handshakes_fail_and_the_process_is_not_ready(tmp_path, pebble, backend, tunnels):
    ca = pebble()
    ca.stop()  # nothing answers at the directory
    env = dict(clean_env(tmp_path), PELLAQUIN_ACME_RETRY_SECONDS="1")
    metrics = free_port()
    run1 = tunnels(tmp_path / "n", ca, backend.port, env=env, top={"metrics": f"127.0.0.1:{metrics}"})
    run1.wait_for("trying again in 1 s")
    with pytest.raises(ssl.SSLError, match="HANDSHAKE_FAILURE"):
        handshake(ca.tls_port, "www.pellaquin.test")
    assert get(metrics, "/healthz")[::2] == (503, "not ready\n")
    samples = parse(get(metrics, "/metrics")[2])
    tunnel = f"<127.0.0.1:{ca.tls_port} -> 127.0.0.1:{backend.port}>"
    assert value(samples, "pellaquin_acme_orders_total", certificate="www.pellaquin.test", result="failure",
                 tunnel=tunnel) >= 1
    assert value(samples, "pellaquin_listening", tunnel=tunnel) == 1  # it listens; it has nothing to present yet


def test_external_account_binding(tmp_path, pebble, backend, tunnels):
    ca = pebble(eab=True)
    env = dict(clean_env(tmp_path), PELLAQUIN_ACME_RETRY_SECONDS="60")
    # Without a binding the CA refuses the account, and the warning says why.
    unbound = tunnels(tmp_path / "none", ca, backend.port, env=env)
    unbound.wait_for("trying again in 60 s")
    assert "externalAccountRequired" in unbound.stderr()
    assert unbound.stop()
    bound = tunnels(tmp_path / "bound", ca, backend.port, extra_acme={"eab-kid": EAB_KID, "eab-hmac-key": EAB_KEY})
    bound.wait_for(ISSUED)


def test_two_processes_sharing_storage_order_once(tmp_path, pebble, backend, tunnels):
    ca = pebble()
    storage = str(tmp_path / "shared")
    runs = [tunnels(tmp_path / f"p{i}", ca, backend.port, storage=storage, listen={"reuse-port": True})
            for i in range(2)]
    wait_until(lambda: sum(r.stderr().count(ISSUED) for r in runs) >= 1, "one issuance")
    issued = [r for r in runs if ISSUED in r.stderr()]
    other = next(r for r in runs if r is not issued[0])
    assert len(issued) == 1 and ca.orders() == 1
    # The other process takes the stored certificate: every handshake, whichever process accepts it, gets it.
    kept = next(p for p in stored_files(storage) if p.endswith("-ecdsa.pem"))
    want = x509.load_pem_x509_certificate(open(kept, "rb").read()).serial_number
    wait_until(lambda: {_served(ca.tls_port) for _ in range(8)} == {want}, "both processes serving one certificate",
               timeout=15)
    assert ISSUED not in other.stderr() and ca.orders() == 1


BAD = [
    ({"acme": {"storage": "s"}}, "directory: is required"),
    ({"acme": {"directory": "http://ca/dir", "storage": "s"}}, '"http://ca/dir" is not an https:// URL'),
    ({"acme": {"directory": "https://ca/dir", "storage": "s", "key-type": "dsa"}},
     'key-type: "dsa" is not "ecdsa" or "rsa"'),
    ({"acme": {"directory": "https://ca/dir", "storage": "s", "eab-kid": "k"}}, "an external account binding needs both"),
    ({"acme": {"directory": "https://ca/dir", "storage": "s", "ca": "missing.pem"}}, "ca: cannot read"),
    ({}, 'certs: an "acme" entry needs the top-level "acme" object'),
]


@pytest.mark.parametrize("top, message", BAD, ids=[m for _, m in BAD])
def test_bad_values_are_setting_errors(tmp_path, top, message):
    cfg = {**top, "tunnels": [{"listen": {"address": "127.0.0.1", "port": 1, "certs": [{"acme": ["a.test"]}]},
                               "connect": {"address": "127.0.0.1", "port": 2}}]}
    result = run(["--foreground", "--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path))
    assert result.returncode == 2
    assert message in result.stderr.decode()


def test_showcfg_masks_the_binding_key(tmp_path):
    cfg = {"acme": {"directory": "https://ca/dir", "storage": "s", "eab-kid": "k", "eab-hmac-key": "c2VjcmV0"},
           "tunnels": [{"listen": {"address": "127.0.0.1", "port": 1, "certs": [{"acme": ["a.test"]}]},
                        "connect": {"address": "127.0.0.1", "port": 2}}]}
    shown = displayed(run(["--showcfg", "--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path)))
    assert shown["acme"] == {"directory": "https://ca/dir", "storage": "s", "eab-kid": "k", "eab-hmac-key": "********"}
    assert shown["tunnels"][0]["listen"]["certs"][0]["acme"] == ["a.test"]


def test_reload_adds_and_removes_an_entry(tmp_path, pki, pebble, backend, running):
    ca = pebble()
    files = {"cert": os.path.join(pki, "server.pem"), "key": os.path.join(pki, "server.key")}

    def config(certs):
        return {"acme": {"directory": ca.directory, "storage": "storage", "ca": ca.ca},
                "tunnels": [{"listen": {"address": "127.0.0.1", "port": ca.tls_port, "certs": certs},
                             "connect": {"address": "127.0.0.1", "port": backend.port}}]}

    path = write_config(tmp_path, config([files]))
    run1 = running(tmp_path, path)
    run1.wait_for("SUCCESS: Start successfully.")
    wait_for_port(ca.tls_port)
    from_file = serial(handshake(ca.tls_port, "www.pellaquin.test"))

    write_config(tmp_path, config([files, {"acme": NAMES}]))
    run1.reload()
    run1.wait_for(ISSUED)
    issued = serial(handshake(ca.tls_port, "www.pellaquin.test"))
    assert issued != from_file
    assert serial(handshake(ca.tls_port, "localhost")) == from_file  # chosen by name, as ever

    write_config(tmp_path, config([files]))
    run1.reload(count=2)
    assert serial(handshake(ca.tls_port, "www.pellaquin.test")) == from_file
    assert ca.orders() == 1


def test_a_reload_cannot_bring_acme_to_a_process_started_without_it(tmp_path, pki, backend, running):
    files = {"cert": os.path.join(pki, "server.pem"), "key": os.path.join(pki, "server.key")}
    port = free_port()
    cfg = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port, "certs": [files]},
                        "connect": {"address": "127.0.0.1", "port": backend.port}}]}
    path = write_config(tmp_path, cfg)
    run1 = running(tmp_path, path)
    run1.wait_for("SUCCESS: Start successfully.")
    cfg["acme"] = {"directory": "https://127.0.0.1:1/dir", "storage": "storage"}
    cfg["tunnels"][0]["listen"]["certs"].append({"acme": NAMES})
    write_config(tmp_path, cfg)
    run1.reload(text="the previous configuration stays")
    assert 'acme: the "acme" object takes effect at the next start' in run1.stderr()


def test_an_oversized_answer_from_the_ca_is_a_failed_attempt(tmp_path, pki, backend, running):
    """A broken or hostile CA costs one failed attempt: its answer is read up to 1 MiB, no further."""
    import http.server
    import threading

    class Endless(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            try:
                for _ in range(64):
                    self.wfile.write(b" " * 65536)
            except OSError:
                pass  # the client gave up, as it should

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Endless)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        port = free_port()
        cfg = {"acme": {"directory": f"https://127.0.0.1:{server.server_address[1]}/dir", "storage": "storage",
                        "ca": os.path.join(pki, "ca.pem")},
               "tunnels": [{"listen": {"address": "127.0.0.1", "port": port, "certs": [{"acme": NAMES}]},
                            "connect": {"address": "127.0.0.1", "port": backend.port}}]}
        run1 = running(tmp_path, write_config(tmp_path, cfg))
        run1.wait_for("trying again in 60 s")
        assert "the answer is too large" in run1.stderr()
    finally:
        server.shutdown()
        server.server_close()


def cert_id(der):
    """The name a CA's renewal information knows a certificate by, as the cryptography package reads it."""
    leaf = x509.load_der_x509_certificate(der)
    key_id = leaf.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value.key_identifier
    number = leaf.serial_number
    serial_bytes = number.to_bytes(number.bit_length() // 8 + 1, "big")  # DER: a leading zero when the top bit is set
    return ".".join(base64.urlsafe_b64encode(b).rstrip(b"=").decode() for b in (key_id, serial_bytes))


def window(start, end, headers=None):
    """A renewal information answer suggesting START to END (Unix seconds)."""
    def rfc3339(t):
        return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return 200, headers or {}, json.dumps({"suggestedWindow": {"start": rfc3339(start), "end": rfc3339(end)}}).encode()


@pytest.fixture
def renewal_ca(pebble, acme_pki):
    """Starts a pebble behind a directory offering renewal information answered by answer(cert_id)."""
    started = []

    def start(answer):
        started.append(RenewalInfoCA(pebble(), acme_pki, answer))
        return started[-1]

    yield start
    for ca in started:
        ca.stop()


def next_renewal(metrics, ca, backend):
    samples = parse(get(metrics, "/metrics")[2])
    return value(samples, "pellaquin_acme_next_renewal_timestamp_seconds", certificate="www.pellaquin.test",
                 tunnel=f"<127.0.0.1:{ca.tls_port} -> 127.0.0.1:{backend.port}>")


def on_schedule(renewal, der):
    """Whether RENEWAL is the usual one for the certificate: two thirds of its lifetime, a twentieth earlier at most."""
    leaf = x509.load_der_x509_certificate(der)
    begins, expires = unix(leaf.not_valid_before), unix(leaf.not_valid_after)
    lifetime = expires - begins
    return begins + lifetime * (2 / 3 - 1 / 20) - 1 <= renewal <= begins + lifetime * 2 / 3 + 1


def test_a_renewal_window_in_the_past_renews_a_long_lived_certificate_at_once(tmp_path, renewal_ca, backend,
                                                                              tunnels):
    far = time.time() + 20 * 365 * 86400

    def answer(asked):  # the first certificate is overdue; its successor is not
        if asked == ca.asked[0]:
            return window(time.time() - 7200, time.time() - 3600)
        return window(far, far + 86400)

    ca = renewal_ca(answer)
    metrics = free_port()
    run1 = tunnels(tmp_path / "past", ca, backend.port, top={"metrics": f"127.0.0.1:{metrics}"})
    run1.wait_for(ISSUED)
    first = handshake(ca.tls_port, "www.pellaquin.test")
    run1.wait_for(ISSUED, count=2)
    wait_until(lambda: len(ca.asked) == 2, "the renewed certificate's renewal information asked for")
    second = handshake(ca.tls_port, "www.pellaquin.test")
    assert serial(second) != serial(first) and ca.pebble.orders() == 2
    assert ca.asked == [cert_id(first), cert_id(second)]
    # A window after the usual time leaves it.
    wait_for_port(metrics)
    assert on_schedule(next_renewal(metrics, ca, backend), second)
    assert "renewal information" not in run1.stderr()


HOUR = 3600
ANSWERS = [
    ("an earlier window moves the renewal into it", lambda now: window(now + HOUR, now + 2 * HOUR), None),
    ("a window ending before it starts", lambda now: window(now + 2 * HOUR, now + HOUR),
     "the suggested window ends before it starts"),
    ("no such certificate", lambda now: (404, {"Content-Type": "application/problem+json"}, json.dumps(
        {"type": "urn:ietf:params:acme:error:malformed", "detail": "no such certificate"}).encode()),
     "404 malformed: no such certificate"),
    ("not JSON", lambda now: (200, {"Retry-After": "1"}, b"<html>"), "the renewal information is not a JSON object"),
    ("no window", lambda now: (200, {}, b'{"explanationURL": "https://ca.test/why"}'),
     "the renewal information has no suggested window"),
    ("oversized", lambda now: (200, {}, b" " * (2 << 20)), "the answer is too large"),
]


@pytest.mark.parametrize("make, error", [a[1:] for a in ANSWERS], ids=[a[0] for a in ANSWERS])
def test_renewal_information_moves_the_next_renewal_or_warns_once_and_is_ignored(tmp_path, renewal_ca, backend,
                                                                                 tunnels, make, error):
    answered = []

    def answer(asked):
        answered.append(time.time())
        return make(answered[0])

    ca = renewal_ca(answer)
    metrics = free_port()
    run1 = tunnels(tmp_path / "ari", ca, backend.port, top={"metrics": f"127.0.0.1:{metrics}"})
    run1.wait_for(ISSUED)
    leaf = handshake(ca.tls_port, "www.pellaquin.test")
    wait_until(lambda: answered, "the renewal information asked for")
    wait_for_port(metrics)
    if error is None:
        wait_until(lambda: not on_schedule(next_renewal(metrics, ca, backend), leaf), "the renewal moved")
        assert answered[0] + HOUR - 1 <= next_renewal(metrics, ca, backend) <= answered[0] + 2 * HOUR + 1
        assert "renewal information" not in run1.stderr()
    else:
        run1.wait_for("Ignored the renewal information for www.pellaquin.test, pellaquin.test from " + ca.directory)
        err = run1.stderr()
        assert err.count("Ignored the renewal information") == 1 and error in err
        assert on_schedule(next_renewal(metrics, ca, backend), leaf)
    assert ca.asked == [cert_id(leaf)] and ca.pebble.orders() == 1
