#!/usr/bin/env python3
"""What identity rules cost a mutual-TLS handshake: one process with two tunnels to one backend,
both requiring a client certificate of the same CA; the second also has an "allow" rule and a CRL
of N revoked certificates (not the client's). `openssl s_time` makes full TLS 1.3 handshakes and
resumed TLS 1.2 ones against each in turns; the relay's CPU time (utime + stime from /proc)
per handshake is compared in the same run.

    scripts/build.sh release
    bench/identity_cost.py [--rounds 5] [--seconds 4] [--revoked 10000]
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from pki import make_leaf, make_pki  # noqa: E402

BINARY = os.path.join(ROOT, "build", "release", "pellaquin")
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def serve_backend():
    """A backend that holds each connection until the client closes it (s_time sends nothing)."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(512)

    def hold(conn):
        with conn:
            while conn.recv(4096):
                pass

    def loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=hold, args=(conn,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
    return server.getsockname()[1]


def big_crl(folder, revoked):
    """A CRL of the test CA revoking REVOKED serial numbers, none of them the client's."""
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    ca = x509.load_pem_x509_certificate(open(os.path.join(folder, "ca.pem"), "rb").read())
    key = serialization.load_pem_private_key(open(os.path.join(folder, "ca.key"), "rb").read(), password=None)
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject).last_update(now)
               .next_update(now + datetime.timedelta(days=7)))
    for serial in range(1, revoked + 1):
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder().serial_number(serial * 7919).revocation_date(now).build())
    with open(os.path.join(folder, "big.crl"), "wb") as f:
        f.write(builder.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM))


# s_time resumes TLS 1.2 sessions only (by ticket, which the rules check again).
MODES = {"full (TLS 1.3)": ["-new"], "resumed (TLS 1.2)": ["-reuse", "-tls1_2"]}


def handshakes(port, folder, mode, seconds):
    out = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-CAfile", "ca.pem",
                          "-cert", "workload.pem", "-key", "workload.key", *MODES[mode], "-time", str(seconds)],
                         cwd=folder, capture_output=True, text=True, timeout=seconds + 30).stdout
    return int(re.findall(r"(\d+) connections in [\d.]+ real seconds", out)[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--revoked", type=int, default=10000)
    args = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="identity-cost-")
    make_pki(folder)
    make_leaf(folder, "workload", "subjectAltName=URI:spiffe://example.org/ns/prod/web\nextendedKeyUsage=clientAuth\n")
    big_crl(folder, args.revoked)
    backend = serve_backend()
    ports = {"plain": free_port(), "rules": free_port()}
    mutual = {"certs": [{"cert": "server.pem", "key": "server.key"}], "client-auth": "required", "ca": ["ca.pem"]}
    extra = {"plain": {}, "rules": {"allow": {"uri": ["spiffe://example.org/ns/prod/*"]}, "crl": ["big.crl"]}}
    config = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port, **mutual, **extra[kind]},
                           "connect": {"address": "127.0.0.1", "port": backend}} for kind, port in ports.items()]}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    proc = subprocess.Popen([BINARY, "--foreground", "--mono", "--config", os.path.join(folder, "config.json")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        costs = {(kind, mode): [] for kind in ports for mode in MODES}
        for _ in range(args.rounds):
            for mode in MODES:
                for kind, port in ports.items():
                    before = cpu_seconds(proc.pid)
                    count = handshakes(port, folder, mode, args.seconds)
                    costs[(kind, mode)].append((cpu_seconds(proc.pid) - before) / count * 1e6)
        for mode in MODES:
            plain = statistics.median(costs[("plain", mode)])
            rules = statistics.median(costs[("rules", mode)])
            print(f"{mode:>17}: {plain:7.1f} us/handshake without rules, {rules:7.1f} with allow and a CRL of "
                  f"{args.revoked} entries: ratio {rules / plain:.3f}")
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
