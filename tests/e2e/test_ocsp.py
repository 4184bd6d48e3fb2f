"""OCSP stapling on a TLS listener: responses from a file or fetched from the responder a
certificate names, seen by `openssl s_client -status`."""
import datetime
import http.server
import json
import os
import re
import shutil
import subprocess
import threading
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509 import ocsp

from pki import make_leaf
from support import (BIN, TIMEOUT, Backend, Launch, cert_pairs, env_with, free_port, get, poll, tunnel_config,
                     wait_for_port, write_config)

SERVER_EXT = "subjectAltName=DNS:{name}\nextendedKeyUsage=serverAuth\n"
AIA_EXT = SERVER_EXT + "authorityInfoAccess=OCSP;URI:http://127.0.0.1:{port}/\n"


@pytest.fixture(scope="module")
def pki(pki):
    """The test PKI, plus leaves whose OCSP responder is openssl (`fetched`, `revoked`, on
    pki.openssl_port) or a Python server (`short`, on pki.python_port)."""
    ports = {"openssl": free_port(), "python": free_port()}
    for name, host, responder in (("fetched", "localhost", "openssl"), ("revoked", "revoked.test", "openssl"),
                                  ("short", "localhost", "python")):
        make_leaf(pki, name, AIA_EXT.format(name=host, port=ports[responder]))
    make_leaf(pki, "renewed", SERVER_EXT.format(name="localhost"))
    return type("Pki", (), {"dir": pki, "openssl_port": ports["openssl"], "python_port": ports["python"]})


def pem(pki, name):
    return os.path.join(pki.dir, name)


def load_cert(pki, name):
    return x509.load_pem_x509_certificate(open(pem(pki, f"{name}.pem"), "rb").read())


def response(pki, leaf, status="good", valid=(-60, 3600), signer="ca"):
    """A DER OCSP response for LEAF, valid from now+VALID[0] to now+VALID[1] seconds, signed by SIGNER."""
    now = datetime.datetime.utcnow()
    signer_cert = load_cert(pki, signer)
    signer_key = serialization.load_pem_private_key(open(pem(pki, f"{signer}.key"), "rb").read(), None)
    cert_status = ocsp.OCSPCertStatus.GOOD if status == "good" else ocsp.OCSPCertStatus.REVOKED
    builder = ocsp.OCSPResponseBuilder().add_response(
        cert=load_cert(pki, leaf), issuer=load_cert(pki, "ca"), algorithm=hashes.SHA1(), cert_status=cert_status,
        this_update=now + datetime.timedelta(seconds=valid[0]), next_update=now + datetime.timedelta(seconds=valid[1]),
        revocation_time=None if status == "good" else now - datetime.timedelta(days=1), revocation_reason=None)
    builder = builder.responder_id(ocsp.OCSPResponderEncoding.HASH, signer_cert).certificates([signer_cert])
    return builder.sign(signer_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def staple(pki, port, name="localhost"):
    """The certificate status of the response the listener staples for NAME; None without one."""
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", name, "-status",
                        "-CAfile", pem(pki, "ca.pem")], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=TIMEOUT)
    assert "Verify return code: 0 (ok)" in r.stdout, r.stdout + r.stderr
    if "OCSP response: no response sent" in r.stdout:
        return None
    return re.search(r"Cert Status: (\w+)", r.stdout).group(1)


def wait_for_staple(pki, port, want, name="localhost", timeout=15):
    got = poll(lambda: staple(pki, port, name), lambda got: got == want, timeout=timeout, pause=0.2)
    assert got == want, f"staple {got!r}, not {want!r}"


def copy_pair(pki, folder, *names):
    for name in names:
        for ext in ("pem", "key"):
            shutil.copy(pem(pki, f"{name}.{ext}"), os.path.join(folder, f"{name}.{ext}"))


def stapling(ocsp_value, *certs, ca=True):
    """A listening side stapling for CERTS. The CA file is where the listener finds the issuer: the
    certificate files hold only leaves."""
    return {"ocsp": ocsp_value, **({"ca": ["ca.pem"]} if ca else {}), **cert_pairs(*certs)}


def start(running, folder, pki, ocsp_value, *certs, ca=True, **top):
    """A listener with CERTS (the first serves localhost, the second rsa.test or revoked.test)."""
    copy_pair(pki, folder, *certs)
    shutil.copy(pem(pki, "ca.pem"), os.path.join(folder, "ca.pem"))
    port = free_port()
    tunnel = tunnel_config(port, Backend().port, stapling(ocsp_value, *certs, ca=ca))
    cfg = write_config(folder, {**top, "tunnels": [tunnel]})
    daemon = running(folder, cfg)
    wait_for_port(port)
    return daemon, port, cfg


NOT_USED = "Tunnel <127.0.0.1:{port} -> 127.0.0.1:{backend}>: the OCSP response from {source} for {cert} is not used: "


@pytest.mark.parametrize("leaf, status, valid, signer, ca, warning", [
    ("server", "good", (-60, 3600), "ca", True, None),
    ("rsa", "good", (-60, 3600), "ca", True, None),  # the second certificate's response, stapled for it alone
    ("server", "revoked", (-60, 3600), "ca", True, "the certificate is revoked"),
    ("server", "good", (-7200, -3600), "ca", True, "it has expired"),
    ("server", "good", (3600, 7200), "ca", True, "it is not valid yet"),
    ("server", "good", (-60, 3600), "other", True, "its signature does not verify against the issuer"),
    ("renewed", "good", (-60, 3600), "ca", True, "it names none of the tunnel's certificates"),
    ("server", "good", (-60, 3600), "ca", False, "server.pem is in neither its file nor the CA files"),
])
def test_file_response_is_stapled_only_when_it_proves_good(tmp_path, pki, running, leaf, status, valid, signer,
                                                           ca, warning):
    with open(tmp_path / "resp.der", "wb") as f:
        f.write(response(pki, leaf, status, valid, signer))
    daemon, port, _ = start(running, tmp_path, pki, "resp.der", "server", "rsa", ca=ca)
    served = {"server": "localhost", "rsa": "rsa.test"}
    for cert, name in served.items():
        assert staple(pki, port, name) == ("good" if warning is None and cert == leaf else None)
    text = daemon.stderr()
    assert ("OCSP response" in text) == (warning is not None), text
    if warning:
        assert f"{tmp_path}/resp.der" in text and warning in text, text


def test_file_response_is_reread_on_reload(tmp_path, pki, running):
    with open(tmp_path / "resp.der", "wb") as f:
        f.write(response(pki, "server", "revoked"))
    daemon, port, _ = start(running, tmp_path, pki, "resp.der", "server")
    assert staple(pki, port) is None
    with open(tmp_path / "resp.der", "wb") as f:
        f.write(response(pki, "server"))
    daemon.reload()
    assert "1 changed" in daemon.stderr()
    assert staple(pki, port) == "good"


@pytest.mark.parametrize("value, content, error", [
    ("", None, 'ABORTED: Tunnel {name} listen settings is invalid.\n         Error: ocsp: "" is not "auto" or a file name.\n'),
    (5, None, "ABORTED: Tunnel {name} listen settings is invalid.\n         Error: ocsp: 5 is not \"auto\" or a file name.\n"),
    ("resp.der", None, "WARNING: Failed to read OCSP response file: {dir}/resp.der.\n"),
    ("resp.der", b"not DER", "WARNING: Failed to load OCSP response file: {dir}/resp.der.\n"),
    ("resp.der", b"0" * 70000, "WARNING: Failed to read OCSP response file: {dir}/resp.der.\n"
                               "         Error: {dir}/resp.der is larger than 65536 bytes.\n"),
])
def test_bad_ocsp_setting_stops_the_start(tmp_path, pki, value, content, error):
    copy_pair(pki, tmp_path, "server")
    if content is not None:
        with open(tmp_path / "resp.der", "wb") as f:
            f.write(content)
    port, backend = free_port(), free_port()
    tunnel = tunnel_config(port, backend, stapling(value, "server", ca=False))
    cfg = write_config(tmp_path, {"tunnels": [tunnel]})
    r = subprocess.run([BIN, "--foreground", "--mono", "--config", cfg], capture_output=True, timeout=TIMEOUT)
    assert r.returncode == 2
    assert error.format(name=f"<127.0.0.1:{port} -> 127.0.0.1:{backend}>", dir=tmp_path) in r.stderr.decode()


def test_file_response_is_shown_by_name_and_handed_to_the_background(tmp_path, pki, procs, handoff_dir):
    copy_pair(pki, tmp_path, "server")
    shutil.copy(pem(pki, "ca.pem"), tmp_path / "ca.pem")
    with open(tmp_path / "resp.der", "wb") as f:
        f.write(response(pki, "server"))
    port = free_port()
    tunnel = tunnel_config(port, Backend().port, stapling("resp.der", "server"))
    cfg = write_config(tmp_path, {"tunnels": [tunnel]})
    shown = subprocess.run([BIN, "--showcfg", "--mono", "--config", cfg], capture_output=True,
                           timeout=TIMEOUT).stdout.decode()
    assert '"ocsp": "resp.der"' in shown and "ocsp-data" not in shown
    launch = Launch(tmp_path, ["--mono", "--show-pid", "--config", cfg], env_with(tmp_path, TMPDIR=handoff_dir))
    assert launch.status == 0, launch.stderr()
    launch.background_pid()
    wait_for_port(port)
    assert staple(pki, port) == "good"


@pytest.fixture
def openssl_responder(pki, tmp_path):
    """`openssl ocsp` answering for the CA: `fetched` is good, `revoked` revoked."""
    lines = []
    for name, state in (("fetched", "V"), ("revoked", "R")):
        serial = subprocess.run(["openssl", "x509", "-in", pem(pki, f"{name}.pem"), "-noout", "-serial"],
                                capture_output=True, text=True, check=True).stdout.strip().split("=")[1]
        revoked_at = "240101000000Z" if state == "R" else ""
        lines.append(f"{state}\t351231000000Z\t{revoked_at}\t{serial}\tunknown\t/CN={name}\n")
    with open(tmp_path / "index.txt", "w") as f:
        f.writelines(lines)
    proc = subprocess.Popen(["openssl", "ocsp", "-index", "index.txt", "-port", str(pki.openssl_port),
                             "-rsigner", pem(pki, "ca.pem"), "-rkey", pem(pki, "ca.key"), "-CA", pem(pki, "ca.pem"),
                             "-ndays", "1"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # Not probed by connecting: it serves one connection at a time and stalls on an empty one.
    while "waiting for OCSP client connections" not in proc.stdout.readline():
        assert proc.poll() is None
    yield proc
    proc.kill()
    proc.wait(timeout=TIMEOUT)


def test_auto_staples_what_the_responder_proves_good(tmp_path, pki, running, openssl_responder):
    metrics = free_port()
    daemon, port, cfg = start(running, tmp_path, pki, "auto", "fetched", "revoked", "server",
                              metrics=f"127.0.0.1:{metrics}")
    wait_for_staple(pki, port, "good")
    assert staple(pki, port, "revoked.test") is None
    text = daemon.stderr()
    url = f"http://127.0.0.1:{pki.openssl_port}/"
    assert f"the OCSP response from {url} for {tmp_path}/revoked.pem is not used: the certificate is revoked" in text
    assert f"certificate {tmp_path}/server.pem names no http:// OCSP responder" in text
    name = re.search(r"Tunnel (<\S+ -> \S+>)", text).group(1)
    text = get(metrics, "/metrics")[2]
    refused = re.search(r'^pellaquin_ocsp_responses_refused_total\{tunnel="(.*)"\} (\d+)$', text, re.M)
    assert refused.group(1) == name and int(refused.group(2)) >= 1


class ShortLivedResponder:
    """An OCSP responder answering for `short` with responses valid for LIFETIME seconds."""

    def __init__(self, pki, lifetime):
        answer = lambda: response(pki, "short", valid=(-1, lifetime))  # noqa: E731

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                body = answer()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", pki.python_port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def test_auto_keeps_the_last_good_response_until_it_expires(tmp_path, pki, running):
    lifetime = 14
    responder = ShortLivedResponder(pki, lifetime)
    try:
        daemon, port, cfg = start(running, tmp_path, pki, "auto", "short")
        wait_for_staple(pki, port, "good")
        fetched = time.monotonic()
    finally:
        responder.stop()
    # The refresh at half its life fails; the response goes on being stapled while it is valid,
    # across a reload that changes the tunnel too.
    daemon.wait_for("connection refused")
    config = json.load(open(cfg))
    config["tunnels"][0]["listen"]["idle-timeout"] = 600
    write_config(tmp_path, config)
    daemon.reload()
    assert "1 changed" in daemon.stderr()
    assert time.monotonic() - fetched < lifetime - 2
    assert staple(pki, port) == "good"
    wait_for_staple(pki, port, None, timeout=lifetime + 5)
    assert f"the OCSP response for {tmp_path}/short.pem has expired; it is no longer stapled" in daemon.stderr()
