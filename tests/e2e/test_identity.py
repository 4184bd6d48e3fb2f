"""Which verified certificates may connect ("allow"), revocation lists ("crl"), and sessions that
resume only while their client still passes both, with real clients and backends."""
import calendar
import json
import os
import shutil
import socket
import ssl
import subprocess

import pytest
from cryptography import x509

from pki import make_crl, make_leaf
from support import (BIN, TIMEOUT, Backend, Launch, cert_pairs, clean_env, client_context, displayed, env_with,
                     free_port, get, handoff_keeper, parse, read_log, run, server_context, tunnel_config, value, wait_for_listener,
                     wait_for_port, write_config)

PROD = "spiffe://example.org/ns/prod"

# name: (subject, subject-alternative names)
IDENTITIES = {
    "billing": ("/CN=billing/OU=payments", f"URI:{PROD}/billing,DNS:billing.internal"),
    "api": ("/CN=api/OU=Payments", "URI:spiffe://example.org/ns/staging/api,DNS:api.internal"),
    "db": ("/CN=db", f"URI:{PROD}/team/db"),
    "wild": ("/CN=one", "DNS:a.svc.internal"),
    "deep": ("/CN=two", "DNS:a.b.svc.internal"),
    "prodx": ("/CN=three", "URI:spiffe://example.org/ns/production/x"),
}


@pytest.fixture(scope="module")
def pki(pki):
    """The test CA's certificates, with workload identities that serve as clients and as servers."""
    for name, (subject, names) in IDENTITIES.items():
        make_leaf(pki, name, f"subjectAltName={names}\nextendedKeyUsage=clientAuth,serverAuth\n", subject=subject)
    return pki


@pytest.fixture
def folder(tmp_path, pki):
    """A configuration folder holding the certificates."""
    for name in os.listdir(pki):
        if name.endswith((".pem", ".key")):
            shutil.copy(os.path.join(pki, name), tmp_path / name)
    return tmp_path


def mutual(allow=None, **extra):
    """A TLS listener's keys that require a client certificate of the test CA."""
    keys = {**cert_pairs("server"), "client-auth": "required", "ca": ["ca.pem"], **extra}
    return {**keys, "allow": allow} if allow is not None else keys


def tls_connect(port, ctx, session=None):
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    return ctx.wrap_socket(raw, server_hostname="localhost", session=session)


def relays(conn):
    """Whether the tunnel relays for the connection: the client's certificate was taken."""
    try:
        conn.sendall(b"ping")
        return conn.recv(4) == b"ping"
    except (ssl.SSLError, OSError):
        return False


def attempt(port, ctx, session=None):
    """(resumed, relayed) of one connection presenting SESSION; its session, for a later one."""
    try:
        with tls_connect(port, ctx, session) as conn:
            relayed = relays(conn)  # TLS 1.3 tickets arrive after the handshake
            return conn.session_reused, relayed, conn.session
    except (ssl.SSLError, OSError):
        return False, False, None


def admitted(port, pki, name):
    return attempt(port, client_context(pki, name))[1]


def start_foreground(daemon, folder, cfg):
    d = daemon(["--foreground", "--mono", "--config", write_config(folder, cfg)], env=clean_env(folder))
    for tunnel in cfg["tunnels"]:
        wait_for_listener(tunnel["listen"]["port"])
    return d


RULES = [
    ({"cn": ["billing"]}, {"billing"}),
    ({"ou": ["payments"]}, {"billing"}),  # api's unit is "Payments": exact case
    ({"dns": ["API.Internal"]}, {"api"}),  # DNS names in any case
    ({"dns": ["*.svc.internal"]}, {"wild"}),  # one label, not two
    ({"uri": [f"{PROD}/*"]}, {"billing", "db"}),  # the path and below, not ".../production"
    ({"uri": [f"{PROD}/billing"]}, {"billing"}),  # exact: nothing below
    ({"cn": ["db"], "dns": ["*.b.svc.internal"]}, {"db", "deep"}),  # any rule of any kind
]


def test_each_rule_admits_exactly_the_certificates_it_names(folder, pki, daemon):
    backend = Backend()
    ports = [free_port() for _ in RULES]
    cfg = {"tunnels": [tunnel_config(port, backend.port, mutual(allow)) for port, (allow, _) in zip(ports, RULES)]}
    start_foreground(daemon, folder, cfg)
    for port, (allow, expected) in zip(ports, RULES):
        taken = {name for name in IDENTITIES if admitted(port, pki, name)}
        assert taken == expected, allow
    backend.close()


def http_backend(conn):
    conn.recv(65536)
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n")


def test_refused_clients_of_other_programs_are_logged_with_their_names(folder, pki, daemon):
    backend = Backend(http_backend)
    port = free_port()
    cfg = {"access-log": "access.log", "tunnels": [tunnel_config(port, backend.port, mutual({"uri": [f"{PROD}/*"]}))]}
    start_foreground(daemon, folder, cfg)

    def curl(name):
        return subprocess.run(["curl", "-sS", "--max-time", "10", "--cacert", "ca.pem", "--cert", f"{name}.pem",
                               "--key", f"{name}.key", f"https://localhost:{port}/"], cwd=folder,
                              capture_output=True, timeout=TIMEOUT)

    def s_client(name):
        return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", "ca.pem",
                               "-cert", f"{name}.pem", "-key", f"{name}.key", "-quiet"], cwd=folder,
                              input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True, timeout=TIMEOUT)

    assert curl("billing").stdout == b"ok\n"
    assert curl("api").returncode != 0
    assert b"200 OK" in s_client("db").stdout
    assert b"200 OK" not in s_client("prodx").stdout
    lines = read_log(folder / "access.log", "text", 4)
    by_subject = {line["client_subject"]: line for line in lines}
    refused = by_subject["OU=Payments,CN=api"]
    assert refused["reason"] == "client_certificate_rejected"
    assert refused["client_uris"] == "spiffe://example.org/ns/staging/api"
    assert by_subject["CN=three"]["reason"] == "client_certificate_rejected"
    assert by_subject["CN=db"]["client_uris"] == f"{PROD}/team/db"
    assert by_subject["OU=payments,CN=billing"]["client_verified"] == "true"
    backend.close()


@pytest.fixture(scope="module")
def spiffe_backend(pki):
    """A TLS backend whose certificate names it only by URI: PROD/team/db."""
    backend = Backend(context=server_context(pki, cert="db"))
    yield backend
    backend.close()


@pytest.mark.parametrize("connect, relayed", [
    ({"allow": {"uri": [f"{PROD}/*"]}}, True),  # the rule stands in for the host name
    ({}, False),  # without it the address must be in the certificate: it is not
    ({"allow": {"uri": ["spiffe://example.org/ns/staging/*"]}}, False),
    ({"allow": {"uri": [f"{PROD}/*"]}, "server-name": "db.internal"}, False),  # a name given is still checked
    ({"allow": {"uri": [f"{PROD}/*"]}, "crl": ["db.crl"]}, False),
], ids=["uri", "no-rule", "other-uri", "name-given", "revoked"])
def test_backend_certificates_are_held_to_the_connecting_rules(folder, pki, daemon, spiffe_backend, connect, relayed):
    make_crl(folder, "db", revoked=["db"])
    port, metrics_port = free_port(), free_port()
    tunnel = tunnel_config(port, spiffe_backend.port, connect={"tls": True, "ca": ["ca.pem"], **connect})
    d = start_foreground(daemon, folder, {"metrics": f"127.0.0.1:{metrics_port}", "access-log": "access.log",
                                          "tunnels": [tunnel]})
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as conn:
        conn.sendall(b"ping")
        try:
            got = conn.recv(4)
        except ConnectionResetError:
            got = b""
    assert (got == b"ping") == relayed
    if not relayed:
        assert read_log(folder / "access.log", "text", 1)[0]["reason"] == "backend_certificate_rejected"
    revoked = parse(get(metrics_port, "/metrics")[2]).get(
        ("pellaquin_certificates_revoked_total", (("side", "connect"), ("tunnel", f"<127.0.0.1:{port} -> "
                                                                         f"127.0.0.1:{spiffe_backend.port}>"))))
    assert revoked == (1 if "crl" in connect else None)
    status, _, err = d.stop()
    assert status == 0
    assert (b"Failed to dial to backend server" in err) != relayed


def test_revoked_clients_are_refused_and_counted(folder, pki, daemon):
    make_crl(folder, "revoked", revoked=["api", "wild"])
    backend = Backend()
    port, metrics_port = free_port(), free_port()
    tunnel = tunnel_config(port, backend.port, mutual(crl=["revoked.crl"]))
    tunnel["name"] = "front"
    start_foreground(daemon, folder, {"metrics": f"127.0.0.1:{metrics_port}", "tunnels": [tunnel]})
    assert {name for name in IDENTITIES if admitted(port, pki, name)} == set(IDENTITIES) - {"api", "wild"}
    samples = parse(get(metrics_port, "/metrics")[2])
    assert value(samples, "pellaquin_certificates_revoked_total", side="listen", tunnel="front") == 2
    due = value(samples, "pellaquin_crl_next_update_seconds", side="listen", tunnel="front",
                file=str(folder / "revoked.crl"))
    crl = x509.load_pem_x509_crl((folder / "revoked.crl").read_bytes())
    assert due == calendar.timegm(crl.next_update.utctimetuple())
    backend.close()


def test_a_late_crl_is_still_enforced_with_one_warning(folder, pki, daemon):
    make_crl(folder, "late", revoked=["api"], next_update_days=-1)
    backend = Backend()
    port = free_port()
    d = start_foreground(daemon, folder, {"tunnels": [tunnel_config(port, backend.port, mutual(crl=["late.crl"]))]})
    assert not admitted(port, pki, "api")
    assert admitted(port, pki, "billing")
    assert not admitted(port, pki, "api")
    _, _, err = d.stop()
    warning = f"CRL file {folder}/late.crl is past its next update; it is used until a newer one is loaded."
    assert err.decode().count(warning) == 1
    backend.close()


def reload_with(running_daemon, folder, cfg):
    write_config(folder, cfg)
    running_daemon.reload()


@pytest.mark.parametrize("change", ["crl", "allow"])
def test_a_session_resumes_only_while_its_client_passes_the_rules(folder, pki, running, change):
    backend = Backend()
    port = free_port()
    cfg = {"tunnels": [tunnel_config(port, backend.port, mutual({"uri": [f"{PROD}/*"]}))]}
    r = running(folder, write_config(folder, cfg))
    wait_for_port(port)
    contexts = {name: client_context(pki, name) for name in ("billing", "db")}
    sessions = {}
    for name, ctx in contexts.items():
        _, relayed, sessions[name] = attempt(port, ctx)
        assert relayed and sessions[name].has_ticket
        assert attempt(port, ctx, sessions[name])[:2] == (True, True)

    # db is revoked, or no longer named by the rules; billing is untouched.
    if change == "crl":
        make_crl(folder, "revoked", revoked=["db"])
        cfg["tunnels"][0]["listen"]["crl"] = ["revoked.crl"]
    else:
        cfg["tunnels"][0]["listen"]["allow"] = {"uri": [f"{PROD}/billing"]}
    reload_with(r, folder, cfg)
    assert attempt(port, contexts["db"], sessions["db"])[:2] == (False, False)
    assert attempt(port, contexts["billing"], sessions["billing"])[:2] == (True, True)
    backend.close()


def test_shared_ticket_keys_carry_sessions_only_between_tunnels_of_the_same_rules(folder, pki, daemon):
    with open(folder / "tickets.keys", "w") as f:
        f.write(subprocess.run("openssl rand 80 | openssl base64 -A", shell=True, check=True, capture_output=True,
                               text=True).stdout + "\n")
    os.chmod(folder / "tickets.keys", 0o600)
    backend = Backend()
    first, same, other = free_port(), free_port(), free_port()
    rules = {"same": {"uri": [f"{PROD}/*"]}, "other": {"cn": ["billing"]}}
    cfg = {"tunnels": [tunnel_config(port, backend.port, mutual(rules[kind], **{"ticket-keys": "tickets.keys"}))
                       for port, kind in ((first, "same"), (same, "same"), (other, "other"))]}
    start_foreground(daemon, folder, cfg)
    ctx = client_context(pki, "billing")
    _, relayed, session = attempt(first, ctx)
    assert relayed
    assert attempt(same, ctx, session)[:2] == (True, True)
    assert attempt(other, ctx, session)[:2] == (False, True)  # billing passes there too, by a full handshake
    backend.close()


LISTEN_ERRORS = [
    ({"allow": {"cn": ["a"]}, "client-auth": "optional"},
     'allow: needs "client-auth": "required" on a TLS listener; names on a certificate nobody verified prove nothing'),
    ({"allow": {}}, 'allow: {} is not an object of "cn", "ou", "dns" and "uri" lists'),
    ({"allow": "billing"}, 'allow: "billing" is not an object of "cn", "ou", "dns" and "uri" lists'),
    ({"allow": {"cn": []}}, "allow.cn: [] is not a list of at least one name"),
    ({"allow": {"cn": [" "]}}, 'allow.cn: " " is not a name'),
    ({"allow": {"email": ["a@b"]}}, 'allow: "email" is not a kind of name; the kinds are "cn", "ou", "dns" and "uri"'),
    ({"allow": {"dns": ["a*.example"]}}, 'allow.dns: "a*.example" is not a DNS name, or "*." and a DNS name'),
    ({"allow": {"uri": ["spiffe://x/*/y"]}}, 'allow.uri: "spiffe://x/*/y" is not a URI, or a URI ending in "/*"'),
    ({"crl": []}, "crl: [] is not a list of at least one file name"),
    ({"crl": ["r.crl"], "client-auth": "any"},
     'crl: needs "client-auth": "required" or "optional" on a TLS listener; only verified certificates are checked '
     'against it'),
]

CONNECT_ERRORS = [
    ({"allow": {"cn": ["a"]}}, 'allow: needs "tls": true'),
    ({"tls": True, "server-verify": "skip", "crl": ["r.crl"]},
     'crl: backend certificates are not verified ("server-verify": "skip")'),
    ({"tls": True, "allow": {"uri": []}}, "allow.uri: [] is not a list of at least one name"),
]

BAD = [("listen", keys, error) for keys, error in LISTEN_ERRORS] + \
      [("connect", keys, error) for keys, error in CONNECT_ERRORS]


@pytest.mark.parametrize("side, keys, error", BAD, ids=[f"{s}-{e.split(' is ')[0][:40]}" for s, _, e in BAD])
@pytest.mark.parametrize("mode", [["--foreground"], []], ids=["foreground", "background"])
def test_bad_values_are_configuration_errors(tmp_path, side, keys, error, mode):
    port = free_port()
    tunnel = tunnel_config(port, 9, mutual() if side == "listen" else None)
    tunnel[side].update(keys)
    r = run([*mode, "--mono", "--config", write_config(tmp_path, {"tunnels": [tunnel]})], env=clean_env(tmp_path))
    assert r.returncode == 2
    assert r.stderr.decode() == (f"ABORTED: Tunnel <127.0.0.1:{port} -> 127.0.0.1:9> {side} settings is invalid.\n"
                                 f"         Error: {error}.\n")


@pytest.mark.parametrize("mode", [["--foreground"], ["--check"]])
def test_a_crl_no_ca_of_the_side_signed_stops_the_start(folder, pki, mode):
    make_crl(folder, "forged", revoked=["api"], signer="other")  # the CA's name, another key
    cfg = {"tunnels": [tunnel_config(free_port(), 9, mutual(crl=["forged.crl"]))]}
    r = run([*mode, "--mono", "--config", write_config(folder, cfg)], env=clean_env(folder))
    assert r.returncode == 2
    assert r.stderr.decode() == (f"WARNING: Failed to load CRL file: {folder}/forged.crl.\n"
                                 "         Error: crl: the list of /CN=Test CA is not signed by a CA certificate of "
                                 "this side.\n"
                                 "ABORTED: Failed read certiticate or private key files.\n")


def test_the_keys_are_displayed_and_handed_on_only_when_set(folder, pki, procs, handoff_dir):
    make_crl(folder, "revoked", revoked=["api"])
    backend = Backend()
    port = free_port()
    allow = {"uri": [f"{PROD}/*"], "cn": ["api"]}
    cfg_path = write_config(folder, {"tunnels": [tunnel_config(port, backend.port, mutual(allow, crl=["revoked.crl"]))]})
    shown = displayed(run(["--showcfg", "--mono", "--config", cfg_path], env=clean_env(folder)))["tunnels"][0]
    assert shown["listen"]["allow"] == allow and shown["listen"]["crl"] == ["revoked.crl"]
    assert "crl-data" not in shown["listen"] and not {"allow", "crl"} & set(shown["connect"])

    keep = procs.open_dir(0o755)
    launch = Launch(folder, ["--mono", "--config", cfg_path], env_with(folder, TMPDIR=handoff_dir),
                    argv0=handoff_keeper(keep, BIN))
    assert launch.status == 0, launch.stderr()
    launch.wait_started()
    handed = json.load(open(os.path.join(keep, "copy")))["tunnels"][0]["listen"]
    assert handed["allow"] == allow and handed["crl"] == [str(folder / "revoked.crl")]
    assert handed["crl-data"][0]["cert_pem"] == (folder / "revoked.crl").read_text()
    # The background process enforces both: api is named by a rule, but revoked.
    wait_for_port(port)
    assert not admitted(port, pki, "api") and admitted(port, pki, "billing")
    backend.close()
