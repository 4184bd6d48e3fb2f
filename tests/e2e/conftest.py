"""Shared helpers for the end-to-end tests: they run the built binary as a user would."""
import json
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

BIN = os.environ.get("PELLAQUIN_BIN", os.path.join(os.path.dirname(__file__), "../../build/release/pellaquin"))
BIN = os.path.abspath(BIN)
TIMEOUT = 30  # seconds any single run may take before the test fails


def pytest_configure(config):
    config.addinivalue_line("markers", "smoke: a quick tour of the main paths, run against an installed package")


@pytest.fixture
def binary():
    assert os.access(BIN, os.X_OK), f"pellaquin binary not found at {BIN}; set PELLAQUIN_BIN"
    return BIN


def run(args, env=None, cwd=None, input=None, argv0=None):
    """Runs the binary to completion and returns the CompletedProcess (bytes)."""
    return subprocess.run([argv0 or BIN] + list(args), executable=BIN, env=env, cwd=cwd, input=input,
                          capture_output=True, timeout=TIMEOUT)


def clean_env(home):
    """An environment with only what the program reads, and HOME pointing at a test folder."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home)}


def write_config(folder, config, name="config.json"):
    path = os.path.join(str(folder), name)
    with open(path, "w") as f:
        f.write(config if isinstance(config, str) else json.dumps(config, indent=2))
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, host="127.0.0.1", timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {host}:{port}")


class Daemon:
    """A pellaquin process running tunnels in the foreground, stopped at the end of the test."""

    def __init__(self, args, env=None, cwd=None):
        self.proc = subprocess.Popen([BIN] + list(args), env=env, cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def stop(self, sig=15):
        """Sends the signal and returns (status, stdout, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=TIMEOUT)
        return self.proc.returncode, out, err

    def wait(self):
        out, err = self.proc.communicate(timeout=TIMEOUT)
        return self.proc.returncode, out, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate(timeout=TIMEOUT)


@pytest.fixture
def daemon():
    started = []

    def start(args, **kw):
        d = Daemon(args, **kw)
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()


def echo(conn):
    while data := conn.recv(65536):
        conn.sendall(data)


class Backend:
    """A server on 127.0.0.1 that runs `handler` (default: echo) in a thread per connection,
    plain or TLS (`context`: a server SSLContext). Records the ALPN protocol and version of
    each TLS connection in `seen`."""

    def __init__(self, handler=echo, context=None, backlog=16):
        self.handler = handler
        self.context = context
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=backlog)
        self.port = self.sock.getsockname()[1]
        self.seen = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        try:
            conn.settimeout(TIMEOUT)
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
                self.seen.append((conn.selected_alpn_protocol(), conn.version()))
            self.handler(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()
