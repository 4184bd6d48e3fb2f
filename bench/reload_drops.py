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
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from pki import make_leaf, make_pki  # noqa: E402  (the certificates the end-to-end tests use)

REQUEST = b"r" * 128
PER_CONNECTION = 50


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def echo_backend():
    server = socket.create_server(("127.0.0.1", 0), backlog=256)

    def serve(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    def accept():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return server.getsockname()[1]


class Load:
    """Clients that count what they did and what failed until told to stop."""

    def __init__(self, port, ca, clients):
        self.port = port
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.ctx.load_verify_locations(ca)
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.requests = self.connections = 0
        self.failures = []
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def client(self):
        while not self.stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
                    with self.ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                        with self.lock:
                            self.connections += 1
                        for _ in range(PER_CONNECTION):
                            tls.sendall(REQUEST)
                            got = b""
                            while len(got) < len(REQUEST):
                                chunk = tls.recv(65536)
                                if not chunk:
                                    raise ConnectionError("closed mid-request")
                                got += chunk
                            with self.lock:
                                self.requests += 1
            except (OSError, ssl.SSLError) as e:
                with self.lock:
                    self.failures.append(f"{type(e).__name__}: {e}")

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)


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
            load = Load(port, os.path.join(folder, "ca.pem"), args.clients)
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
        print(f"connections {load.connections}, requests {load.requests}, failures {len(load.failures)}")
        for failure in sorted(set(load.failures)):
            print(f"  {load.failures.count(failure)} x {failure}")
        return 1 if load.failures or failed_reloads else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def install(folder, name):
    """The certificate and key NAME become live.pem and live.key, each replaced by a rename."""
    for ext in ("pem", "key"):
        shutil.copy(os.path.join(folder, f"{name}.{ext}"), os.path.join(folder, f"live.{ext}.new"))
        os.replace(os.path.join(folder, f"live.{ext}.new"), os.path.join(folder, f"live.{ext}"))


def wait_for_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on port {port}")


if __name__ == "__main__":
    sys.exit(main())
