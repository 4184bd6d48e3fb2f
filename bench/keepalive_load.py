"""Steady keep-alive TLS load for the benchmarks that change a running process under it: an echo
backend, and clients that count every request, connection and failure."""
import socket
import ssl
import threading
import time

REQUEST = b"r" * 128


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on port {port}")


def echo_backend():
    """A plain echo server on loopback, a thread per connection; its port."""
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


class Clients:
    """COUNT clients, each sending 128-byte requests and reading the echo, PER_CONNECTION on one
    TLS connection, then connecting again (resuming its last session when RESUME), until
    finish(). Once counting_resumption is set, handshakes and resumed ones are counted."""

    def __init__(self, port, ca, count, per_connection, resume=False):
        self.port = port
        self.per_connection = per_connection
        self.resume = resume
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.ctx.load_verify_locations(ca)
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.counting_resumption = False
        self.requests = self.connections = self.handshakes = self.resumed = 0
        self.failures = []
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def run(self):
        session = None
        while not self.stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
                    with self.ctx.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
                        self.count_handshake(tls.session_reused)
                        for _ in range(self.per_connection):
                            self.round_trip(tls)
                        if self.resume:
                            session = tls.session
            except (OSError, ssl.SSLError) as e:
                with self.lock:
                    self.failures.append(f"{type(e).__name__}: {e}")

    def round_trip(self, tls):
        tls.sendall(REQUEST)
        got = b""
        while len(got) < len(REQUEST):
            chunk = tls.recv(65536)
            if not chunk:
                raise ConnectionError("closed mid-request")
            got += chunk
        with self.lock:
            self.requests += 1

    def count_handshake(self, resumed):
        with self.lock:
            self.connections += 1
            if self.counting_resumption:
                self.handshakes += 1
                self.resumed += resumed

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=60)

    def report(self):
        """Prints the counts and each kind of failure."""
        print(f"connections {self.connections}, requests {self.requests}, failures {len(self.failures)}")
        for failure in sorted(set(self.failures)):
            print(f"  {self.failures.count(failure)} x {failure}")
