"""Starting the tunnels in the background as the configured user and group.

Switching users needs root, so the whole file is skipped otherwise. Every
background process a test starts is killed by the `procs` fixture at the end
of the test, found through the test's own directories in its command line.
"""
import fcntl
import grp
import os
import pty
import re
import shutil
import socket
import subprocess
import termios
import threading

import pytest

from support import (BIN, NOBODY, START_LINE, TIMEOUT, Launch, cmdline, env_with, free_port, handoff_keeper,
                     read_text, run, tunnel_config, wait_for_port, wait_until, write_config)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="switching users needs root")

USERS_GID = grp.getgrnam("users").gr_gid  # a group that is not nobody's primary one


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


@pytest.mark.parametrize("trailing_slash", [False, True], ids=["tmpdir", "tmpdir-with-slash"])
def test_launch_runs_as_target_user_and_removes_the_handoff_file(tmp_path, procs, handoff_dir, nobody_bin,
                                                                  trailing_slash):
    cfg = write_config(tmp_path, {"user": "nobody", "group": "users", "tunnels": [tunnel_config()]})
    tmpdir = handoff_dir + "/" if trailing_slash else handoff_dir
    launch = Launch(tmp_path, ["--mono", "--show-pid", "--config", cfg], env_with(tmp_path, TMPDIR=tmpdir),
                    executable=nobody_bin)
    assert launch.status == 0, launch.stderr()
    pid = launch.background_pid()
    launch.wait_started()

    status = proc_status(pid)
    assert status["Uid"] == [str(NOBODY.pw_uid)] * 4
    assert status["Gid"] == [str(USERS_GID)] * 4
    assert status["Groups"] == [str(USERS_GID)]

    args = cmdline(pid)
    assert args[:3] == [nobody_bin, "--daemon", "--config"]
    assert re.fullmatch(re.escape(handoff_dir) + r"/pellaquin-\d+", args[3]), args[3]
    assert args[4:] == ["--mono", "--show-pid"]
    assert not os.path.exists(args[3])
    assert os.listdir(handoff_dir) == []
    assert launch.stderr() == START_LINE  # no warning from either process


def test_background_process_relays(tmp_path, procs, handoff_dir, nobody_bin):
    backend = socket.create_server(("127.0.0.1", 0))

    def echo():
        # Accepts in a loop: the readiness probe below opens a connection of its own.
        with backend:
            backend.settimeout(TIMEOUT)
            while True:
                try:
                    conn, _ = backend.accept()
                except OSError:
                    return
                with conn:
                    conn.settimeout(TIMEOUT)
                    while data := conn.recv(4096):
                        conn.sendall(data)

    threading.Thread(target=echo, daemon=True).start()
    listen_port = free_port()
    cfg = write_config(tmp_path, {"user": "nobody", "tunnels": [tunnel_config(listen_port, backend.getsockname()[1])]})
    launch = Launch(tmp_path, ["--mono", "--show-pid", "--config", cfg], env_with(tmp_path, TMPDIR=handoff_dir),
                    executable=nobody_bin)
    assert launch.status == 0, launch.stderr()
    launch.background_pid()
    wait_for_port(listen_port)
    with socket.create_connection(("127.0.0.1", listen_port), timeout=TIMEOUT) as client:
        message = b"through the background tunnel"
        client.sendall(message)
        received = b""
        while len(received) < len(message) and (chunk := client.recv(4096)):
            received += chunk
    assert received == message


def test_snapshot_bytes_and_handoff_file_properties(tmp_path, procs, handoff_dir, nobody_bin):
    # The background executable is found from the launcher's argument zero: a
    # script there keeps a copy of the hand-off file, then runs the real binary.
    keep = procs.open_dir(0o777)
    wrapper = handoff_keeper(keep, nobody_bin, also=f'stat -c "%u %g %a" "$3" > {keep}/props\n')
    t = tunnel_config()
    t["listen"]["certs"] = []
    t["connect"]["server-name"] = "a<b>&c"
    cfg = write_config(tmp_path, {"user": "nobody", "group": "users", "tunnels": [t]})
    launch = Launch(tmp_path, ["--mono", "--show-pid", "--config", cfg], env_with(tmp_path, TMPDIR=handoff_dir),
                    executable=nobody_bin, argv0=wrapper)
    assert launch.status == 0, launch.stderr()
    args = cmdline(launch.background_pid())

    assert re.fullmatch(re.escape(handoff_dir) + r"/pellaquin-\d+", args[3]), args[3]
    assert read_text(os.path.join(keep, "props")) == f"{NOBODY.pw_uid} {USERS_GID} 600\n"
    lp, cp = t["listen"]["port"], t["connect"]["port"]
    expected = ('{\n "user": "nobody",\n "group": "users",\n "tunnels": [\n  {\n   "listen": {\n'
                f'    "address": "127.0.0.1",\n    "port": {lp},\n    "certs": [],\n'
                # Loading the material always gives the listening side a new CA list; the
                # connecting side without TLS keeps what the file had.
                '    "client-auth": "",\n    "client-verify": "",\n    "ca": null,\n    "ca_pem": [],\n'
                '    "custom": ""\n   },\n   "connect": {\n'
                f'    "address": "127.0.0.1",\n    "port": {cp},\n    "timeout": 5,\n    "tls": false,\n'
                '    "server-name": "a\\u003cb\\u003e\\u0026c",\n    "certs": null,\n    "server-verify": "",\n'
                '    "ca": null,\n    "ca_pem": null,\n    "custom": ""\n   }\n  }\n ]\n}')
    with open(os.path.join(keep, "copy"), "rb") as f:
        assert f.read() == expected.encode()


def test_background_process_that_cannot_read_the_handoff_file_fails_the_launch(tmp_path, procs, nobody_bin):
    # nobody cannot enter this TMPDIR, so the background process ends without
    # reading the hand-off file: the launcher removes it and reports the failure.
    closed = procs.open_dir(0o700)
    cfg = write_config(tmp_path, {"user": "nobody", "tunnels": [tunnel_config()]})
    launch = Launch(tmp_path, ["--mono", "--config", cfg], env_with(tmp_path, TMPDIR=closed), executable=nobody_bin)
    assert launch.status == 4
    assert re.fullmatch(r"ABORTED: Failed to read configuration file: (\S+)\.\n"
                        r"         Error: \w+ \1: permission denied\.\n"
                        r"ABORTED: The daemon process did not start\.\n"
                        r"         Error: the process ended before it reported ready\.\n", launch.stderr())
    assert launch.stdout().endswith("\n\n")
    assert os.listdir(closed) == []


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, numbered as in proc(5) from field 3."""
    with open(f"/proc/{pid}/stat") as f:
        return [None, None, None] + f.read().rpartition(")")[2].split()


def test_background_process_leads_its_own_session_without_a_terminal(tmp_path, procs, handoff_dir):
    master, terminal = pty.openpty()
    try:
        cfg = write_config(tmp_path, {"tunnels": [tunnel_config()]})
        # The launcher gets the terminal as its controlling one.
        launch = Launch(tmp_path, ["--mono", "--show-pid", "--config", cfg], env_with(tmp_path, TMPDIR=handoff_dir),
                        stdin=terminal, start_new_session=True,
                        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        assert launch.status == 0, launch.stderr()
        pid = launch.background_pid()
        fields = stat_fields(pid)
        assert (fields[5], fields[6], fields[7]) == (str(pid), str(pid), "0")  # group, session, terminal
        assert os.readlink(f"/proc/{pid}/fd/0") == os.ttyname(terminal)  # standard input stays
    finally:
        os.close(master)
        os.close(terminal)


def core_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        line = next(line for line in f if line.startswith("Max core file size"))
    return line.split()[4:6]


@pytest.mark.parametrize("foreground", [False, True], ids=["background", "foreground"])
def test_memory_is_kept_from_other_processes_of_the_user(tmp_path, procs, handoff_dir, nobody_bin, foreground):
    # nobody must be able to read the configuration: it goes into the open TMPDIR.
    cfg = write_config(handoff_dir, {"user": "nobody", "tunnels": [tunnel_config()]}, name="config.json")
    os.chmod(cfg, 0o644)
    if foreground:
        err = os.path.join(tmp_path, "stderr")
        with open(err, "wb") as err_file:
            p = subprocess.Popen([nobody_bin, "--foreground", "--mono", "--config", cfg],
                                 env=env_with(tmp_path), cwd="/", stdout=subprocess.DEVNULL, stderr=err_file,
                                 user=NOBODY.pw_uid, group=NOBODY.pw_gid, extra_groups=[])
        procs.popens.append(p)
        wait_until(lambda: START_LINE in read_text(err), "the start message")
        pid = p.pid
    else:
        launch = Launch(tmp_path, ["--mono", "--show-pid", "--config", cfg], env_with(tmp_path, TMPDIR=handoff_dir),
                        executable=nobody_bin)
        assert launch.status == 0, launch.stderr()
        pid = launch.background_pid()
    assert proc_status(pid)["Uid"] == [str(NOBODY.pw_uid)] * 4
    # A process that may be dumped has its entries owned by its user, who
    # could then read its environment and memory from any of its processes.
    assert os.stat(f"/proc/{pid}/environ").st_uid == 0
    assert os.stat(f"/proc/{pid}/mem").st_uid == 0
    assert core_limits(pid) == ["0", "0"]


def test_empty_user_means_the_launching_user(tmp_path, procs, handoff_dir):
    cfg = write_config(tmp_path, {"tunnels": [tunnel_config()]})
    launch = Launch(tmp_path, ["--mono", "--show-pid", "--config", cfg], env_with(tmp_path, TMPDIR=handoff_dir))
    assert launch.status == 0, launch.stderr()
    status = proc_status(launch.background_pid())
    assert status["Uid"] == ["0"] * 4
    assert status["Gid"] == ["0"] * 4
    assert status["Groups"] == ["0"]


@pytest.mark.parametrize("mode", [[], ["--foreground"]], ids=["default", "foreground"])
@pytest.mark.parametrize("user,group,detail", [
    ("pellaquin-no-such-user", "", "user: unknown user pellaquin-no-such-user"),
    ("nobody", "pellaquin-no-such-group", "group: unknown group pellaquin-no-such-group"),
])
def test_unknown_user_or_group_fails_before_any_file(tmp_path, procs, handoff_dir, mode, user, group, detail):
    cfg = write_config(tmp_path, {"user": user, "group": group, "tunnels": [tunnel_config()]})
    r = run(mode + ["--mono", "--config", cfg], env=env_with(tmp_path, TMPDIR=handoff_dir))
    assert r.returncode == 4
    assert r.stderr.decode() == f"ABORTED: Failed to get user {user} information.\n         Error: {detail}.\n"
    assert r.stdout.endswith(b"\n\n")
    assert os.listdir(handoff_dir) == []


def test_foreground_keeps_its_own_user(tmp_path, procs):
    cfg = write_config(tmp_path, {"user": "nobody", "group": "users", "tunnels": [tunnel_config()]})
    err = os.path.join(tmp_path, "stderr")
    with open(err, "wb") as err_file:
        p = subprocess.Popen([BIN, "--foreground", "--mono", "--config", cfg], env=env_with(tmp_path),
                             stdout=subprocess.DEVNULL, stderr=err_file)
    procs.popens.append(p)
    wait_until(lambda: START_LINE in read_text(err), "the start message")
    assert proc_status(p.pid)["Uid"] == ["0"] * 4


def test_missing_tmpdir_fails_without_cleanup_warning(tmp_path, procs):
    missing = os.path.join(tmp_path, "no-such-dir")
    cfg = write_config(tmp_path, {"user": "nobody", "tunnels": [tunnel_config()]})
    r = run(["--mono", "--config", cfg], env=env_with(tmp_path, TMPDIR=missing))
    assert r.returncode == 4
    assert re.fullmatch(r"ABORTED: Failed to create temporary file\.\n"
                        rf"         Error: open {re.escape(missing)}/pellaquin-\d+: no such file or directory\.\n",
                        r.stderr.decode()), r.stderr


def test_executable_found_through_relative_path_entry_is_refused(tmp_path, procs, handoff_dir):
    cfg = write_config(tmp_path, {"tunnels": [tunnel_config()]})
    name = os.path.basename(BIN)
    # PATH "" is the current directory, where the binary is: found, but not trusted.
    r = run(["--mono", "--config", cfg], env=env_with(tmp_path, TMPDIR=handoff_dir, PATH=""),
            cwd=os.path.dirname(BIN), argv0=name)
    assert r.returncode == 4
    assert r.stderr.decode() == (
        "ABORTED: Failed to fetch pellaquin exectable path.\n"
        f'         Error: exec: "{name}": cannot run executable found relative to current directory.\n')
    assert os.listdir(handoff_dir) == []  # the hand-off file was removed again


def test_relative_invocation_gives_absolute_argument_zero(tmp_path, procs, handoff_dir):
    top = procs.open_dir(0o755)
    os.mkdir(os.path.join(top, "bin"))
    shutil.copy2(BIN, os.path.join(top, "bin", "pellaquin"))
    cfg = write_config(tmp_path, {"user": "root", "tunnels": [tunnel_config()]})
    launch = Launch(tmp_path, ["--mono", "--show-pid", "--config", cfg], env_with(tmp_path, TMPDIR=handoff_dir),
                    executable=os.path.join(top, "bin", "pellaquin"), argv0="./bin/../bin//pellaquin", cwd=top)
    assert launch.status == 0, launch.stderr()
    assert cmdline(launch.background_pid())[0] == os.path.join(top, "bin", "pellaquin")


def test_daemon_without_config_option(tmp_path, procs):
    if os.path.exists("/etc/pellaquin/config.json") or os.path.exists(os.path.join(os.path.dirname(BIN),
                                                                                     "pellaquin.json")):
        pytest.skip("a default configuration exists on this machine")
    r = run(["--daemon", "--mono"], env=env_with(tmp_path))
    assert (r.returncode, r.stdout, r.stderr) == (2, b"\n\n", b"ABORTED: Cannot find configuration file.\n")

    write_config(tmp_path, {"tunnels": [tunnel_config()]}, name="pellaquin.json")
    r = run(["--daemon", "--mono"], env=env_with(tmp_path))
    assert (r.returncode, r.stdout, r.stderr) == (1, b"\n\n", b"ABORTED: The --config option is required.\n")
    assert os.path.exists(os.path.join(tmp_path, "pellaquin.json"))


@pytest.mark.parametrize("through_tmpdir", [False, True], ids=["plain-path", "tmpdir-dotdot-path"])
def test_daemon_leaves_configuration_outside_tmpdir(tmp_path, procs, through_tmpdir):
    os.mkdir(os.path.join(tmp_path, "tmp"))
    cfg = write_config(tmp_path, {"tunnels": [tunnel_config()]})
    # TMPDIR/../config.json begins with TMPDIR's bytes but names a file outside it.
    given = os.path.join(tmp_path, "tmp", "..", "config.json") if through_tmpdir else cfg
    err = os.path.join(tmp_path, "stderr")
    with open(err, "wb") as err_file:
        p = subprocess.Popen([BIN, "--daemon", "--mono", "--config", given],
                             env=env_with(tmp_path, TMPDIR=os.path.join(tmp_path, "tmp")),
                             stdout=subprocess.DEVNULL, stderr=err_file)
    procs.popens.append(p)
    wait_until(lambda: START_LINE in read_text(err), "the start message")
    assert read_text(err) == START_LINE
    assert os.path.exists(cfg)


def test_daemon_warns_when_the_handoff_file_cannot_be_removed(tmp_path, procs, nobody_bin):
    # A root-owned directory: nobody may read the file but not remove it.
    tmpdir = procs.open_dir(0o755)
    cfg = write_config(tmpdir, {"tunnels": [tunnel_config()]}, name="pellaquin-1")
    os.chmod(cfg, 0o644)
    given = tmpdir + "/./pellaquin-1"
    err = os.path.join(tmp_path, "stderr")
    with open(err, "wb") as err_file:
        p = subprocess.Popen([nobody_bin, "--daemon", "--mono", "--config", given],
                             env=env_with(tmp_path, TMPDIR=tmpdir), cwd="/",
                             stdout=subprocess.DEVNULL, stderr=err_file,
                             user=NOBODY.pw_uid, group=NOBODY.pw_gid, extra_groups=[])
    procs.popens.append(p)
    wait_until(lambda: START_LINE in read_text(err), "the start message")
    assert read_text(err) == (f"WARNING: Failed to delete temporary configuration file {given}.\n"
                              f"         Error: remove {given}: permission denied.\n" + START_LINE)
    assert os.path.exists(cfg)
