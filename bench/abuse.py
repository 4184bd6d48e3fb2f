#!/usr/bin/python3
"""Abuse benchmark: the relay under clients and backends that misbehave, on loopback only.

Usage: bench/abuse.py [--binary build/release/pellaquin] SCENARIO [options]
  silent    9,000 TLS clients that send nothing next to 32 keep-alive clients: their p99
            against the same load alone, and the silent ones gone after the handshake deadline
  stuck     backends that reset mid-stream, never accept, or accept and never read: the
            relay's memory stays bounded and another tunnel keeps relaying
  nofile    more clients than descriptors: CPU while the table is full, time to serve again
  churn     200,000 short connections in a row: RSS before and after
  garbage   random bytes, truncated and oversized client hellos, a hello then silence,
            against the sanitizer build: no crash, no leak, nothing printed
  all       every scenario in turn
Run as root (it raises the open-file limit). It builds its C helpers with cc (libgnutls28-dev)
and stops everything it starts. Each scenario prints its figures against the targets and
exits 1 if one is not met.
"""
import argparse
import json
import os
import random
import resource
import selectors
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
from pki import make_pki  # noqa: E402  (the certificates the end-to-end tests use)
from plain_relay import raise_fd_limit, rss_kib  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout, step=0.05):
    """Polls `condition` until it is true or `timeout` seconds pass; returns the seconds it
    took, or None."""
    began = time.monotonic()
    while time.monotonic() - began < timeout:
        if condition():
            return time.monotonic() - began
        time.sleep(step)
    return None


def proc_sockets(pid):
    """The sockets a process holds. Other descriptors are left out: the relay keeps a bounded
    pool of pipes for its copies, which is not a connection held."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return -1
    count = 0
    for fd in fds:
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except FileNotFoundError:
            pass
    return count


def proc_cpu_seconds(pid):
    """User plus system CPU of the whole process (every thread), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Tools:
    """The C helpers, built once per run into a temporary folder."""

    def __init__(self, folder, loadgen_source):
        self.folder = folder
        self.load = self._build("abuse_load", [os.path.join(HERE, "abuse_load.c"), "-lgnutls"])
        self.loadgen = self._build("loadgen", [loadgen_source, "-lgnutls"])
        self.leak_probe = self._build("leak_probe.so", ["-shared", "-fPIC", os.path.join(HERE, "leak_probe.c"),
                                                        "-lpthread"])

    def _build(self, name, args):
        out = os.path.join(self.folder, name)
        subprocess.run(["cc", "-O2", "-o", out] + args, check=True)
        return out


class Echo:
    """The shared load generator's epoll echo server as a backend, stopped after `limit` s."""

    def __init__(self, tools, limit):
        self.port = free_port()
        self.proc = subprocess.Popen([tools.loadgen, "echo", "127.0.0.1", str(self.port), str(int(limit))])
        if wait_until(lambda: _connects(self.port), 10) is None:
            raise RuntimeError("the echo backend did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def _connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Relay:
    """pellaquin --foreground with the given tunnels; standard error goes to a file so that a
    flood of messages can never block it."""

    def __init__(self, binary, folder, tunnels, nofile=None, env=None):
        config = os.path.join(folder, "config.json")
        with open(config, "w") as f:
            json.dump({"tunnels": tunnels}, f)
        self.stderr_path = os.path.join(folder, "relay.stderr")
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([binary, "--foreground", "--mono", "--config", config],
                                         stdout=subprocess.DEVNULL, stderr=err, preexec_fn=limit,
                                         env=dict(os.environ, **(env or {})))
        if wait_until(lambda: b"Start successfully." in self.stderr(), 20) is None:
            self.stop()
            raise RuntimeError(f"the relay did not start: {self.stderr()[-2000:]!r}")
        for tunnel in tunnels:
            wait_until(lambda: _listening(tunnel["listen"]["port"]), 10)
        self.pid = self.proc.pid

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def messages_after_start(self):
        """Everything written to standard error after "Start successfully."."""
        return self.stderr().split(b"Start successfully.", 1)[-1].strip()

    def alive(self):
        return self.proc.poll() is None

    def sockets(self):
        return proc_sockets(self.pid)

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def rss(self):
        return rss_kib(self.pid)

    def cpu(self):
        return proc_cpu_seconds(self.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)


def _listening(port):
    """True once 127.0.0.1:port is in the listening state (without connecting to it)."""
    with open("/proc/net/tcp") as f:
        return any(line.split()[1] == f"0100007F:{port:04X}" and line.split()[3] == "0A" for line in f)


def plain_tunnel(port, backend_port, timeout=5, **listen_keys):
    return {"listen": {"address": "127.0.0.1", "port": port, **listen_keys},
            "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": timeout}}


def tls_tunnel(port, backend_port, pki, **listen_keys):
    certs = [{"cert": os.path.join(pki, "server.pem"), "key": os.path.join(pki, "server.key")}]
    return plain_tunnel(port, backend_port, certs=certs, **listen_keys)


def open_silent(port, count, inflight=256, timeout=60):
    """Opens `count` TCP connections to `port` that will never send a byte; returns them."""
    sel = selectors.DefaultSelector()
    done, pending, began = [], 0, time.monotonic()
    while (len(done) < count or pending) and time.monotonic() - began < timeout:
        while pending < inflight and len(done) + pending < count:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            sel.register(s, selectors.EVENT_WRITE)
            pending += 1
        for key, _ in sel.select(timeout=0.5):
            sel.unregister(key.fileobj)
            pending -= 1
            if key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                done.append(key.fileobj)
            else:
                key.fileobj.close()
                count -= 1
    return done


def closed_by_peer(socks, wait=0.5):
    """How many of `socks` the other side has closed (end of stream or reset). What it sent
    first (a server's handshake flight, say) is read past."""
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    closed = 0
    for key, _ in sel.select(timeout=wait):
        try:
            while key.fileobj.recv(65536):
                pass
            closed += 1
        except ConnectionError:
            closed += 1
        except BlockingIOError:
            pass
    sel.close()
    return closed


def reset_all(socks):
    for s in socks:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()


def run_load(tools, *args, timeout):
    out = subprocess.run([tools.load, *map(str, args)], capture_output=True, text=True, timeout=timeout)
    fields = dict(item.split("=") for item in out.stdout.split()[1:])
    return {k: float(v) for k, v in fields.items()}


class Report:
    """Target lines of one scenario: what was measured against what was wanted."""

    def __init__(self, name):
        self.name, self.rows, self.figures = name, [], {}

    def check(self, target, measured, met):
        self.rows.append({"target": target, "measured": measured, "met": met})
        mark = {True: "yes", False: "NO", None: "pending"}[met]
        print(f"  [{mark:>7}] {target}: {measured}", flush=True)

    def note(self, **figures):
        self.figures.update(figures)

    def ok(self):
        return all(row["met"] is not False for row in self.rows)


# --------------------------------------------------------------------------- scenarios


class SocketSampler(threading.Thread):
    """The relay's socket count every 0.1 s, with the time of each sample."""

    def __init__(self, relay):
        super().__init__(daemon=True)
        self.relay, self.samples, self.running = relay, [], True
        self.start()

    def run(self):
        while self.running:
            self.samples.append((time.monotonic(), self.relay.sockets()))
            time.sleep(0.1)

    def first(self, condition, since):
        return next((t for t, n in self.samples if t >= since and condition(n)), None)

    def stop(self):
        self.running = False
        self.join()


def keepalive(tools, port, args):
    return run_load(tools, "keepalive", "127.0.0.1", port, 32, args.duration, 128, timeout=args.duration + 60)


def scenario_silent(args, tools, tmp):
    """Keep-alive latency next to silent TLS clients, and the silent clients cut at the
    handshake deadline with their backend connections."""
    report = Report("silent")
    pki = make_pki(tempfile.mkdtemp(dir=tmp))
    echo = Echo(tools, 600)
    port = free_port()
    relay = Relay(args.binary, tmp, [tls_tunnel(port, echo.port, pki, **{"handshake-timeout": args.handshake_timeout})])
    sampler = None
    try:
        base = relay.sockets()
        alone = keepalive(tools, port, args)
        began = time.monotonic()
        silent = open_silent(port, args.silent)
        full = base + 2 * len(silent)  # each silent client holds its backend connection too
        # Each silent client's deadline runs from its accept, so the last accept ends the wait.
        wait_until(lambda: relay.sockets() >= full, 60)
        last_accept = time.monotonic()
        beside = keepalive(tools, port, args)
        overlapped = time.monotonic() > began + args.handshake_timeout
        report.note(silent_opened=len(silent), open_seconds=round(last_accept - began, 2), relay_sockets_baseline=base,
                    relay_sockets_with_silent=full, keepalive_overlapped_deadline=overlapped)

        # Sampled only now: listing 18,000 descriptors would load the processor under the measurement.
        sampler = SocketSampler(relay)
        wait_until(lambda: sampler.samples and sampler.samples[-1][1] <= base,
                   max(last_accept + args.handshake_timeout + 2 - time.monotonic(), 0), step=0.1)
        sampler.stop()
        cut = closed_by_peer(silent)
        first_cut = sampler.first(lambda n: n < full - 100, began)
        gone = sampler.first(lambda n: n <= base, last_accept)
        if first_cut == sampler.samples[0][0]:
            first_cut = None  # the cut began before sampling did
        report.note(relay_sockets_after_deadline=relay.sockets(), silent_closed_by_relay=cut,
                    samples=[(round(t - began, 2), n) for t, n in sampler.samples])
        target = f"silent clients and their backend connections gone ≤ 2 s after the deadline ({args.handshake_timeout} s)"
        if gone is not None:
            late = gone - last_accept - args.handshake_timeout
            early = first_cut - began - args.handshake_timeout if first_cut else None
            report.check(target, f"sockets back to baseline {late:+.2f} s from the last client's deadline, first "
                         f"closes " + (f"{early:+.2f} s from the first one's" if first_cut else "during the keep-alive "
                                       "run") + f"; {cut}/{len(silent)} clients saw the close",
                         late <= 2 and (early is None or early >= -0.5))
        else:
            report.check(target, f"{'not' if cut == 0 else 'partly'} cut: {relay.sockets() - base} relay sockets above "
                         f"baseline 2 s after the last deadline, {cut}/{len(silent)} clients closed by the relay",
                         None if cut == 0 else False)
        reset_all(silent)
        report.note(sockets_released_after_clients_left_s=wait_until(lambda: relay.sockets() <= base, 30))

        after = keepalive(tools, port, args)
        reference = (alone["p99_us"] + after["p99_us"]) / 2
        ratio = beside["p99_us"] / reference if reference else float("inf")
        report.note(alone_before=alone, beside_silent=beside, alone_after=after)
        report.check("keep-alive p99 with silent clients ≤ 1.5× alone",
                     f"{beside['p99_us']:.0f} µs beside {len(silent)} silent clients against {alone['p99_us']:.0f} "
                     f"and {after['p99_us']:.0f} µs alone before and after = {ratio:.2f}× (p50 {beside['p50_us']:.0f}"
                     f" against {alone['p50_us']:.0f} and {after['p50_us']:.0f} µs; requests "
                     f"{int(beside['requests'])}, {int(alone['requests'])}, {int(after['requests'])}; errors "
                     f"{int(beside['errors'] + alone['errors'] + after['errors'])})"
                     + ("; the load ran into the deadline" if overlapped else ""),
                     ratio <= 1.5 and not beside["errors"] + alone["errors"] + after["errors"]
                     and min(alone["requests"], beside["requests"], after["requests"]) > 0)
        report.check("relay alive, nothing printed after start",
                     f"alive={relay.alive()}, {len(relay.messages_after_start())} bytes on stderr",
                     relay.alive() and not relay.messages_after_start())
    finally:
        if sampler:
            sampler.stop()
        relay.stop()
        echo.stop()
    return report


class StuckBackends:
    """The three backends that misbehave: one resets after its first read, one never accepts
    (its backlog fills), one accepts and never reads."""

    def __init__(self):
        self.reset = socket.create_server(("127.0.0.1", 0))
        self.never_accept = socket.create_server(("127.0.0.1", 0), backlog=0)
        self.never_read = socket.create_server(("127.0.0.1", 0))
        self.held = []
        for server, handle in ((self.reset, self._reset_after_read), (self.never_read, self.held.append)):
            threading.Thread(target=self._serve, args=(server, handle), daemon=True).start()

    @staticmethod
    def _serve(server, handle):
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            handle(conn)

    @staticmethod
    def _reset_after_read(conn):
        conn.settimeout(10)
        try:
            conn.recv(65536)
            conn.sendall(os.urandom(4096))
        except OSError:
            pass
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        conn.close()

    def ports(self):
        return {name: s.getsockname()[1] for name, s in
                (("reset", self.reset), ("never-accept", self.never_accept), ("never-read", self.never_read))}

    def close(self):
        for s in [self.reset, self.never_accept, self.never_read] + self.held:
            s.close()


class Pushers:
    """Clients that write as fast as the relay takes bytes, without reading."""

    def __init__(self, ports, per_tunnel):
        self.socks = {name: [socket.create_connection(("127.0.0.1", port)) for _ in range(per_tunnel)]
                      for name, port in ports.items()}
        self.pushed = {name: 0 for name in ports}
        self.closed = {name: 0 for name in ports}

    def push(self, seconds):
        sel = selectors.DefaultSelector()
        for name, socks in self.socks.items():
            for s in socks:
                if s.fileno() >= 0:
                    s.setblocking(False)
                    sel.register(s, selectors.EVENT_WRITE, name)
        chunk = os.urandom(256 * 1024)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for key, _ in sel.select(timeout=0.1):
                try:
                    self.pushed[key.data] += key.fileobj.send(chunk)
                except BlockingIOError:
                    pass
                except OSError:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    self.closed[key.data] += 1
        sel.close()
        return dict(self.pushed)

    def close(self):
        reset_all(s for socks in self.socks.values() for s in socks if s.fileno() >= 0)


class Prober(threading.Thread):
    """One echo round trip through a tunnel every 20 ms, each on a new connection."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.ok, self.failed, self.worst = port, 0, 0, 0.0
        self.running = True

    def run(self):
        while self.running:
            began = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    s.sendall(b"probe")
                    self.ok += s.recv(16) == b"probe"
                    self.worst = max(self.worst, time.monotonic() - began)
            except OSError:
                self.failed += 1
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.join()


def scenario_stuck(args, tools, tmp):
    report = Report("stuck")
    echo = Echo(tools, 600)
    backends = StuckBackends()
    ports = {name: free_port() for name in backends.ports()}
    echo_port = free_port()
    tunnels = [plain_tunnel(ports[name], port, timeout=2) for name, port in backends.ports().items()]
    relay = Relay(args.binary, tmp, tunnels + [plain_tunnel(echo_port, echo.port)])
    prober = Prober(echo_port)
    try:
        base_sockets, base_rss = relay.sockets(), relay.rss()
        prober.start()
        pushers = Pushers(ports, args.stuck_clients)
        first = pushers.push(args.duration)
        rss_first = relay.rss()
        second = pushers.push(args.duration)
        rss_second = relay.rss()
        more = {name: second[name] - first[name] for name in first}
        report.note(pushed_first=first, pushed_second=more, closed_by_relay=pushers.closed,
                    rss_kib={"before": base_rss, "after_first": rss_first, "after_second": rss_second},
                    sockets_while_stuck=relay.sockets())
        mib = 1 << 20
        report.check("RSS does not grow with the bytes pushed at a stuck backend",
                     f"{args.stuck_clients} clients per backend; first {args.duration} s pushed "
                     f"{first['never-read'] / mib:.1f} MiB at never-read, {first['never-accept'] / mib:.1f} MiB at "
                     f"never-accept, RSS {base_rss} → {rss_first} KiB; next {args.duration} s pushed "
                     f"{more['never-read'] / mib:.1f} + {more['never-accept'] / mib:.1f} MiB more, RSS → "
                     f"{rss_second} KiB ({rss_second - rss_first:+d} KiB)",
                     rss_second - rss_first <= 1024 and more["never-read"] < first["never-read"] / 10)
        report.check("resetting backend: every client closed",
                     f"{pushers.closed['reset']}/{args.stuck_clients} closed "
                     f"({first['reset'] / mib:.1f} MiB pushed before the resets)",
                     pushers.closed["reset"] == args.stuck_clients)
        prober.stop()
        report.check("other connections keep relaying",
                     f"{prober.ok} echo round trips on new connections, {prober.failed} failed, "
                     f"slowest {prober.worst * 1000:.1f} ms", prober.failed == 0 and prober.ok > 0)
        pushers.close()
        backends.close()
        settled = wait_until(lambda: relay.sockets() <= base_sockets, 15)
        report.check("sockets back to baseline once clients and backends leave",
                     f"{relay.sockets()} against {base_sockets}" + (f" after {settled:.2f} s" if settled is not None else ""),
                     settled is not None)
        report.check("relay alive; messages only the dial warnings", _dial_warnings_only(relay), relay.alive()
                     and _dial_warnings_only(relay).startswith("only"))
    finally:
        prober.running = False
        relay.stop()
        echo.stop()
    return report


def _dial_warnings_only(relay):
    """Whether standard error holds only dial warnings (each with its indented error line)."""
    lines = relay.messages_after_start().splitlines()
    warnings = [line for line in lines if b"Failed to dial to backend server" in line]
    other = [line for line in lines if line not in warnings and not line.startswith(b" ")]
    return f"only {len(warnings)} dial warnings" if not other else f"unexpected: {other[:3]!r}"


def scenario_nofile(args, tools, tmp):
    report = Report("nofile")
    echo = Echo(tools, 600)
    port = free_port()
    relay = Relay(args.binary, tmp, [plain_tunnel(port, echo.port)], nofile=args.nofile)
    clients = []
    try:
        base_sockets = relay.sockets()
        clients = open_silent(port, args.nofile * 4)
        time.sleep(2)
        full_fds, warnings_before, cpu_before = relay.descriptors(), relay.stderr().count(b"Failed to"), relay.cpu()
        time.sleep(args.duration)
        cpu = (relay.cpu() - cpu_before) / args.duration * 100
        warnings = relay.stderr().count(b"Failed to") - warnings_before
        report.note(descriptor_limit=args.nofile, clients=len(clients), relay_descriptors_full=full_fds,
                    warnings_while_full_per_s=round(warnings / args.duration, 2))
        report.check("CPU while the table is full < 5 %",
                     f"{cpu:.1f} % over {args.duration} s ({len(clients)} clients, limit {args.nofile}, relay at "
                     f"{full_fds} descriptors; {warnings / args.duration:.1f} warnings/s)", cpu < 5)
        reset_all(clients)
        left = time.monotonic()
        served = wait_until(lambda: _echoes(port, 0.2), 10, step=0)
        report.check("serves again ≤ 1 s after the clients leave",
                     f"{time.monotonic() - left:.2f} s" if served is not None else "not within 10 s",
                     served is not None and served <= 1)
        settled = wait_until(lambda: relay.sockets() <= base_sockets, 15)
        report.check("sockets back to baseline", f"{relay.sockets()} against {base_sockets}", settled is not None)
        report.check("relay alive", str(relay.alive()), relay.alive())
    finally:
        relay.stop()
        echo.stop()
    return report


def _echoes(port, timeout):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(b"back")
            return s.recv(16) == b"back"
    except OSError:
        return False


def scenario_churn(args, tools, tmp):
    report = Report("churn")
    echo = Echo(tools, 3600)
    port = free_port()
    tunnels = [plain_tunnel(port, echo.port)]
    if args.churn_tls:
        tunnels = [tls_tunnel(port, echo.port, make_pki(tempfile.mkdtemp(dir=tmp)))]
    relay = Relay(args.binary, tmp, tunnels)
    try:
        cold = relay.rss()
        warm = run_load(tools, "churn", "127.0.0.1", port, 1000, args.inflight, int(args.churn_tls), timeout=600)
        time.sleep(2)  # the relay hands freed memory back once it has been idle a moment
        before, base_sockets = relay.rss(), relay.sockets()
        run = run_load(tools, "churn", "127.0.0.1", port, args.connections, args.inflight, int(args.churn_tls),
                       timeout=3600)
        time.sleep(2)
        after = relay.rss()
        report.note(cold_rss_kib=cold, warm_up=warm, run=run, rss_before_kib=before, rss_after_kib=after)
        kind = "TLS" if args.churn_tls else "plain"
        report.check("every short connection echoed",
                     f"{int(run['ok'])} {kind} connections ok, {int(run['failed'])} failed in {run['secs']:.1f} s "
                     f"({run['ok'] / run['secs']:.0f}/s, {args.inflight} at a time)", run["failed"] == 0)
        report.check("RSS back within 10 % of its level before",
                     f"{before} KiB before (after a 1,000-connection warm-up; {cold} KiB cold), {after} KiB after "
                     f"= {after / before:.3f}×", after <= before * 1.1)
        report.check("sockets back to baseline", f"{relay.sockets()} against {base_sockets}", relay.sockets() <= base_sockets)
    finally:
        relay.stop()
        echo.stop()
    return report


def client_hello():
    """The first flight of a real TLS client, as bytes."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
    outgoing = ssl.MemoryBIO()
    tls = context.wrap_bio(ssl.MemoryBIO(), outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def garbage_cases():
    """Name → the bytes one connection sends before it half-closes and waits for the relay."""
    hello = client_hello()
    huge_record = b"\x16\x03\x01\xff\xff" + os.urandom(0xffff)
    # A handshake message that claims 16 MiB, spread over full-size records.
    body = b"\x01\xff\xff\xff" + os.urandom(16384 - 4)
    endless_hello = b"".join(b"\x16\x03\x01\x40\x00" + (body if i == 0 else os.urandom(16384)) for i in range(64))
    return {
        "random bytes": lambda: os.urandom(random.choice((1, 7, 200, 4096, 70000))),
        "random after a TLS record header": lambda: b"\x16\x03\x01" + os.urandom(random.randint(2, 3000)),
        "truncated hello": lambda: hello[:random.randint(1, len(hello) - 1)],
        "hello, then random bytes": lambda: hello + os.urandom(random.randint(1, 3000)),
        "oversized record (64 KiB)": lambda: huge_record,
        "oversized hello (claims 16 MiB, 1 MiB sent)": lambda: endless_hello,
    }


def send_garbage(port, data, wait=5):
    """Sends `data`, half-closes, and reports whether the relay closed the connection."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
            except TimeoutError:
                return False
            except OSError:
                return True  # reset (so no longer connected) before it had read everything
            while s.recv(65536):
                pass
            return True
    except ConnectionError:
        return True
    except OSError:
        return False


class LeakProbe:
    """Runs LeakSanitizer's check inside the live relay (see leak_probe.c)."""

    def __init__(self, tools, folder, binary):
        self.fifo, self.result = os.path.join(folder, "leak.fifo"), os.path.join(folder, "leak.result")
        os.mkfifo(self.fifo)
        runtime = [line.split("=>")[1].split()[0] for line in
                   subprocess.run(["ldd", binary], capture_output=True, text=True).stdout.splitlines()
                   if "libasan" in line]
        # The sanitizer runtime must come first in the preload list.
        self.env = {"LD_PRELOAD": ":".join(runtime + [tools.leak_probe]), "LEAK_PROBE_FIFO": self.fifo,
                    "LEAK_PROBE_RESULT": self.result, "ASAN_OPTIONS": "detect_leaks=1"}

    def check(self):
        """True when LeakSanitizer found a leak, None when it gave no answer."""
        answers = self._answers()
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"x")
        os.close(fd)
        if wait_until(lambda: self._answers() > answers, 120, step=0.2) is None:
            return None
        with open(self.result) as f:
            return f.read().splitlines()[-1] == "leaks=1"

    def _answers(self):
        return open(self.result).read().count("\n") if os.path.exists(self.result) else 0


def scenario_garbage(args, tools, tmp):
    report = Report("garbage")
    echo = Echo(tools, 1800)
    pki = make_pki(tempfile.mkdtemp(dir=tmp))
    port = free_port()
    probe = LeakProbe(tools, tmp, args.debug_binary)
    relay = Relay(args.debug_binary, tmp, [tls_tunnel(port, echo.port, pki, **{"handshake-timeout": args.hello_hold})],
                  env=probe.env)
    try:
        silent_hello = [socket.create_connection(("127.0.0.1", port)) for _ in range(20)]
        for s in silent_hello:
            s.sendall(client_hello())
        reset_all(silent_hello)  # one round of each kind before the baseline: pools, lazy init
        for case in garbage_cases().values():
            send_garbage(port, case())
        time.sleep(1.5)
        base_sockets, base_rss, base_stderr = relay.sockets(), relay.rss(), relay.messages_after_start()
        base_leak = probe.check()
        closed = {name: 0 for name in garbage_cases()}
        for _ in range(args.rounds):
            for name, case in garbage_cases().items():
                closed[name] += send_garbage(port, case())
        held = [socket.create_connection(("127.0.0.1", port)) for _ in range(args.rounds)]
        hello = client_hello()
        for s in held:
            s.sendall(hello)
        time.sleep(args.hello_hold + 2)
        cut = closed_by_peer(held)
        reset_all(held)
        time.sleep(1.5)
        report.note(closed_by_relay=closed, rounds=args.rounds, hello_then_silent_cut=cut)
        report.check("every garbage connection closed by the relay",
                     ", ".join(f"{name} {n}/{args.rounds}" for name, n in closed.items()),
                     all(n == args.rounds for n in closed.values()))
        report.check(f"a valid hello then silence: closed at the handshake deadline ({args.hello_hold} s)",
                     f"{cut}/{len(held)} closed by the relay {args.hello_hold + 2} s after their hello",
                     True if cut == len(held) else None if cut == 0 else False)
        settled = wait_until(lambda: relay.sockets() <= base_sockets, 15)
        rss = relay.rss()
        report.check("no crash, no sanitizer report", f"alive={relay.alive()}",
                     relay.alive() and b"Sanitizer" not in relay.stderr() and b"runtime error" not in relay.stderr())
        report.check("nothing printed after \"Start successfully.\"",
                     f"{len(relay.messages_after_start())} bytes on stderr (before the leak check)",
                     not relay.messages_after_start() and not base_stderr)
        report.check("sockets back to baseline", f"{relay.sockets()} against {base_sockets}", settled is not None)
        leaked = probe.check()
        report.note(leak_check_before=base_leak, leak_check_after=leaked, rss_before_kib=base_rss, rss_after_kib=rss)
        report.check("no leak: LeakSanitizer run inside the live relay after the garbage",
                     f"leaks found: before {base_leak}, after {leaked}; RSS {base_rss} → {rss} KiB "
                     f"(ASan build, quarantine included)", leaked is False)
        if leaked:
            with open(os.path.join(ROOT, "bench", "results", "abuse-leak-report.txt"), "wb") as f:
                f.write(relay.stderr())
    finally:
        relay.stop()
        echo.stop()
    return report


SCENARIOS = {"silent": scenario_silent, "stuck": scenario_stuck, "nofile": scenario_nofile,
             "churn": scenario_churn, "garbage": scenario_garbage}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=list(SCENARIOS) + ["all"])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/release/pellaquin"))
    parser.add_argument("--debug-binary", default=os.path.join(ROOT, "build/debug/pellaquin"),
                        help="the sanitizer build the garbage scenario runs against")
    parser.add_argument("--loadgen-source", default=os.path.join(ROOT, "../shared/bench/loadgen.c"))
    parser.add_argument("--duration", type=int, default=5, help="seconds of each measured load")
    parser.add_argument("--handshake-timeout", type=int, default=20, help="silent: the tunnel's deadline")
    parser.add_argument("--silent", type=int, default=9000, help="silent: number of silent clients")
    parser.add_argument("--stuck-clients", type=int, default=20, help="stuck: clients per misbehaving backend")
    parser.add_argument("--nofile", type=int, default=128, help="nofile: the relay's descriptor limit")
    parser.add_argument("--connections", type=int, default=200000, help="churn: short connections")
    parser.add_argument("--inflight", type=int, default=1, help="churn: connections at a time")
    parser.add_argument("--churn-tls", action="store_true", help="churn: through a TLS listener")
    parser.add_argument("--rounds", type=int, default=50, help="garbage: connections of each kind")
    parser.add_argument("--hello-hold", type=int, default=3, help="garbage: handshake deadline of the tunnel")
    parser.add_argument("--json", help="write every figure to this file")
    args = parser.parse_args()
    args.binary, args.debug_binary = os.path.abspath(args.binary), os.path.abspath(args.debug_binary)
    raise_fd_limit(args.silent * 2 + 1024)

    names = list(SCENARIOS) if args.scenario == "all" else [args.scenario]
    reports = []
    with tempfile.TemporaryDirectory() as tmp:
        tools = Tools(tmp, args.loadgen_source)
        for name in names:
            print(f"{name}:", flush=True)
            folder = tempfile.mkdtemp(dir=tmp)
            reports.append(SCENARIOS[name](args, tools, folder))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({r.name: {"checks": r.rows, "figures": r.figures} for r in reports}, f, indent=2)
    sys.exit(0 if all(r.ok() for r in reports) else 1)


if __name__ == "__main__":
    main()
