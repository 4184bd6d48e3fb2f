"""The access log with real peers: one line per finished connection in both formats (a verified
client certificate, a rejected one, a silent client cut at the handshake deadline, a resumed
session, a dial failure, a refused connection, a skipped network), reopening on SIGUSR1 (and
SIGUSR1 without a log), a planted link or pipe in the file's place, a log that cannot be
written, a disk that fills up, raw 8-bit server names, the keys' checks and display, and the
background process's own file."""
import errno
import json
import os
import re
import signal
import socket
import ssl
import stat
import subprocess
import time

import pytest

from support import (NOBODY, TIMEOUT, Backend, Launch, cert_pairs, clean_env, client_context, displayed, env_with,
                     free_port, get, parse, parse_text, poll, read_log, read_until, run, start, tunnel_config,
                     value, wait_closed, wait_for_port, wait_until, write_config)

TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")


def ping(port, ctx=None, session=None, source="127.0.0.1"):
    """One connection that relays a ping; returns (client address, outcome): None when it failed,
    else (TLS session, whether it was resumed) for TLS and True for plain connections."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT, source_address=(source, 0))
    client = "%s:%d" % raw.getsockname()
    try:
        with (ctx.wrap_socket(raw, server_hostname="localhost", session=session) if ctx else raw) as s:
            s.sendall(b"ping")
            if s.recv(4) != b"ping":
                return client, None
            return client, (s.session, s.session_reused) if ctx else True
    except (OSError, ssl.SSLError):
        return client, None


@pytest.mark.parametrize("fmt", ["text", "json"])
def test_each_connection_is_logged_with_its_facts(daemon, pki, tmp_path, fmt):
    backend = Backend()
    tls_port, plain_port, dead_port, limited_port = (free_port() for _ in range(4))
    os.makedirs(os.path.join(pki, f"logs-{fmt}"), exist_ok=True)
    tls_listen = {**cert_pairs("server"), "client-auth": "required", "ca": ["ca.pem"], "handshake-timeout": 1}
    cfg = {"access-log": f"logs-{fmt}/access.log", "access-log-format": fmt,
           "access-log-skip": ["192.0.2.0/24", "127.0.0.2/32"],
           "tunnels": [tunnel_config(tls_port, backend.port, tls_listen), tunnel_config(plain_port, backend.port),
                       tunnel_config(dead_port), tunnel_config(limited_port, backend.port, {"max-connections": 1})]}
    d = start(daemon, pki, cfg, name=f"log-{fmt}.json")
    log = os.path.join(pki, f"logs-{fmt}", "access.log")
    probes = 4  # wait_for_port's connections are logged too, and free their slot before
    assert len(read_log(log, fmt, probes)) == probes

    client_ctx = client_context(pki, "client")
    verified, (session, reused) = ping(tls_port, client_ctx)
    resumed, (_, reused_again) = ping(tls_port, client_ctx, session=session)
    assert (reused, reused_again) == (False, True)
    rejected, outcome = ping(tls_port, client_context(pki, "other"))
    assert outcome is None
    silent = socket.create_connection(("127.0.0.1", tls_port))
    silent_client = "%s:%d" % silent.getsockname()
    wait_closed(silent)
    dial_failed, _ = ping(dead_port)
    assert ping(plain_port, source="127.0.0.2")[1]  # a health check: relayed, not logged
    with socket.create_connection(("127.0.0.1", limited_port), timeout=TIMEOUT) as held:
        held.sendall(b"x")
        assert held.recv(1) == b"x"
        refused, _ = ping(limited_port)

    lines = read_log(log, fmt, probes + 7)
    _, _, err = d.stop()
    assert len(lines) == probes + 7
    by_client = {line["client"]: line for line in lines}
    assert not [c for c in by_client if c.startswith("127.0.0.2:")]
    for line in lines:
        assert TIME.fullmatch(line["time"]) and line["tunnel"].startswith("<127.0.0.1:"), line

    name = f"<127.0.0.1:{tls_port} -> 127.0.0.1:{backend.port}>"
    first, second = by_client[verified], by_client[resumed]
    assert first["tunnel"] == name and first["listen"] == f"127.0.0.1:{tls_port}"
    assert first["backend"] == f"127.0.0.1:{backend.port}"
    assert first["reason"] == "client_closed"
    assert (first["bytes_from_client"], first["bytes_to_client"]) == ("4", "4")
    assert first["tls_version"] == "TLSv1.3" and first["tls_cipher"].startswith("TLS_")
    assert (first["sni"], first["client_subject"], first["client_verified"]) == ("localhost", "CN=client", "true")
    assert (first["resumed"], second["resumed"]) == ("false", "true")
    for key in ("duration_ms", "dial_ms", "handshake_ms"):
        assert float(first[key]) >= 0
    assert "alpn" not in first

    assert by_client[rejected]["reason"] == "client_certificate_rejected"
    assert by_client[silent_client]["reason"] == "client_handshake_timeout"
    assert float(by_client[silent_client]["handshake_ms"]) >= 1000
    for failed in (rejected, silent_client):
        assert "tls_version" not in by_client[failed] and "client_subject" not in by_client[failed]
    assert by_client[dial_failed]["reason"] == "dial_failed"
    assert "backend" not in by_client[dial_failed] and "handshake_ms" not in by_client[dial_failed]
    assert by_client[refused]["reason"] == "connection_limit"
    assert "dial_ms" not in by_client[refused]

    # The status messages stay those of a run without the log: the start, and each failed dial.
    assert re.fullmatch("SUCCESS: Start successfully.\n" + (
        f"WARNING: Failed to dial to backend server: <127.0.0.1:{dead_port} -> [^>]+>.\n         Error: [^\n]+\n"
    ) * 2, err.decode()), err.decode()


def test_sigusr1_reopens_the_file_after_a_rename(daemon, tmp_path):
    backend = Backend()
    port = free_port()
    d = start(daemon, tmp_path, {"access-log": "access.log", "tunnels": [tunnel_config(port, backend.port)]})
    log = os.path.join(tmp_path, "access.log")
    assert stat.S_IMODE(os.stat(log).st_mode) == 0o640
    assert len(read_log(log, "text", 1)) == 1
    os.rename(log, log + ".1")
    assert ping(port)[1]  # written to the renamed file: it is still open
    assert len(read_log(log + ".1", "text", 2)) == 2
    d.proc.send_signal(signal.SIGUSR1)
    wait_until(lambda: os.path.exists(log), "the log reopened", timeout=10)
    client, _ = ping(port)
    assert [line["client"] for line in read_log(log, "text", 1)] == [client]
    assert d.proc.poll() is None
    _, _, err = d.stop()
    assert err.decode() == "SUCCESS: Start successfully.\n"


def test_sigusr1_without_a_log_changes_nothing(daemon, tmp_path):
    """A rotation signals every instance, those that log nowhere too."""
    backend = Backend()
    port = free_port()
    d = start(daemon, tmp_path, {"tunnels": [tunnel_config(port, backend.port)]})
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as held:
        held.sendall(b"a")
        assert held.recv(1) == b"a"
        d.proc.send_signal(signal.SIGUSR1)
        time.sleep(0.3)
        assert d.proc.poll() is None
        held.sendall(b"b")
        assert held.recv(1) == b"b"
    assert ping(port)[1]
    status, _, err = d.stop()
    assert (status, err.decode()) == (0, "SUCCESS: Start successfully.\n")


PLANTED = {
    "link": "open {path}: too many levels of symbolic links",
    "pipe": "open {path}: no such device or address",
    "pipe with a reader": "{path} isn't a file",
}


@pytest.mark.parametrize("plant,when", [("link", "start"), ("link", "reopen"), ("pipe", "reopen"),
                                        ("pipe with a reader", "reopen")])
def test_a_planted_link_or_pipe_is_not_opened(daemon, tmp_path, plant, when):
    """The log's name swapped for a symbolic link or a pipe: one warning, the lines reach neither the
    link's target nor the pipe, the file open before stays in use, and the writer is not held up."""
    backend = Backend()
    port = free_port()
    log, target = os.path.join(tmp_path, "access.log"), os.path.join(tmp_path, "target")
    reader = None

    def plant_it():
        if plant == "link":
            open(target, "w").close()
            os.symlink(target, log)
        else:
            os.mkfifo(log)
            if plant == "pipe with a reader":
                return os.open(log, os.O_RDONLY | os.O_NONBLOCK)

    if when == "start":
        reader = plant_it()
    d = start(daemon, tmp_path, {"access-log": "access.log", "tunnels": [tunnel_config(port, backend.port)]})
    if when == "reopen":
        assert len(read_log(log, "text", 1)) == 1
        os.rename(log, log + ".1")
        reader = plant_it()
        d.proc.send_signal(signal.SIGUSR1)
    warning = ("WARNING: Failed to open access log file: %s.\n         Error: %s.\n"
               % (log, PLANTED[plant].format(path=log)))
    err = read_until(d.proc.stderr.fileno(), warning)
    client, _ = ping(port)
    if when == "reopen":
        assert [line["client"] for line in read_log(log + ".1", "text", 2)][1] == client
    else:
        time.sleep(0.5)  # time for the line to go wrong
    if plant == "link":
        assert os.path.getsize(target) == 0
    if reader is not None:
        try:
            assert os.read(reader, 4096) == b""
        except BlockingIOError:
            pass
        os.close(reader)
    _, _, rest = d.stop()
    started = "SUCCESS: Start successfully.\n"
    assert err + rest.decode() == (warning + started if when == "start" else started + warning)


@pytest.mark.parametrize("where,message", [
    ("missing/access.log", "Failed to open access log file: {path}.\n         Error: open {path}: "
                           "no such file or directory.\n"),
    ("/dev/full", "Failed to open access log file: {path}.\n         Error: {path} isn't a file.\n"),
])
def test_a_log_that_cannot_be_written_warns_once_and_tunnels_run(daemon, tmp_path, where, message):
    backend = Backend()
    port = free_port()
    d = start(daemon, tmp_path, {"access-log": where, "tunnels": [tunnel_config(port, backend.port)]})
    for _ in range(3):
        assert ping(port)[1]
        time.sleep(0.2)  # each line in a batch of its own
    d.proc.send_signal(signal.SIGUSR1)
    time.sleep(0.2)
    assert ping(port)[1]
    time.sleep(0.2)
    _, _, err = d.stop()
    path = os.path.join(tmp_path, where)
    warning = "WARNING: " + message.format(path=path)
    assert err.decode() in ("SUCCESS: Start successfully.\n" + warning, warning + "SUCCESS: Start successfully.\n")


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 64 KiB of its own, mounted for the test where that is permitted."""
    where = os.path.join(tmp_path, "disk")
    os.mkdir(where)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", where], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small file system here: " + mounted.stderr.decode().strip())
    yield where
    subprocess.run(["umount", "--lazy", where], check=True)


def fill(folder):
    """Takes every free block of the file system into a file of its own; returns its name."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as e:
        assert e.errno == errno.ENOSPC
    finally:
        os.close(fd)
    return filler


def dropped_lines(metrics_port):
    samples = parse(get(metrics_port, "/metrics")[2])
    return int(value(samples, "pellaquin_access_log_dropped_lines_total"))


def await_lines(log, metrics_port, total, owing=False):
    """The log's text once each of `total` lines was written, begun or dropped, and the file ends
    with a whole line unless it may owe the rest of one (a line cut short is taken back out just
    after the write that cut it)."""
    def settled(text):
        begun = text.count("\n") + (not text.endswith("\n") and text != "")
        return begun + dropped_lines(metrics_port) >= total and (owing or text.endswith("\n"))
    return poll(lambda: open(log, "rb").read().decode(), settled, timeout=10)


@pytest.mark.parametrize("fmt", ["text", "json"])
@pytest.mark.parametrize("append_only", [False, True], ids=["cut", "append-only"])
def test_a_full_disk_leaves_whole_lines_only(daemon, tmp_path, small_disk, fmt, append_only):
    """The disk fills in the middle of a line: that line is taken back out, or where the file is
    append-only and cannot be cut, finished once there is room. Either way the lines after it, once
    space comes back, start on lines of their own, and what was lost is counted."""
    backend = Backend()
    port, metrics_port = free_port(), free_port()
    log = os.path.join(small_disk, "access.log")
    d = start(daemon, tmp_path, {"access-log": log, "access-log-format": fmt, "metrics": f"127.0.0.1:{metrics_port}",
                                 "tunnels": [tunnel_config(port, backend.port)]})
    assert len(read_log(log, fmt, 1)) == 1
    if append_only and subprocess.run(["chattr", "+a", log], capture_output=True).returncode != 0:
        pytest.skip("this file system has no append-only files")
    filler = fill(small_disk)
    pings = 40  # far more lines than the rest of the file's last block holds
    for _ in range(pings):
        assert ping(port)[1]
    full = await_lines(log, metrics_port, 1 + pings, owing=append_only)
    assert dropped_lines(metrics_port) > 0
    assert append_only or full.endswith("\n"), full

    os.remove(filler)
    clients = [ping(port)[0] for _ in range(3)]
    text = await_lines(log, metrics_port, 1 + pings + 3)
    dropped = dropped_lines(metrics_port)
    _, _, err = d.stop()
    if append_only:
        subprocess.run(["chattr", "-a", log], check=True)
    assert text.startswith(full[:full.rfind("\n") + 1]) and text.endswith("\n"), text
    lines = text.splitlines()
    assert len(lines) + dropped == 1 + pings + 3
    fields = [parse_text(line) if fmt == "text" else json.loads(line) for line in lines]
    assert sorted(f["client"] for f in fields[-3:]) == sorted(clients)  # in the order their connections end
    message = (f"Failed to write access log file: {log}.\n         Error: write {log}: no space left on device.\n")
    assert err.decode() == "SUCCESS: Start successfully.\nWARNING: " + message


def test_the_text_log_escapes_8bit_server_names(daemon, pki, tmp_path):
    """Server names sent raw in the hello: a C1 control (alone, or as UTF-8) and bytes that are not
    UTF-8 are shown as \\xNN in quotes, so the line is UTF-8 without terminal controls; other UTF-8
    stands as it is."""
    backend = Backend()
    port = free_port()
    log = os.path.join(tmp_path, "access.log")
    cfg = {"access-log": log, "tunnels": [tunnel_config(port, backend.port, cert_pairs("server"))]}
    d = start(daemon, pki, cfg, name="8bit.json")
    names = {b"caf\xc3\xa9.example": b"caf\xc3\xa9.example",
             b"\x9b31m.example": b'"\\x9b31m.example"',
             b"x\xc2\x9b31m.example": b'"x\\xc2\\x9b31m.example"',
             b"bad\xff\xc3.example": b'"bad\\xff\\xc3.example"'}
    for name in names:
        r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", name],
                           input=b"", capture_output=True, timeout=TIMEOUT)
        assert r.returncode == 0, r.stderr
    assert len(read_log(log, "text", 1 + len(names))) == 1 + len(names)
    d.stop()
    raw = open(log, "rb").read()
    assert [m.group(1) for m in re.finditer(rb" sni=(\S+)", raw)] == list(names.values())
    assert not re.search("[\x80-\x9f]", raw.decode("utf-8"))


BAD_VALUES = [
    ("access-log", 5, 'access-log: 5 is not a file name, "stderr" or "stdout"'),
    ("access-log", " ", 'access-log: " " is not a file name, "stderr" or "stdout"'),
    ("access-log-format", "xml", 'access-log-format: "xml" is not "text" or "json"'),
    ("access-log-format", "JSON", 'access-log-format: "JSON" is not "text" or "json"'),
    ("access-log-skip", "10.0.0.0/8", 'access-log-skip: "10.0.0.0/8" is not a list of networks in CIDR notation'),
    ("access-log-skip", [1], "access-log-skip: [1] is not a list of networks in CIDR notation"),
    ("access-log-skip", ["::1/128", "10.0.0.0/33"], 'access-log-skip: "10.0.0.0/33" is not a network in CIDR notation'),
]


@pytest.mark.parametrize("key,value,error", BAD_VALUES)
@pytest.mark.parametrize("mode", ["--foreground", "--daemon"])
def test_invalid_values_are_configuration_errors(tmp_path, key, value, error, mode):
    cfg = {key: value, "tunnels": [tunnel_config(free_port(), 9)]}
    r = run([mode, "--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path))
    assert r.returncode == 2
    assert r.stderr.decode() == f"ABORTED: Access log settings is invalid.\n         Error: {error}.\n"


def test_showcfg_shows_the_keys_only_when_set(tmp_path):
    base = {"user": "u", "tunnels": []}
    for cfg, shown in [(base, {}),
                       ({**base, "access-log": "a.log", "access-log-skip": ["10.0.0.0/8"]},
                        {"access-log": "a.log", "access-log-skip": ["10.0.0.0/8"]}),
                       ({**base, "access-log-format": 7}, {"access-log-format": 7})]:
        r = run(["--showcfg", "--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path))
        assert r.returncode == 0, r.stderr
        keys = displayed(r)
        assert keys == {"user": "u", "group": "", **shown, "tunnels": []}


def test_background_process_opens_its_file_as_its_user(tmp_path, procs, handoff_dir, nobody_bin):
    folder = procs.open_dir(0o755)
    os.chown(folder, NOBODY.pw_uid, -1)
    backend = Backend()
    port = free_port()
    cfg = write_config(folder, {"user": "nobody", "access-log": "access.log", "access-log-format": "json",
                                "tunnels": [tunnel_config(port, backend.port)]})
    launch = Launch(tmp_path, ["--mono", "--config", cfg], env_with(tmp_path, TMPDIR=handoff_dir),
                    executable=nobody_bin, cwd="/")
    assert launch.status == 0, launch.stderr()
    wait_for_port(port)
    client, _ = ping(port)
    log = os.path.join(folder, "access.log")
    assert client in [line["client"] for line in read_log(log, "json", 2)]
    st = os.stat(log)
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (NOBODY.pw_uid, 0o640)
