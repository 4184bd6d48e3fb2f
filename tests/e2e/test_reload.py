"""Reloading in place (SIGHUP, watched files) and the graceful stop: real TLS clients and
backends, listeners and open connections kept across reloads."""
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from pki import make_leaf
from support import (BIN, RELOADED, TIMEOUT, Backend, Launch, cert_pairs, client_context, env_with, free_low_port,
                     free_port, get, round_trip, tagged, tunnel_config, wait_for_port, wait_until, write_config)

KEPT = "the previous configuration stays"


@pytest.fixture(scope="module")
def pki(pki):
    make_leaf(pki, "renewed", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    return pki


def tls_connect(port, ctx, session=None):
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    return ctx.wrap_socket(raw, server_hostname="localhost", session=session)


def served_name(port, ctx):
    """The common name of the certificate a new client is given."""
    with tls_connect(port, ctx) as conn:
        return dict(item[0] for item in conn.getpeercert()["subject"])["commonName"]


def install(pki, folder, name, as_name="live"):
    """Puts the certificate and key NAME in place as AS_NAME.pem/.key by renaming over them."""
    for ext in ("pem", "key"):
        shutil.copy(os.path.join(pki, f"{name}.{ext}"), os.path.join(folder, f"{as_name}.{ext}.new"))
        os.replace(os.path.join(folder, f"{as_name}.{ext}.new"), os.path.join(folder, f"{as_name}.{ext}"))


def test_certificate_rotation_keeps_connections_and_sessions(tmp_path, pki, running):
    install(pki, tmp_path, "server")
    backend = Backend()
    port, metrics_port = free_port(), free_port()
    cfg = write_config(tmp_path, {"metrics": f"127.0.0.1:{metrics_port}",
                                  "tunnels": [tunnel_config(port, backend.port, cert_pairs("live"))]})
    daemon = running(tmp_path, cfg)
    wait_for_port(port)
    ctx = client_context(pki)

    held = tls_connect(port, ctx)
    assert round_trip(held, b"before") == b"before"
    session = held.session
    assert session is not None and session.has_ticket

    # A broken key first: nothing changes, and the cause is named.
    shutil.copy(os.path.join(pki, "client.key"), os.path.join(tmp_path, "live.key"))
    daemon.reload(text=KEPT)
    assert "Failed to load server certificate" in daemon.stderr()
    assert served_name(port, ctx) == "server"

    install(pki, tmp_path, "renewed")
    daemon.reload()
    assert "1 changed, 0 added, 0 removed, 0 unchanged." in daemon.stderr()
    assert served_name(port, ctx) == "renewed"
    assert round_trip(held, b"after") == b"after"  # the open connection goes on
    with tls_connect(port, ctx, session=session) as resumed:
        assert resumed.session_reused
    held.close()

    text = get(metrics_port, "/metrics")[2]
    assert 'pellaquin_reloads_total{result="success"} 1' in text
    assert 'pellaquin_reloads_total{result="failure"} 1' in text
    assert daemon.stop()


BROKEN = {
    "syntax": lambda cfg: "{ \"tunnels\": [",
    "custom": lambda cfg: json.dumps({"tunnels": [dict(cfg["tunnels"][0],
                                                       listen=dict(cfg["tunnels"][0]["listen"],
                                                                   custom="minversion: tls9"))]}),
    "limit": lambda cfg: json.dumps({"tunnels": [dict(cfg["tunnels"][0],
                                                      listen=dict(cfg["tunnels"][0]["listen"],
                                                                  **{"idle-timeout": -1}))]}),
    "no file": None,
}


@pytest.mark.parametrize("kind", BROKEN)
def test_broken_file_changes_nothing(tmp_path, pki, running, kind):
    install(pki, tmp_path, "server")
    backend = Backend()
    port = free_port()
    good = {"tunnels": [tunnel_config(port, backend.port, cert_pairs("live"))]}
    cfg = write_config(tmp_path, good)
    daemon = running(tmp_path, cfg)
    wait_for_port(port)
    if BROKEN[kind]:
        write_config(tmp_path, BROKEN[kind](good))
    else:
        os.remove(cfg)
    install(pki, tmp_path, "renewed")  # would be taken, were the file sound
    daemon.reload(text=KEPT)
    assert served_name(port, client_context(pki)) == "server"
    with tls_connect(port, client_context(pki)) as conn:
        assert round_trip(conn, b"still") == b"still"
    assert RELOADED not in daemon.stderr()
    assert daemon.stop()


def test_tunnels_removed_added_and_changed(tmp_path, running):
    one, two = Backend(tagged(b"1:")), Backend(tagged(b"2:"))
    kept, removed, added = free_port(), free_port(), free_port()
    cfg = write_config(tmp_path, {"tunnels": [tunnel_config(kept, one.port), tunnel_config(removed, one.port)]})
    daemon = running(tmp_path, cfg)
    wait_for_port(kept)
    wait_for_port(removed)
    before_kept = socket.create_connection(("127.0.0.1", kept), timeout=TIMEOUT)
    before_removed = socket.create_connection(("127.0.0.1", removed), timeout=TIMEOUT)
    assert round_trip(before_removed, b"a") == b"1:a"

    # The metrics listener was made at start: a reload says it stays as it is.
    write_config(tmp_path, {"metrics": f"127.0.0.1:{free_port()}",
                            "tunnels": [tunnel_config(kept, two.port), tunnel_config(added, one.port)]})
    daemon.reload()
    assert "1 changed, 1 added, 1 removed, 0 unchanged.\nWARNING: The access log and metrics settings take effect " \
           "at the next start; those in force stay.\n" in daemon.stderr()

    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", removed), timeout=TIMEOUT)
    assert round_trip(before_removed, b"b") == b"1:b"  # its open connection goes on
    assert round_trip(before_kept, b"c") == b"1:c"     # dialed before the change
    with socket.create_connection(("127.0.0.1", kept), timeout=TIMEOUT) as new:
        assert round_trip(new, b"d") == b"2:d"
    with socket.create_connection(("127.0.0.1", added), timeout=TIMEOUT) as new:
        assert round_trip(new, b"e") == b"1:e"
    before_kept.close()
    before_removed.close()

    daemon.reload(count=2)  # the same file again
    assert "0 changed, 0 added, 0 removed, 2 unchanged." in daemon.stderr()
    assert daemon.stop()


def test_key_pass_phrase_kept_from_start(tmp_path, pki, running):
    subprocess.run(["openssl", "pkey", "-in", os.path.join(pki, "server.key"), "-aes256", "-passout", "pass:secret",
                    "-out", os.path.join(tmp_path, "live.key")], check=True, capture_output=True)
    shutil.copy(os.path.join(pki, "server.pem"), os.path.join(tmp_path, "live.pem"))
    backend = Backend()
    port = free_port()
    tunnel = tunnel_config(port, backend.port, cert_pairs("live"))
    tunnel["listen"]["certs"][0]["passphrase"] = "secret"
    cfg = write_config(tmp_path, {"tunnels": [tunnel]})
    daemon = running(tmp_path, cfg)
    wait_for_port(port)
    # The file no longer holds the pass phrase, and a reload asks no terminal.
    del tunnel["listen"]["certs"][0]["passphrase"]
    tunnel["listen"]["idle-timeout"] = 60
    write_config(tmp_path, {"tunnels": [tunnel]})
    daemon.reload()
    assert "1 changed" in daemon.stderr()
    assert daemon.stop()


@pytest.mark.skipif(os.geteuid() != 0, reason="binding below 1024 and switching users need root")
def test_background_process_keeps_a_low_port_across_a_reload(pki, procs, handoff_dir, nobody_bin):
    folder = procs.open_dir(0o755)
    install(pki, folder, "server")
    backend = Backend()
    port = free_low_port()
    cfg = write_config(folder, {"user": "nobody", "tunnels": [tunnel_config(port, backend.port, cert_pairs("live"))]})
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o644)
    launch = Launch(folder, ["--mono", "--show-pid", "--config", cfg], env_with(folder, TMPDIR=handoff_dir),
                    executable=nobody_bin)
    assert launch.status == 0
    pid = launch.background_pid()
    wait_for_port(port)
    install(pki, folder, "renewed")
    os.chmod(os.path.join(folder, "live.key"), 0o600)  # nobody may no longer read it: the reload fails
    os.kill(pid, signal.SIGHUP)
    wait_until(lambda: KEPT in launch.stderr(), "the failed reload")
    assert served_name(port, client_context(pki)) == "server"
    os.chmod(os.path.join(folder, "live.key"), 0o644)
    os.kill(pid, signal.SIGHUP)
    wait_until(lambda: RELOADED in launch.stderr(), "the reload")
    assert served_name(port, client_context(pki)) == "renewed"


def swap_link(folder, target):
    """Points FOLDER/..data at TARGET the way mounted secrets are updated: a new link renamed over it."""
    os.symlink(target, os.path.join(folder, "..data_tmp"))
    os.replace(os.path.join(folder, "..data_tmp"), os.path.join(folder, "..data"))


def test_watch_reloads_once_per_replacement(tmp_path, pki, running):
    secret = tmp_path / "secret"
    for version, name in (("v1", "server"), ("v2", "renewed")):
        (secret / version).mkdir(parents=True)
        install(pki, secret / version, name, as_name="tls")
    os.symlink("v1", secret / "..data")
    for ext in ("pem", "key"):
        os.symlink(f"..data/tls.{ext}", secret / f"tls.{ext}")
    install(pki, tmp_path, "server")
    backend = Backend()
    renamed, linked = free_port(), free_port()
    cfg = write_config(tmp_path, {"watch": True,
                                  "tunnels": [tunnel_config(renamed, backend.port, cert_pairs("live")),
                                              tunnel_config(linked, backend.port, cert_pairs("secret/tls"))]})
    daemon = running(tmp_path, cfg)
    wait_for_port(renamed)
    ctx = client_context(pki)

    install(pki, tmp_path, "renewed")
    daemon.wait_for(RELOADED)
    assert served_name(renamed, ctx) == "renewed"
    swap_link(secret, "v2")
    daemon.wait_for(RELOADED, count=2)
    assert served_name(linked, ctx) == "renewed"
    time.sleep(3)  # long enough for a second reload of either change to show
    assert daemon.stderr().count(RELOADED) == 2
    assert daemon.stop()


def slow_sender(total, pause):
    """A backend that sends TOTAL bytes in 64 KiB steps, pausing between them, then closes."""
    def handler(conn):
        for _ in range(total // 65536):
            conn.sendall(b"x" * 65536)
            time.sleep(pause)
    return handler


@pytest.mark.parametrize("drain", [True, False], ids=["drain", "no-drain"])
def test_sigterm_drains_when_asked(tmp_path, running, drain):
    total = 64 * 65536
    backend = Backend(slow_sender(total, 0.02))  # about 1.3 s
    port = free_port()
    log = os.path.join(tmp_path, "access.log")
    config = {"access-log": log, "tunnels": [tunnel_config(port, backend.port)]}
    if drain:
        config["drain-timeout"] = 20
    daemon = running(tmp_path, write_config(tmp_path, config))
    wait_for_port(port)
    conn = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    received = [len(conn.recv(65536))]
    done = threading.Event()

    def read_rest():
        while chunk := conn.recv(65536):
            received.append(len(chunk))
        done.set()
    threading.Thread(target=read_rest, daemon=True).start()

    daemon.proc.send_signal(signal.SIGTERM)
    if drain:
        time.sleep(0.2)
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    assert daemon.stop(None)
    assert done.wait(TIMEOUT)
    assert (sum(received) == total) == drain
    if drain:  # the finished connection's line is written before the end
        assert f"bytes_to_client={total}" in open(log).read()


@pytest.mark.parametrize("key, value, error", [
    ("drain-timeout", -1, "drain-timeout: -1 is not a whole number of 0 or more"),
    ("drain-timeout", "10", 'drain-timeout: "10" is not a whole number of 0 or more'),
    ("watch", "yes", 'watch: "yes" is not true or false'),
])
def test_bad_reload_and_stop_settings_end_the_start(tmp_path, key, value, error):
    cfg = write_config(tmp_path, {key: value, "tunnels": [tunnel_config()]})
    for mode in ("--foreground", "--daemon"):
        r = subprocess.run([BIN, mode, "--mono", "--config", cfg], capture_output=True, timeout=TIMEOUT)
        assert r.returncode == 2, mode
        assert r.stderr.decode() == f"ABORTED: Reload and stop settings is invalid.\n         Error: {error}.\n"


def test_reload_and_stop_settings_are_shown_only_when_set(tmp_path):
    tunnels = [tunnel_config(1000, 1001)]
    plain = subprocess.run([BIN, "--showcfg", "--mono", "--config", write_config(tmp_path, {"tunnels": tunnels})],
                           capture_output=True, timeout=TIMEOUT).stdout.decode()
    assert "watch" not in plain and "drain-timeout" not in plain
    cfg = write_config(tmp_path, {"watch": False, "drain-timeout": 30, "tunnels": tunnels})
    shown = subprocess.run([BIN, "--showcfg", "--mono", "--config", cfg], capture_output=True,
                           timeout=TIMEOUT).stdout.decode()
    assert '"watch": false' in shown and '"drain-timeout": 30' in shown


def ticket_key():
    return subprocess.run("openssl rand 80 | openssl base64 -A", shell=True, check=True, capture_output=True,
                          text=True).stdout.strip()


def resumes(port, ctx, session):
    with tls_connect(port, ctx, session=session) as conn:
        assert round_trip(conn, b"x") == b"x"
        return conn.session_reused


def first_session(port, ctx):
    with tls_connect(port, ctx) as conn:
        assert round_trip(conn, b"x") == b"x"  # the ticket comes after the handshake
        return conn.session


def test_shared_ticket_keys_resume_across_processes_and_rotations(tmp_path, pki, running):
    install(pki, tmp_path, "server")
    backend = Backend()
    port = free_port()
    one, two, other = ticket_key(), ticket_key(), ticket_key()
    ctx = client_context(pki)

    def start(keys, name, port=port):
        with open(tmp_path / "tickets.keys", "w") as f:
            f.write("# rotated daily\n" + "\n".join(keys) + "\n")
        folder = tmp_path / name
        folder.mkdir()
        tunnel = tunnel_config(port, backend.port, {**cert_pairs("live"), "ticket-keys": "tickets.keys"})
        cfg = write_config(tmp_path, {"tunnels": [tunnel]})
        daemon = running(folder, cfg)
        wait_for_port(port)
        return daemon

    first = start([one], "first")
    session = first_session(port, ctx)
    elsewhere = free_port()
    second = start([one], "second", elsewhere)  # another process on another port, the same file
    assert resumes(elsewhere, ctx, session)
    assert first.stop() and second.stop()
    third = start([other], "third")
    assert not resumes(port, ctx, session)

    session = first_session(port, ctx)
    with open(tmp_path / "tickets.keys", "w") as f:
        f.write(f"{other}\n{two}\n")  # a new key appended: the old one still encrypts, both decrypt
    third.reload()
    assert resumes(port, ctx, session)
    assert third.stop()


def run_with_ticket_keys(folder, mode):
    """Runs MODE to its end on a TLS tunnel whose ticket keys are FOLDER/tickets.keys."""
    tunnel = tunnel_config(listen={**cert_pairs("live"), "ticket-keys": "tickets.keys"})
    cfg = write_config(folder, {"tunnels": [tunnel]})
    return subprocess.run([BIN, mode, "--mono", "--config", cfg], capture_output=True, timeout=TIMEOUT)


@pytest.mark.parametrize("text, error", [
    ("", "no keys"),
    ("bm90IGEga2V5\n", "line 1 is not a base64-encoded key of 80 bytes"),
    ("# a comment\n\n%%%\n", "line 3 is not a base64-encoded key of 80 bytes"),
])
def test_bad_ticket_keys_file_stops_the_start(tmp_path, pki, text, error):
    install(pki, tmp_path, "server")
    with open(tmp_path / "tickets.keys", "w") as f:
        f.write(text)
    r = run_with_ticket_keys(tmp_path, "--foreground")
    assert r.returncode == 2
    assert r.stderr.decode() == (f"WARNING: Failed to load ticket keys file: {tmp_path}/tickets.keys.\n"
                                 f"         Error: {error}.\n"
                                 "ABORTED: Failed read certiticate or private key files.\n")


def write_keys(folder, mode=0o600):
    path = os.path.join(folder, "tickets.keys")
    with open(path, "w") as f:
        f.write(ticket_key() + "\n")
    os.chmod(path, mode)
    return path


@pytest.mark.parametrize("mode, warned", [(0o644, True), (0o604, True), (0o620, True), (0o640, False), (0o600, False)])
def test_ticket_keys_open_to_others_are_warned_about_and_taken(tmp_path, pki, running, mode, warned):
    install(pki, tmp_path, "server")
    keys = write_keys(tmp_path, mode)
    backend = Backend()
    port = free_port()
    tunnel = tunnel_config(port, backend.port, {**cert_pairs("live"), "ticket-keys": "tickets.keys"})
    cfg = write_config(tmp_path, {"tunnels": [tunnel]})
    warning = (f"WARNING: Tunnel <127.0.0.1:{port} -> 127.0.0.1:{backend.port}>: ticket keys file {keys} is readable "
               f"or writable by others (mode {mode:04o}); keep it 0600, or 0640 with the service's group.\n")
    checked = subprocess.run([BIN, "--check", "--mono", "--config", cfg], capture_output=True, timeout=TIMEOUT)
    assert checked.returncode == 0
    assert checked.stderr.decode() == (warning if warned else "") + "SUCCESS: Configuration checked successfully.\n"
    daemon = running(tmp_path, cfg)
    wait_for_port(port)
    daemon.reload()
    assert daemon.stderr().count(warning) == (2 if warned else 0)  # at the start and at the reload
    with tls_connect(port, client_context(pki)) as conn:
        assert round_trip(conn, b"x") == b"x"
    assert daemon.stop()


@pytest.mark.parametrize("kind", ["pipe", "missing"])
def test_ticket_keys_that_are_no_file_fail_the_check_at_once(tmp_path, pki, kind):
    install(pki, tmp_path, "server")
    keys = os.path.join(tmp_path, "tickets.keys")
    if kind == "pipe":
        os.mkfifo(keys)  # nobody ever writes to it: reading it would wait for good
    error = f"{keys} isn't a file" if kind == "pipe" else f"open {keys}: no such file or directory"
    r = run_with_ticket_keys(tmp_path, "--check")
    assert r.returncode == 2
    assert r.stderr.decode() == (f"WARNING: Failed to read ticket keys file: {keys}.\n"
                                 f"         Error: {error}.\n"
                                 "ABORTED: Failed read certiticate or private key files.\n")


def test_a_pipe_as_ticket_keys_fails_the_reload_while_connections_go_on(tmp_path, pki, running):
    install(pki, tmp_path, "server")
    keys = write_keys(tmp_path)
    backend = Backend()
    port = free_port()
    tunnel = tunnel_config(port, backend.port, {**cert_pairs("live"), "ticket-keys": "tickets.keys"})
    cfg = write_config(tmp_path, {"tunnels": [tunnel]})
    daemon = running(tmp_path, cfg)
    wait_for_port(port)
    ctx = client_context(pki)
    held = tls_connect(port, ctx)
    relayed, stop = [], threading.Event()

    def keep_relaying():
        while not stop.is_set():
            relayed.append(round_trip(held, b"held") == b"held")
    pump = threading.Thread(target=keep_relaying, daemon=True)
    pump.start()

    os.remove(keys)
    os.mkfifo(keys)
    daemon.reload(text=KEPT)
    assert f"WARNING: Failed to read ticket keys file: {keys}.\n         Error: {keys} isn't a file.\n" \
        in daemon.stderr()
    for _ in range(10):  # each engine thread takes its turn
        with tls_connect(port, ctx) as conn:
            assert round_trip(conn, b"new") == b"new"
    seen = len(relayed)
    wait_until(lambda: len(relayed) > seen, "the held connection relaying after the reload")
    stop.set()
    pump.join(TIMEOUT)
    assert relayed and all(relayed)
    held.close()
    assert daemon.stop()
