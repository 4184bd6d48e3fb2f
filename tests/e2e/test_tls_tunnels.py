"""TLS tunnels with real peers: termination with client authentication and pinning, origination
with the three kinds of backend verification, custom settings seen by the peer, TLS to TLS."""
import hashlib
import os
import socket
import ssl
import subprocess
import time

import pytest

from support import (TIMEOUT, Backend, cert_pairs, clean_env, client_context, free_port, run, server_context, start,
                     start_tunnel, tunnel_config, wait_for_port, write_config)


def exchange(port, ctx, data=b"ping", server_name="localhost"):
    """Sends data through a TLS connection and returns what comes back, or None when the
    handshake or the connection fails."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
            with ctx.wrap_socket(raw, server_hostname=server_name) as tls:
                tls.sendall(data)
                got = b""
                while len(got) < len(data):
                    chunk = tls.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                return got or None
    except (OSError, ssl.SSLError):
        return None


def plain_exchange(port, data=b"ping"):
    """What comes back through a plain connection; b"" when it is closed (or reset, as a
    connection closed with unread bytes is) without data."""
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as c:
        try:
            c.sendall(data)
            while len(got) < len(data):
                chunk = c.recv(65536)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
    return got


@pytest.fixture
def tunnel(daemon, tmp_path, pki):
    """Starts pellaquin --foreground --mono with one tunnel; returns (process, listen port)."""
    def start(listen=None, connect=None, backend_port=None, wait=True):
        return start_tunnel(daemon, pki, backend_port, listen, connect, home=tmp_path, wait=wait)
    return start


@pytest.mark.smoke
def test_termination_with_curl(tunnel, pki, tmp_path):
    (tmp_path / "index.html").write_text("hello over tls\n")
    http = subprocess.Popen(["python3", "-m", "http.server", "0", "--bind", "127.0.0.1"], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = http.stdout.readline()  # "Serving HTTP on 127.0.0.1 port N ..."
        backend_port = int(line.split(" port ")[1].split()[0])
        _, port = tunnel(listen=cert_pairs("server"), backend_port=backend_port)
        r = subprocess.run(["curl", "-sS", "--cacert", os.path.join(pki, "ca.pem"),
                            f"https://localhost:{port}/index.html"], capture_output=True, timeout=TIMEOUT)
        assert r.stdout == b"hello over tls\n", r.stderr
    finally:
        http.kill()
        http.wait()


# (client-auth, certificate the client presents) -> passes
CLIENT_AUTH = [
    ("no", None, True), ("no", "other", True),
    ("request", None, True), ("request", "other", True), ("request", "client", True),
    ("any", None, False), ("any", "other", True), ("any", "client", True),
    ("optional", None, True), ("optional", "other", False), ("optional", "client", True),
    ("required", None, False), ("required", "other", False), ("required", "client", True),
    ("REQUIRED", "other", False), (" required", None, True),
]


@pytest.mark.parametrize("mode,cert,passes", CLIENT_AUTH)
def test_client_auth_modes(tunnel, pki, mode, cert, passes):
    backend = Backend()
    _, port = tunnel(listen={**cert_pairs("server"), "client-auth": mode, "ca": ["ca.pem"]}, backend_port=backend.port)
    assert (exchange(port, client_context(pki, cert)) == b"ping") == passes


# (client-auth, ca file, certificate presented, with chain) -> passes
PINNING = [
    ("any", "client.pem", "client", False, True),
    ("any", "client.pem", "other", False, False),
    ("any", "ca.pem", "client", True, False),       # chain not verified: only the leaf counts
    ("required", "ca.pem", "client", True, True),   # verified chain: the presented CA copy counts
    ("required", "ca.pem", "client", False, False),
    ("request", "client.pem", None, False, False),  # no certificate fails the pinned check
]


@pytest.mark.parametrize("mode,ca,cert,chain,passes", PINNING)
def test_client_pinning(tunnel, pki, mode, ca, cert, chain, passes):
    backend = Backend()
    listen = {**cert_pairs("server"), "client-auth": mode, "client-verify": "cert", "ca": [ca]}
    d, port = tunnel(listen=listen, backend_port=backend.port)
    # Without the CA in its own store the client sends exactly the chain file it is given.
    assert (exchange(port, client_context(pki, cert, chain=chain, verify=False)) == b"ping") == passes
    _, _, err = d.stop()
    assert err.decode() == "SUCCESS: Start successfully.\n"  # failures are silent


# (server-verify, ca files, backend certificate, server-name) -> error text of the dial, or None
SERVER_VERIFY = [
    ("skip", [], "self", "", None),
    ("Skip", [], "self", "", "x509: "),
    ("", ["self.pem"], "self", "localhost", None),
    ("", [], "self", "localhost", "x509: "),
    ("cert", ["self.pem"], "self", "localhost", None),
    ("cert", [], "server", "localhost", "x509: "),
    ("cert", ["ca.pem"], "server", "localhost", "Failed to verify server certificate"),
    ("", ["ca.pem"], "server", "", None),            # the IP address 127.0.0.1 is in the certificate
    ("", ["ca.pem"], "server", "wrong.test", "x509: "),
]


@pytest.mark.parametrize("verify,ca,backend_cert,server_name,error", SERVER_VERIFY)
def test_backend_verification(tunnel, pki, verify, ca, backend_cert, server_name, error):
    backend = Backend(context=server_context(pki, backend_cert))
    connect = {"tls": True, "server-verify": verify, "ca": ca, "server-name": server_name}
    d, port = tunnel(connect=connect, backend_port=backend.port)
    got = plain_exchange(port)
    _, _, err = d.stop()
    err = err.decode()
    if error is None:
        assert got == b"ping" and "WARNING" not in err
    else:
        assert got == b""
        assert f"WARNING: Failed to dial to backend server: <127.0.0.1:{port} -> 127.0.0.1:{backend.port}>.\n" \
               f"         Error: {error}" in err


def test_client_certificate_towards_backend(tunnel, pki):
    backend = Backend(context=server_context(pki, require_client=True))
    connect = {"tls": True, "ca": ["ca.pem"], "server-name": "localhost", **cert_pairs("client")}
    _, port = tunnel(connect=connect, backend_port=backend.port)
    assert plain_exchange(port) == b"ping"


def test_backend_demanding_a_certificate_rejects_us_without_one(tunnel, pki):
    backend = Backend(context=server_context(pki, require_client=True))
    _, port = tunnel(connect={"tls": True, "ca": ["ca.pem"], "server-name": "localhost"}, backend_port=backend.port)
    assert plain_exchange(port) == b""


def test_custom_settings_seen_by_peers(tunnel, pki):
    backend = Backend(context=server_context(pki, alpn=["x-test", "other"]))
    listen = {**cert_pairs("server"), "custom": "nextprotos: h2, http/1.1; maxversion: tls1.2"}
    connect = {"tls": True, "ca": ["ca.pem"], "server-name": "localhost",
               "custom": "NextProtos: x-test; MinVersion: TLS1.3; curvepreferences: x25519, p256"}
    _, port = tunnel(listen=listen, connect=connect, backend_port=backend.port)
    ctx = client_context(pki, alpn=["http/1.1", "h2"])
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            assert (tls.selected_alpn_protocol(), tls.version()) == ("h2", "TLSv1.2")
            tls.sendall(b"x")
            assert tls.recv(1) == b"x"
    assert backend.seen and set(backend.seen) == {("x-test", "TLSv1.3")}  # the start-up probe dials too


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # the old versions are what this test offers
def test_tls_1_2_is_the_default_minimum(tunnel, pki):
    backend = Backend()
    _, port = tunnel(listen=cert_pairs("server"), backend_port=backend.port)
    ctx = client_context(pki)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    ctx.minimum_version = ssl.TLSVersion.TLSv1
    assert exchange(port, ctx) is None


def tls12_only(ctx, cipher):
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(cipher)
    return ctx


@pytest.mark.parametrize("cert, cipher, custom, accepted", [
    ("server", "ECDHE-ECDSA-AES128-SHA256", None, False),
    ("server", "ECDHE-ECDSA-AES128-SHA", None, False),
    ("rsa", "AES128-SHA256", None, False),
    ("rsa", "ECDHE-RSA-AES128-SHA", None, False),
    ("server", "ECDHE-ECDSA-AES128-GCM-SHA256", None, True),
    ("rsa", "ECDHE-RSA-AES256-GCM-SHA384", None, True),
    ("rsa", "ECDHE-RSA-CHACHA20-POLY1305", None, True),
    ("server", "ECDHE-ECDSA-AES128-SHA", "ciphersuites: ecdhe_ecdsa-aes_128_cbc_sha", True),
    ("rsa", "AES128-SHA256", "ciphersuites: ecdhe_rsa-aes_128_gcm_sha256, rsa-aes_128_cbc_sha256", True),
])
def test_tls_1_2_listener_offers_only_ecdhe_with_aead_unless_told(tunnel, pki, cert, cipher, custom, accepted):
    backend = Backend()
    listen = {**cert_pairs(cert), **({"custom": custom} if custom else {})}
    _, port = tunnel(listen=listen, backend_port=backend.port)
    ctx = tls12_only(client_context(pki), cipher)
    assert (exchange(port, ctx, server_name="rsa.test" if cert == "rsa" else "localhost") == b"ping") == accepted


@pytest.mark.parametrize("custom, relayed", [
    (None, False),
    ("ciphersuites: ecdhe_ecdsa-aes_128_cbc_sha", True),
])
def test_tls_1_2_backend_offering_only_cbc_needs_it_named(tunnel, pki, custom, relayed):
    backend = Backend(context=tls12_only(server_context(pki), "ECDHE-ECDSA-AES128-SHA"))
    connect = {"tls": True, "ca": ["ca.pem"], "server-name": "localhost", **({"custom": custom} if custom else {})}
    _, port = tunnel(connect=connect, backend_port=backend.port)
    assert plain_exchange(port) == (b"ping" if relayed else b"")


@pytest.mark.parametrize("side,custom,message", [
    ("listen", "foo: bar", 'Unknown custom setting: "foo"'),
    ("listen", "maxversion: tls1", 'Invalid custom setting: "maxVersion: tls1"'),
    ("connect", "ciphersuites: rsa-foo", 'Invalid custom setting: "cipherSuites: rsa-foo"'),
])
def test_invalid_custom_text_ends_the_process(tunnel, pki, side, custom, message):
    listen = {**cert_pairs("server"), "custom": custom} if side == "listen" else {}
    connect = {"tls": True, "custom": custom} if side == "connect" else {}
    d, port = tunnel(listen=listen, connect=connect, backend_port=1, wait=False)
    status, _, err = d.wait()
    assert status == 2
    assert (f"ABORTED: Tunnel <127.0.0.1:{port} -> 127.0.0.1:1> {side} settings is invalid.\n"
            f"         Error: {message}.\n") in err.decode()


def test_custom_text_of_a_plain_side_is_never_read(tunnel):
    backend = Backend()
    _, port = tunnel(listen={"custom": "foo"}, connect={"custom": "bar: baz"}, backend_port=backend.port)
    assert plain_exchange(port) == b"ping"


def test_several_server_certificates_chosen_by_name(tunnel, pki):
    backend = Backend()
    listen = cert_pairs("server", "rsa")
    _, port = tunnel(listen=listen, backend_port=backend.port)
    for name in ("rsa.test", "localhost"):
        ctx = client_context(pki)
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
            with ctx.wrap_socket(raw, server_hostname=name) as tls:
                der = tls.getpeercert(binary_form=True)
        expected = ssl.PEM_cert_to_DER_cert(open(os.path.join(pki, "rsa.pem" if name == "rsa.test"
                                                              else "server.pem")).read())
        assert der == expected


def test_tls_to_tls_relays_100_mib_exactly(tunnel, pki):
    backend = Backend(context=server_context(pki))
    connect = {"tls": True, "ca": ["ca.pem"], "server-name": "localhost"}
    _, port = tunnel(listen=cert_pairs("server"), connect=connect, backend_port=backend.port)
    payload = os.urandom(100 << 20)
    chunk = 1 << 20
    digest = hashlib.sha256()
    received = 0
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with client_context(pki).wrap_socket(raw, server_hostname="localhost") as tls:
            # One megabyte out, then its echo back: one thread per SSL object.
            view = memoryview(payload)
            for i in range(0, len(payload), chunk):
                tls.sendall(view[i:i + chunk])
                want = received + chunk
                while received < want:
                    data = tls.recv(chunk)
                    if not data:
                        break
                    digest.update(data)
                    received += len(data)
    assert received == len(payload)
    assert digest.hexdigest() == hashlib.sha256(payload).hexdigest()


def daemon_mode(daemon, tmp_path, config):
    """Runs --daemon on a configuration that already carries its texts, as the hand-off file
    does: nothing is loaded or checked at start-up, so the TLS sides meet the texts as given."""
    path = write_config(tmp_path, config, name="handoff.json")
    return daemon(["--daemon", "--mono", "--config", path], env=clean_env(tmp_path))


def test_unusable_server_certificates_fail_the_tunnel(daemon, tmp_path):
    port = free_port()
    bad = {"cert": "a.pem", "cert_pem": "no pem here", "key": "a.key", "key_pem": ""}
    listen = {"certs": [bad, dict(bad, cert="b.pem")], "ca_pem": [{"cert": "ca-empty.pem", "cert_pem": "nothing"}]}
    config = {"tunnels": [tunnel_config(port, 1, listen, timeout=None)]}
    status, _, err = daemon_mode(daemon, tmp_path, config).wait()
    lines = err.decode().splitlines()
    assert status == 4
    assert [line for line in lines if not line.startswith("         Error:")] == [
        "SUCCESS: Start successfully.",
        "WARNING: Failed to load server certificate: a.pem.",
        "WARNING: Failed to load server certificate: b.pem.",
        "WARNING: Falied to load CA certificate file: ca-empty.pem.",
        f"WARNING: Failed to start tunnel: <127.0.0.1:{port} -> 127.0.0.1:1>.",
        "ABORTED: No tunnels were activated."]


def test_connect_side_warnings_come_with_every_connection(daemon, tmp_path, pki):
    backend = Backend(context=server_context(pki))
    port = free_port()
    connect = {"tls": True, "server-name": "localhost",
               "certs": [{"cert": "c.pem", "cert_pem": "garbage", "key": "c.key", "key_pem": "garbage"}],
               "ca": ["ca.pem"], "ca_pem": [{"cert": "empty.pem", "cert_pem": "no certificate"}]}
    d = daemon_mode(daemon, tmp_path, {"tunnels": [tunnel_config(port, backend.port, connect=connect)]})
    wait_for_port(port)  # one connection of its own
    assert plain_exchange(port) == b""  # an empty root pool verifies nothing
    time.sleep(1)  # the probe's own dial may still be failing on another engine thread
    _, _, err = d.stop()
    err = err.decode()
    name = f"<127.0.0.1:{port} -> 127.0.0.1:{backend.port}>"
    assert err.count(f"WARNING: Failed to load client certificate and private key: {name} - 0.\n") == 2
    assert err.count("WARNING: Falied to load CA certificate file: empty.pem.\n") == 2
    assert err.count(f"WARNING: Failed to dial to backend server: {name}.\n         Error: x509: ") == 2


def test_one_deadline_covers_the_backend_handshake(tunnel):
    def silent(conn):
        while conn.recv(65536):  # takes the client hello, never answers it
            pass

    backend = Backend(silent)
    d, port = tunnel(connect={"tls": True, "server-name": "localhost", "timeout": 1}, backend_port=backend.port)
    assert plain_exchange(port) == b""
    _, _, err = d.stop()
    assert f"Error: dial tcp 127.0.0.1:{backend.port}: i/o timeout.\n" in err.decode()


def two_tunnels(daemon, pki, tmp_path, listen):
    """One process with two TLS tunnels of the same settings; returns (process, port, port)."""
    backend = Backend()
    ports = [free_port(), free_port()]
    cfg = {"tunnels": [tunnel_config(p, backend.port, listen, timeout=None) for p in ports]}
    d = start(daemon, pki, cfg, name=f"two-{ports[0]}.json", home=tmp_path)
    return d, ports[0], ports[1], backend


def resumed(port, ctx, session=None):
    """Relays a ping over a new connection; returns (whether the session was resumed, the session)."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
            tls.sendall(b"ping")
            assert tls.recv(4) == b"ping"  # TLS 1.3 tickets arrive after the handshake
            return tls.session_reused, tls.session


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_clients_with_certificates_resume_on_their_tunnel_only(daemon, pki, tmp_path, version):
    listen = {**cert_pairs("server"), "client-auth": "required", "ca": ["ca.pem"]}
    _, port, other, _ = two_tunnels(daemon, pki, tmp_path, listen)
    ctx = client_context(pki, "client")
    ctx.maximum_version = version
    reused, session = resumed(port, ctx)
    assert not reused
    assert resumed(port, ctx, session)[0]
    assert not resumed(other, ctx, session)[0]  # a full handshake there, which the client passes


def test_settings_that_check_no_client_are_warned_about(daemon, pki, tmp_path):
    settings = [{"client-auth": "require"}, {"client-auth": " required", "ca": ["ca.pem"]},
                {"client-verify": "cert", "ca": ["client.pem"]}, {"client-auth": "any", "client-verify": "Cert", "ca": ["ca.pem"]},
                {"client-auth": "NO"}, {"client-auth": "optional", "client-verify": "cert", "ca": ["ca.pem"]},
                {}]
    ports = [free_port() for _ in settings]
    backend = Backend()
    cfg = {"tunnels": [tunnel_config(p, backend.port, {**cert_pairs("server"), **s}, timeout=None)
                       for p, s in zip(ports, settings)]}
    d = start(daemon, pki, cfg, name=f"warned-{ports[0]}.json", home=tmp_path)
    _, _, err = d.stop()
    name = [f"<127.0.0.1:{p} -> 127.0.0.1:{backend.port}>" for p in ports]
    expected = {
        f'WARNING: Tunnel {name[0]} client-auth "require" is not a known mode: no client certificate will be requested.',
        f'WARNING: Tunnel {name[1]} client-auth " required" is not a known mode: no client certificate will be requested.',
        f'WARNING: Tunnel {name[2]} requests no client certificate: the client-verify "cert" pin check is inactive.',
        f'WARNING: Tunnel {name[3]} client-verify "Cert" is not "cert": the pin check is inactive.',
        "SUCCESS: Start successfully.",
    }
    assert set(err.decode().splitlines()) == expected
    shown = run(["--showcfg", "--mono", "--config", os.path.join(pki, f"warned-{ports[0]}.json")])
    assert shown.returncode == 0 and shown.stderr == b""
