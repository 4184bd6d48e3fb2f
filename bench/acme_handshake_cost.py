#!/usr/bin/env python3
"""What a certificate kept over ACME costs a handshake, against the same certificate from files.
A pebble started here (with pebble-challtestsrv resolving its test name) issues one certificate to a
tunnel, validated for real; the time from the start to the "SUCCESS:" line is the first figure. Then one
process runs two tunnels to one backend: the ACME tunnel, taking the stored certificate (no new order),
and a tunnel presenting that certificate and key from files. `openssl s_time` makes full TLS 1.3
handshakes against each in turns; the relay's CPU time per handshake (utime + stime from /proc) is
compared in the same run.

    scripts/build.sh release
    bench/acme_handshake_cost.py [--rounds 5] [--seconds 3]
"""
import argparse
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from acme_ca import Pebble, Resolver, pebble_pki  # noqa: E402
from identity_cost import BINARY, cpu_seconds, free_port, serve_backend  # noqa: E402
from pki import make_pki  # noqa: E402

NAME = "bench.pellaquin.test"


def start(folder, config, log_name):
    path = os.path.join(folder, f"{log_name}.json")
    with open(path, "w") as f:
        json.dump(config, f)
    log = open(os.path.join(folder, f"{log_name}.log"), "wb")
    return subprocess.Popen([BINARY, "--foreground", "--mono", "--config", path], stdout=log, stderr=log)


def wait_for(folder, log_name, text, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(os.path.join(folder, f"{log_name}.log"), errors="replace") as f:
            if text in f.read():
                return
        time.sleep(0.02)
    raise SystemExit(f"no {text!r} in {log_name}.log after {limit} s")


def stop(proc):
    proc.terminate()
    proc.wait()


def split_stored(folder):
    """The stored chain and key (one file) as the cert and key files of an ordinary entry."""
    stored = glob.glob(os.path.join(folder, "storage", "ca-*", f"{NAME}-*.pem"))
    if len(stored) != 1:
        raise SystemExit(f"expected one stored certificate, found {stored}")
    text = open(stored[0]).read()
    key_at = text.index("-----BEGIN PRIVATE KEY-----")
    for name, part in (("issued.pem", text[:key_at]), ("issued.key", text[key_at:])):
        with open(os.path.join(folder, name), "w") as f:
            f.write(part)


def handshakes(port, seconds):
    out = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new", "-time", str(seconds)],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    return int(re.findall(r"(\d+) connections in [\d.]+ real seconds", out)[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=3)
    args = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="acme-cost-")
    make_pki(folder)
    pebble_pki(folder)
    resolver = Resolver(folder)
    os.mkdir(os.path.join(folder, "pebble"))
    pebble = Pebble(os.path.join(folder, "pebble"), folder, resolver)
    backend = serve_backend()
    acme_tunnel = {"listen": {"address": "127.0.0.1", "port": pebble.tls_port, "certs": [{"acme": [NAME]}]},
                   "connect": {"address": "127.0.0.1", "port": backend}}
    files_port = free_port()
    files_tunnel = {"listen": {"address": "127.0.0.1", "port": files_port,
                               "certs": [{"cert": "issued.pem", "key": "issued.key"}]},
                    "connect": {"address": "127.0.0.1", "port": backend}}
    acme = {"directory": pebble.directory, "storage": "storage", "ca": pebble.ca}
    try:
        began = time.monotonic()
        proc = start(folder, {"acme": acme, "tunnels": [acme_tunnel]}, "issue")
        wait_for(folder, "issue", f"SUCCESS: Certificate for {NAME} issued by")
        print(f"first issuance: {time.monotonic() - began:.2f} s from the start to the SUCCESS line")
        stop(proc)

        split_stored(folder)
        proc = start(folder, {"acme": acme, "tunnels": [acme_tunnel, files_tunnel]}, "compare")
        wait_for(folder, "compare", "Start successfully")
        time.sleep(1)
        ports = {"files": files_port, "acme": pebble.tls_port}
        costs = {kind: [] for kind in ports}
        for _ in range(args.rounds):
            for kind, port in ports.items():
                before = cpu_seconds(proc.pid)
                count = handshakes(port, args.seconds)
                costs[kind].append((cpu_seconds(proc.pid) - before) / count * 1e6)
        stop(proc)
        if pebble.orders() != 1:
            raise SystemExit(f"pebble created {pebble.orders()} orders, expected 1 (the restart must reuse storage)")
        files, acme_cost = (statistics.median(costs[kind]) for kind in ports)
        print(f"full (TLS 1.3): {files:7.1f} us/handshake with the certificate from files, {acme_cost:7.1f} "
              f"kept over ACME: ratio {acme_cost / files:.3f}")
    finally:
        pebble.stop()
        resolver.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
