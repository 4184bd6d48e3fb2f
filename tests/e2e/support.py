"""What the end-to-end tests share: running the built binary as a user would, waiting for what it
does, writing its configuration, real peers to talk to, and reading what it logs and counts.
The fixtures built on these are in conftest.py; certificates are made by pki.py."""
import http.client
import json
import os
import pwd
import random
import re
import select
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import tempfile
import threading
import time

import pytest

BIN = os.environ.get("PELLAQUIN_BIN", os.path.join(os.path.dirname(__file__), "../../build/release/pellaquin"))
BIN = os.path.abspath(BIN)
TIMEOUT = 30  # seconds any single run may take before the test fails
NOBODY = pwd.getpwnam("nobody")
START_LINE = "SUCCESS: Start successfully.\n"


# Waiting

def poll(read, done, timeout=TIMEOUT, pause=0.05):
    """What READ gives once DONE holds for it, asked every PAUSE seconds; after TIMEOUT seconds the last
    reading, whatever it is, for callers whose own assertions say best what is missing."""
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if done(value) or time.monotonic() > deadline:
            return value
        time.sleep(pause)


def wait_until(predicate, what, timeout=TIMEOUT, pause=0.05):
    """The first true value of PREDICATE, asked every PAUSE seconds; fails after TIMEOUT seconds naming
    WHAT (a text, or a function giving one then)."""
    value = poll(predicate, bool, timeout, pause)
    if not value:
        raise TimeoutError(f"timed out waiting for {what() if callable(what) else what}")
    return value


def connection(host, port, timeout=1):
    """A connection to HOST:PORT, or None while nothing listens there."""
    try:
        return socket.create_connection((host, port), timeout=timeout)
    except OSError:
        return None


def wait_for_port(port, host="127.0.0.1", timeout=10):
    wait_until(lambda: connection(host, port), f"a listener on {host}:{port}", timeout).close()


def listening_ports():
    """The TCP ports something listens on, as the kernel lists them."""
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def wait_for_listener(port, timeout=10):
    """Waits for a listener on PORT without connecting to it: a probe would be a client of its own."""
    wait_until(lambda: port in listening_ports(), f"a listener on port {port}", timeout)


def read_until(fd, text, timeout=TIMEOUT):
    """Reads the descriptor until text has appeared; returns everything read."""
    seen = b""
    deadline = time.monotonic() + timeout
    while text.encode() not in seen:
        left = deadline - time.monotonic()
        assert left > 0, f"{text!r} did not appear; got {seen!r}"
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            assert chunk, f"{text!r} did not appear before the end; got {seen!r}"
            seen += chunk
    return seen.decode()


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode()


# Ports

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_low_port():
    # From a random start, so that test files run side by side seldom pick the same one.
    start = random.randrange(100)
    for port in [900 + (start + i) % 100 for i in range(100)]:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    pytest.skip("no free port below 1024")


# The configuration

def write_config(folder, config, name="config.json"):
    path = os.path.join(str(folder), name)
    with open(path, "w") as f:
        f.write(config if isinstance(config, str) else json.dumps(config, indent=2))
    return path


def cert_pairs(*names):
    """A side's "certs": the certificate NAME.pem with its key NAME.key, for each name."""
    return {"certs": [{"cert": f"{name}.pem", "key": f"{name}.key"} for name in names]}


def tunnel_config(port=None, backend_port=None, listen=None, connect=None, *, address="127.0.0.1", timeout=5):
    """One tunnel: listening on ADDRESS:PORT, dialing 127.0.0.1:BACKEND_PORT (free ports when not
    given) within TIMEOUT seconds (None leaves the key out), with the keys of LISTEN and CONNECT."""
    port = free_port() if port is None else port
    backend_port = free_port() if backend_port is None else backend_port
    dial = {} if timeout is None else {"timeout": timeout}
    return {"listen": {"address": address, "port": port, **(listen or {})},
            "connect": {"address": "127.0.0.1", "port": backend_port, **dial, **(connect or {})}}


def displayed(result):
    """The configuration a --showcfg --mono run displayed, read back as JSON."""
    out = result.stdout.decode()
    return json.loads(out[out.index("\n{") + 1:])


# Running the binary

def run(args, env=None, cwd=None, input=None, argv0=None):
    """Runs the binary to completion and returns the CompletedProcess (bytes)."""
    return subprocess.run([argv0 or BIN] + list(args), executable=BIN, env=env, cwd=cwd, input=input,
                          capture_output=True, timeout=TIMEOUT)


def clean_env(home):
    """An environment with only what the program reads, and HOME pointing at a test folder."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home)}


def env_with(home, **extra):
    env = clean_env(home)
    env.update(extra)
    return env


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


def start(daemon, folder, cfg, name="config.json", home=None, extra=(), wait=True):
    """Runs the foreground mode (through the `daemon` fixture) on CFG written into FOLDER as NAME, with
    HOME (else FOLDER) as its home; when WAIT, returns once the metrics listener and every tunnel listen."""
    path = write_config(folder, cfg, name=name)
    d = daemon(["--foreground", "--mono", "--config", path, *extra], env=clean_env(home or folder))
    if wait:
        if "metrics" in cfg:
            wait_for_port(int(cfg["metrics"].rsplit(":", 1)[1]))
        for t in cfg["tunnels"]:
            wait_for_port(t["listen"]["port"], host=t["listen"]["address"] or "127.0.0.1")
    return d


def start_tunnel(daemon, folder, backend_port, listen=None, connect=None, home=None, wait=True):
    """Starts one tunnel on a free port of its own; returns (process, port)."""
    port = free_port()
    cfg = {"tunnels": [tunnel_config(port, backend_port, listen, connect)]}
    return start(daemon, folder, cfg, name=f"tunnel-{port}.json", home=home, wait=wait), port


RELOADED = "SUCCESS: Reloaded configuration file"


class Running:
    """A foreground process whose standard output and error go to files, so that a test can
    wait for a status message while the process runs."""

    def __init__(self, folder, cfg, user=None, env=None):
        self.err_path = os.path.join(str(folder), "stderr")
        self.out_path = os.path.join(str(folder), "stdout")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", cfg], stdout=out, stderr=err,
                                         user=user, env=env)

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def wait_for(self, text, count=1):
        def seen():
            if self.stderr().count(text) >= count:
                return True
            assert self.proc.poll() is None, f"the process ended: {self.stderr()}"
            return False
        wait_until(seen, lambda: f"{text!r} (x{count}) in: {self.stderr()}")

    def reload(self, count=1, text=RELOADED):
        self.proc.send_signal(signal.SIGHUP)
        self.wait_for(text, count)

    def stop(self, sig=signal.SIGTERM):
        """Ends the process (a signal already sent when SIG is None); true when it ended as a
        stop should: status 0, the empty line last."""
        if sig and self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=TIMEOUT)
        with open(self.out_path, "rb") as f:
            return self.proc.returncode == 0 and f.read().endswith(b"\n\n\n")


class Launch:
    """One run of the launcher whose standard output and error go to files,
    which the background process goes on writing to after the launcher ended."""

    def __init__(self, folder, args, env, executable=BIN, argv0=None, cwd=None, stdin=subprocess.DEVNULL, **extra):
        self.out = os.path.join(str(folder), "stdout")
        self.err = os.path.join(str(folder), "stderr")
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.status = subprocess.run([argv0 or executable] + list(args), executable=executable, env=env,
                                         cwd=cwd, stdout=out, stderr=err, stdin=stdin,
                                         timeout=TIMEOUT, **extra).returncode

    def stdout(self):
        return read_text(self.out)

    def stderr(self):
        return read_text(self.err)

    def background_pid(self):
        """The PID the background process prints with --show-pid."""
        match = wait_until(lambda: re.search(r"PellaQuin PID: (\d+)\n", self.stdout()), "the PID line")
        return int(match.group(1))

    def wait_started(self):
        wait_until(lambda: START_LINE in self.stderr(), "the start message")


def handoff_keeper(keep, binary, also=""):
    """A script in KEEP for the launcher's argument zero, from which it finds the background
    executable: it runs the shell commands ALSO, keeps a copy of the hand-off file as KEEP/copy,
    then runs BINARY."""
    wrapper = os.path.join(keep, "wrapper")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n{also}cp "$3" {keep}/copy\nexec {binary} "$@"\n')
    os.chmod(wrapper, 0o755)
    return wrapper


# Background processes, found by the test's own directories in their command lines

def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def pids_mentioning(markers):
    """Processes other than this one whose command line contains one of the texts."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            line = " ".join(cmdline(entry))
        except OSError:
            continue
        if any(m in line for m in markers):
            found.append(int(entry))
    return found


def reachable_by_others(path):
    """Whether a user other than the owner may execute the file at the path."""
    path = os.path.realpath(path)
    if not os.stat(path).st_mode & stat.S_IXOTH:
        return False
    parent = os.path.dirname(path)
    while True:
        if not os.stat(parent).st_mode & stat.S_IXOTH:
            return False
        if parent == "/":
            return True
        parent = os.path.dirname(parent)


class Procs:
    """What a test starts in the background, and the directories it makes for it under /tmp: at the
    end every process whose command line names one of them (or the test's own folder) is killed,
    and the directories are removed."""

    def __init__(self, tmp_path):
        self.markers = [str(tmp_path)]
        self.popens = []
        self.dirs = []

    def open_dir(self, mode):
        """A new directory under /tmp with the mode."""
        path = tempfile.mkdtemp(prefix="pellaquin-e2e-")
        os.chmod(path, mode)
        self.markers.append(path)
        self.dirs.append(path)
        return path

    def end(self):
        for p in self.popens:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=TIMEOUT)
        for pid in pids_mentioning(self.markers):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)


# Peers

class Peer:
    """HAProxy or nginx in the foreground with a configuration written for the test."""

    def __init__(self, args, folder, name, text):
        path = os.path.join(str(folder), name)
        with open(path, "w") as f:
            f.write(text)
        self.proc = subprocess.Popen([*args, path], cwd=str(folder), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def stop(self):
        self.proc.terminate()
        return self.proc.communicate(timeout=TIMEOUT)[0].decode()


NGINX_STREAM = "/usr/lib/nginx/modules/ngx_stream_module.so"


def echo(conn):
    while data := conn.recv(65536):
        conn.sendall(data)


def tagged(tag):
    """A backend handler that echoes each piece of data after TAG."""
    def handler(conn):
        while data := conn.recv(65536):
            conn.sendall(tag + data)
    return handler


class Backend:
    """A server on 127.0.0.1 (on PORT, else a free one), or on the Unix socket PATH, that runs `handler` (default: echo) in a thread
    per connection, plain or TLS (`context`: a server SSLContext). Records the ALPN protocol and version of
    each TLS connection in `seen`."""

    def __init__(self, handler=echo, context=None, backlog=16, port=0, path=None):
        self.handler = handler
        self.context = context
        if path:  # a Unix socket instead
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.bind(path)
            self.sock.listen(backlog)
            self.port = None
        else:
            self.sock = socket.create_server(("127.0.0.1", port), backlog=backlog)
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
        """Stops listening at once: a thread blocked in accept would keep a merely closed socket listening."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def server_context(pki, cert="server", require_client=False, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(pki, f"{cert}.pem"), os.path.join(pki, f"{cert}.key"))
    if require_client:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(os.path.join(pki, "ca.pem"))
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def client_context(pki, cert=None, chain=False, alpn=None, verify=True, check_hostname=True):
    """A client that trusts the test CA (none when not VERIFY), checks the server's name unless told
    not to, and presents CERT (with the CA after it when CHAIN) when given one."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if verify:
        ctx.load_verify_locations(os.path.join(pki, "ca.pem"))
        ctx.check_hostname = check_hostname
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if cert:
        ctx.load_cert_chain(os.path.join(pki, f"{cert}-chain.pem" if chain else f"{cert}.pem"),
                            os.path.join(pki, f"{cert}.key"))
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def round_trip(conn, data):
    conn.sendall(data)
    got = b""
    while len(got) < len(data):
        chunk = conn.recv(65536)
        assert chunk, "the connection closed"
        got += chunk
    return got


def wait_closed(sock):
    """Waits for the other end to close (or reset) the connection without sending anything."""
    sock.settimeout(5)
    try:
        assert sock.recv(1) == b""
    except ConnectionResetError:
        pass


# What the process logs and counts

def parse_text(line):
    """key=value pairs as a reader of the format splits them: quoted values with backslash escapes."""
    pairs = list(re.finditer(r'(\w+)=("(?:[^"\\]|\\.)*"|[^ "]+)(?: |$)', line))
    assert sum(len(m.group(0)) for m in pairs) == len(line), line
    fields = {}
    for m in pairs:
        value = m.group(2)
        if value.startswith('"'):
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        assert m.group(1) not in fields
        fields[m.group(1)] = value
    return fields


def whole_lines(path):
    """The lines of the file written whole so far: the program may be in the middle of writing one."""
    text = open(path).read() if os.path.exists(path) else ""
    return text[:text.rfind("\n") + 1].splitlines()


def read_log(path, fmt, count):
    """The access log's lines as dicts of texts, once it holds `count` of them."""
    lines = poll(lambda: whole_lines(path), lambda lines: len(lines) >= count, timeout=10)
    if fmt == "text":
        return [parse_text(line) for line in lines]
    return [{k: json.dumps(v) if isinstance(v, bool) else str(v) for k, v in json.loads(line).items()}
            for line in lines]


SAMPLE = re.compile(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)')
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)",?')


def get(port, path):
    """(status, content type, body) of one GET."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type"), r.read().decode()
    finally:
        conn.close()


def parse(text):
    """{(name, ((label, value), ...)): value} of every sample of an exposition."""
    samples = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        m = SAMPLE.fullmatch(line)
        assert m, line
        labels = tuple(sorted((k, re.sub(r"\\(.)", r"\1", v)) for k, v in LABEL.findall(m.group(2) or "")))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]
