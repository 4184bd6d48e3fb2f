"""Unix-domain sockets on either side of a tunnel: nginx serving HTTP on a socket, curl through a
socket listener (plain and TLS), the socket file's mode, a stale file replaced and anything else at
the path refused, the file removed on stop and on a reload, the PROXY header and access log line of
a client without an address, the background process, and the settings' checks."""
import hashlib
import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import threading

import pytest

from support import (NOBODY, TIMEOUT, Backend, Launch, clean_env, cmdline, echo, env_with, free_port, handoff_keeper,
                     read_log, read_text, run, server_context, start, tunnel_config, wait_for_port, wait_until,
                     write_config)


@pytest.fixture
def sockets():
    """A short folder for sockets (a socket's path holds at most 107 bytes), removed at the end."""
    folder = tempfile.mkdtemp(prefix="pq-")
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def unix_tunnel(listen, connect):
    """A tunnel from LISTEN to CONNECT, each a side's keys; a side's address "unix:..." has no port."""
    return {"listen": listen, "connect": {"timeout": 5, **connect}}


def wait_for_socket(path):
    def accepts():
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.connect(path)
                return True
            except OSError:
                return False
    wait_until(accepts, f"a listener on {path}")


def curl(*args):
    result = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), *args], capture_output=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode()


def http_answer(conn):
    """A backend that answers one HTTP request."""
    request = b""
    while b"\r\n\r\n" not in request and (chunk := conn.recv(4096)):
        request += chunk
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n")


def test_nginx_on_a_socket_behind_tls_on_a_socket(daemon, peers, pki, sockets):
    # curl -> TCP -> TLS to the socket of a TLS listener -> the socket nginx listens on, named
    # relative to the configuration file.
    peers(["nginx", "-p", sockets, "-e", "stderr", "-c"], sockets, "nginx.conf", f"""
daemon off;
master_process off;
pid nginx.pid;
events {{}}
http {{
    access_log off;
    server {{
        listen unix:{sockets}/nginx.sock;
        location / {{ return 200 "hello from nginx\\n"; }}
    }}
}}
""")
    wait_for_socket(f"{sockets}/nginx.sock")
    ca = os.path.join(pki, "ca.pem")
    tls_listen = {"address": "unix:tls.sock",
                  "certs": [{"cert": os.path.join(pki, "server.pem"), "key": os.path.join(pki, "server.key")}]}
    port = free_port()
    log = os.path.join(sockets, "access.log")
    cfg = {"access-log": log, "tunnels": [
        unix_tunnel(tls_listen, {"address": "unix:nginx.sock"}),
        unix_tunnel({"address": "127.0.0.1", "port": port},
                    {"address": f"unix:{sockets}/tls.sock", "tls": True, "ca": [ca], "server-name": "localhost"}),
    ]}
    d = start(daemon, sockets, cfg, wait=False)
    wait_for_port(port)
    assert curl(f"http://127.0.0.1:{port}/") == "hello from nginx\n"
    assert curl("--unix-socket", f"{sockets}/tls.sock", "--cacert", ca, "https://localhost/") == "hello from nginx\n"

    # The readiness probe's connection adds a line to each tunnel.
    lines = read_log(log, "text", 5)
    outer = [line for line in lines if line["tunnel"] == f"<127.0.0.1:{port} -> unix:{sockets}/tls.sock>"]
    assert len(outer) == 2 and all(line["backend"] == f"unix:{sockets}/tls.sock" for line in outer)
    inner = [line for line in lines if line["tunnel"] == f"<unix:{sockets}/tls.sock -> unix:{sockets}/nginx.sock>"]
    assert len(inner) == 3
    for line in inner:
        assert line["listen"] == f"unix:{sockets}/tls.sock" and "client" not in line
        assert line["backend"] == f"unix:{sockets}/nginx.sock" and line["tls_version"] == "TLSv1.3"
    status, _, err = d.stop()
    assert status == 0 and err.decode() == "SUCCESS: Start successfully.\n"
    assert not os.path.exists(f"{sockets}/tls.sock")


def test_curl_through_a_socket_to_a_tls_backend_with_its_mode(daemon, pki, sockets):
    backend = Backend(http_answer, context=server_context(pki))
    path = f"{sockets}/api.sock"
    connect = {"address": "127.0.0.1", "port": backend.port, "tls": True, "ca": [os.path.join(pki, "ca.pem")],
               "server-name": "localhost"}
    # The skip list would take every IPv4 client: a socket's clients are logged all the same.
    cfg = {"access-log": f"{sockets}/access.log", "access-log-skip": ["0.0.0.0/0"],
           "tunnels": [unix_tunnel({"address": f"unix:{path}", "socket-mode": "0604"}, connect)]}
    d = start(daemon, sockets, cfg, wait=False)
    wait_for_socket(path)
    assert stat.S_ISSOCK(os.lstat(path).st_mode) and stat.S_IMODE(os.lstat(path).st_mode) == 0o604
    assert curl("--unix-socket", path, "http://localhost/") == "hello\n"
    line = read_log(f"{sockets}/access.log", "text", 2)[-1]  # after the readiness probe's
    assert line["listen"] == f"unix:{path}" and "client" not in line
    assert line["backend"] == f"127.0.0.1:{backend.port}" and line["reason"] == "backend_closed"
    d.stop()


def test_plain_socket_to_tcp_relays_byte_exact(daemon, sockets):
    backend = Backend(echo)
    path = f"{sockets}/plain.sock"
    start(daemon, sockets, {"tunnels": [unix_tunnel({"address": f"unix:{path}"},
                                                    {"address": "127.0.0.1", "port": backend.port})]}, wait=False)
    wait_for_socket(path)
    payload = os.urandom(8 << 20)
    with socket.socket(socket.AF_UNIX) as c:
        c.settimeout(TIMEOUT)
        c.connect(path)
        threading.Thread(target=lambda: c.sendall(payload), daemon=True).start()
        received = b""
        while len(received) < len(payload) and (chunk := c.recv(1 << 16)):
            received += chunk
    assert hashlib.sha256(received).digest() == hashlib.sha256(payload).digest()


def test_a_failed_dial_names_the_socket(daemon, sockets):
    port = free_port()
    path = f"{sockets}/absent.sock"
    d = start(daemon, sockets, {"tunnels": [unix_tunnel({"address": "127.0.0.1", "port": port},
                                                        {"address": f"unix:{path}"})]})
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as c:
        assert c.recv(1) == b""  # closed once the dial failed
    status, _, err = d.stop()
    assert status == 0
    warning = (f"WARNING: Failed to dial to backend server: <127.0.0.1:{port} -> unix:{path}>.\n"
               f"         Error: dial unix {path}: connect: no such file or directory.\n")
    assert err.decode() == "SUCCESS: Start successfully.\n" + warning * 2  # the readiness probe's, then this one


def make_stale(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.close()  # the file stays, and nothing accepts on it


def make_live(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.listen()
    return s  # kept open by the caller


def make_file(path):
    with open(path, "w") as f:
        f.write("not a socket")


@pytest.mark.parametrize("make, error", [
    (make_stale, None),
    (make_live, "listen unix {path}: bind: address already in use"),
    (make_file, "listen unix {path}: bind: {path} exists and is not a socket"),
    (os.mkdir, "listen unix {path}: bind: {path} exists and is not a socket"),
], ids=["stale socket", "live socket", "regular file", "directory"])
def test_what_is_at_the_path_before_the_start(daemon, sockets, make, error):
    path = f"{sockets}/api.sock"
    held = make(path)
    port, backend = free_port(), Backend(echo)
    # A TCP tunnel beside it, so that the start goes on and its end can be awaited; the probe of the
    # socket reaches a backend that answers, so that no dial warning comes in between.
    cfg = {"tunnels": [unix_tunnel({"address": f"unix:{path}"}, {"address": "127.0.0.1", "port": backend.port}),
                       tunnel_config(port, backend.port)]}
    d = start(daemon, sockets, cfg, wait=False)
    wait_for_port(port)
    if error is None:
        wait_for_socket(path)
        status, _, err = d.stop()
        assert status == 0 and err.decode() == "SUCCESS: Start successfully.\n"
        assert not os.path.exists(path)
        return
    status, _, err = d.stop()
    assert status == 0
    assert err.decode() == ("SUCCESS: Start successfully.\n"
                            f"WARNING: Failed to start tunnel: <unix:{path} -> 127.0.0.1:{backend.port}>.\n"
                            f"         Error: {error.format(path=path)}.\n")
    assert os.path.lexists(path)  # not the tunnel's to remove
    if held:
        held.close()


def test_the_file_goes_with_a_reload_that_removes_the_tunnel_and_with_the_stop(running, sockets):
    kept, dropped = f"{sockets}/kept.sock", f"{sockets}/dropped.sock"
    backend = Backend(echo)
    to_backend = {"address": "127.0.0.1", "port": backend.port}

    def config(*tunnels):
        return write_config(sockets, {"tunnels": list(tunnels)})

    cfg = config(unix_tunnel({"address": f"unix:{kept}", "socket-mode": "0600"}, to_backend),
                 unix_tunnel({"address": f"unix:{dropped}"}, to_backend))
    r = running(sockets, cfg)
    r.wait_for("SUCCESS: Start successfully.")
    wait_for_socket(kept)
    wait_for_socket(dropped)
    # The kept tunnel is matched by its socket: a changed mode is applied to the file in place.
    config(unix_tunnel({"address": f"unix:{kept}", "socket-mode": "0640"}, to_backend))
    r.reload()
    assert ": 1 changed, 0 added, 1 removed, 0 unchanged." in r.stderr()
    assert not os.path.exists(dropped)
    assert stat.S_IMODE(os.lstat(kept).st_mode) == 0o640
    with socket.socket(socket.AF_UNIX) as c:
        c.settimeout(TIMEOUT)
        c.connect(kept)
        c.sendall(b"ping")
        assert c.recv(4) == b"ping"
    assert r.stop()
    assert not os.path.exists(kept)


def read_proxy_header(conn):
    """One PROXY header of either version off the connection, as sent."""
    data = b""
    while len(data) < 16 and not data.endswith(b"\r\n"):
        data += conn.recv(1)
    if data.startswith(b"PROXY"):
        while not data.endswith(b"\r\n"):
            data += conn.recv(1)
        return data
    while len(data) < 16 + int.from_bytes(data[14:16], "big"):
        data += conn.recv(16 + int.from_bytes(data[14:16], "big") - len(data))
    return data


@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("accept_proxy", [False, True], ids=["own", "from a PROXY header"])
def test_proxy_header_of_a_client_without_an_address(daemon, sockets, version, accept_proxy):
    def header_back(conn):
        conn.sendall(read_proxy_header(conn))
    backend = Backend(header_back)
    path = f"{sockets}/p.sock"
    listen = {"address": f"unix:{path}", **({"accept-proxy": True} if accept_proxy else {})}
    start(daemon, sockets, {"tunnels": [unix_tunnel(listen, {"address": "127.0.0.1", "port": backend.port,
                                                             "send-proxy": version})]}, wait=False)
    wait_for_socket(path)
    with socket.socket(socket.AF_UNIX) as c:
        c.settimeout(TIMEOUT)
        c.connect(path)
        if accept_proxy:
            c.sendall(b"PROXY TCP4 192.0.2.7 198.51.100.1 51234 443\r\n")
        header = read_proxy_header(c)
    if accept_proxy and version == "v1":
        assert header == b"PROXY TCP4 192.0.2.7 198.51.100.1 51234 443\r\n"
    elif accept_proxy:
        assert header[12:14] == b"\x21\x11" and header[16:28] == bytes([192, 0, 2, 7, 198, 51, 100, 1, 200, 34, 1, 187])
    elif version == "v1":
        assert header == b"PROXY UNKNOWN\r\n"
    else:
        # LOCAL, no address family; the connection's id as its only TLV.
        assert header[:12] == b"\r\n\r\n\x00\r\nQUIT\n" and header[12:14] == b"\x20\x00"
        assert header[16] == 0x05 and header[19:].decode().isdigit()


BAD = [
    ({"port": 8080}, {}, "listen", "port: 8080 given with a Unix socket address, which takes none"),
    ({}, {"address": "unix:"}, "connect",
     'address: "unix:" is not a Unix socket of at most 107 bytes ("unix:/path", "unix:path" or "unix:@name")'),
    ({"socket-mode": "0999"}, {}, "listen", 'socket-mode: "0999" is not octal text from "0" to "0777"'),
    ({"socket-mode": 416}, {}, "listen", 'socket-mode: 416 is not octal text from "0" to "0777"'),
    ({"address": "127.0.0.1", "port": 1, "socket-mode": "0660"}, {}, "listen",
     "socket-mode: only a Unix socket listener has a file mode"),
    ({"accept-proxy": True, "accept-proxy-from": ["10.0.0.0/8"]}, {}, "listen",
     "accept-proxy-from: a Unix socket's peers have no address; let only the balancer reach the socket "
     "(socket-mode, the directory's permissions)"),
    ({}, {"address": "unix:/run/b.sock", "port": 0, "tls": True}, "connect",
     "server-name: needed to verify the certificate of a TLS backend on a Unix socket"),
]


@pytest.mark.parametrize("listen, connect, side, error", BAD, ids=[e.split(":")[0] + "-" + s for _, _, s, e in BAD])
@pytest.mark.parametrize("mode", [["--foreground"], ["--check"], []], ids=["foreground", "check", "background"])
def test_bad_values_are_setting_errors(tmp_path, listen, connect, side, error, mode):
    t = unix_tunnel({"address": "unix:/run/a.sock", **listen}, {"address": "127.0.0.1", "port": 9, **connect})
    r = run([*mode, "--mono", "--config", write_config(tmp_path, {"tunnels": [t]})], env=clean_env(tmp_path))
    front = (f"{t['listen']['address']}:{t['listen']['port']}" if "port" in t["listen"] and
             not t["listen"]["address"].startswith("unix:") else t["listen"]["address"])
    back = t["connect"]["address"] if t["connect"]["address"].startswith("unix:") else "127.0.0.1:9"
    assert r.returncode == 2
    assert r.stderr.decode() == (f"ABORTED: Tunnel <{front} -> {back}> {side} settings is invalid.\n"
                                 f"         Error: {error}.\n")


@pytest.mark.skipif(os.geteuid() != 0, reason="switching users needs root")
def test_the_background_process_makes_the_file_as_its_user(tmp_path, procs, handoff_dir, nobody_bin):
    keep = procs.open_dir(0o777)
    wrapper = handoff_keeper(keep, nobody_bin)
    backend = Backend(echo)
    with_mode, without = f"{keep}/a.sock", f"{keep}/b.sock"
    to_backend = {"address": "127.0.0.1", "port": backend.port}
    cfg = write_config(tmp_path, {"user": "nobody", "tunnels": [
        unix_tunnel({"address": f"unix:{with_mode}", "socket-mode": "0660"}, to_backend),
        unix_tunnel({"address": f"unix:{without}"}, to_backend)]})
    launch = Launch(tmp_path, ["--mono", "--show-pid", "--config", cfg], env_with(tmp_path, TMPDIR=handoff_dir),
                    executable=nobody_bin, argv0=wrapper)
    assert launch.status == 0, launch.stderr()
    pid = launch.background_pid()
    wait_for_socket(with_mode)
    wait_for_socket(without)
    assert os.lstat(with_mode).st_uid == NOBODY.pw_uid and stat.S_IMODE(os.lstat(with_mode).st_mode) == 0o660
    listens = [t["listen"] for t in json.loads(read_text(f"{keep}/copy"))["tunnels"]]
    assert listens[0]["socket-mode"] == "0660" and "socket-mode" not in listens[1]
    assert "port" in listens[0]  # an original key, written as ever
    assert cmdline(pid)[1] == "--daemon"
    os.kill(pid, 15)
    wait_until(lambda: not os.path.exists(with_mode) and not os.path.exists(without), "the socket files to go")
