#!/usr/bin/python3
"""Reloads under load: the connections and requests lost while the process reloads again and again.

Usage: bench/reload_drops.py [--binary build/release/pellaquin] [--reloads 100] [--interval 0.1]
                             [--clients 8]

One TLS tunnel to an echo backend. Keep-alive clients send 128-byte requests and read the echo
back; each connection carries 50 requests, then a new one is opened, so that accepts and
handshakes go on during the reloads too. Every reload swaps the tunnel's certificate (between two
signed by one CA), so each one rebuilds the tunnel's TLS context. Prints the reloads applied, the
requests and connections made and every one that failed; exits 1 if any did.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from pki import make_leaf, make_pki  # noqa: E402  (the certificates the end-to-end tests use)
from keepalive_load import Clients, echo_backend, free_port, wait_for_port  # noqa: E402

PER_CONNECTION = 50


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "pellaquin"))
    parser.add_argument("--reloads", type=int, default=100)
    parser.add_argument("--interval", type=float, default=0.1, help="seconds between reloads")
    parser.add_argument("--clients", type=int, default=8)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="pellaquin-reload-")
    try:
        make_pki(folder)
        make_leaf(folder, "renewed", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        port = free_port()
        cfg = os.path.join(folder, "config.json")
        with open(cfg, "w") as f:
            f.write('{"tunnels": [{"listen": {"address": "127.0.0.1", "port": %d, '
                    '"certs": [{"cert": "live.pem", "key": "live.key"}]}, '
                    '"connect": {"address": "127.0.0.1", "port": %d, "timeout": 5}}]}' % (port, echo_backend()))
        install(folder, "server")
        err_path = os.path.join(folder, "stderr")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([args.binary, "--foreground", "--mono", "--config", cfg],
                                    stdout=subprocess.DEVNULL, stderr=err)
        try:
            wait_for_port(port)
            load = Clients(port, os.path.join(folder, "ca.pem"), args.clients, PER_CONNECTION)
            time.sleep(1)
            for i in range(args.reloads):
                install(folder, "renewed" if i % 2 == 0 else "server")
                proc.send_signal(signal.SIGHUP)
                time.sleep(args.interval)
            time.sleep(1)
            load.finish()
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)
        log = open(err_path).read()
        applied = log.count("SUCCESS: Reloaded")
        failed_reloads = log.count("Failed to reload")
        print(f"reloads sent {args.reloads}, applied {applied}, failed {failed_reloads} "
              f"(signals that arrive during a reload merge into one)")
        load.report()
        return 1 if load.failures or failed_reloads else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def install(folder, name):
    """The certificate and key NAME become live.pem and live.key, each replaced by a rename."""
    for ext in ("pem", "key"):
        shutil.copy(os.path.join(folder, f"{name}.{ext}"), os.path.join(folder, f"live.{ext}.new"))
        os.replace(os.path.join(folder, f"live.{ext}.new"), os.path.join(folder, f"live.{ext}"))


if __name__ == "__main__":
    sys.exit(main())
