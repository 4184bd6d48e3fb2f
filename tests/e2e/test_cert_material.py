"""Loading certificate, key and CA files at start-up, with pass phrases from the file or the terminal."""
import fcntl
import os
import pty
import resource
import select
import signal
import subprocess
import termios

import pytest

from pki import openssl
from support import BIN, TIMEOUT, cert_pairs, clean_env, read_until, run, tunnel_config, wait_until, write_config

RIGHT = "right phrase"
FATAL = "ABORTED: Failed read certiticate or private key files.\n"


def opens_with_bad_decrypt(key, phrase, cwd):
    """True when openssl fails on the key with this phrase because of bad padding."""
    result = subprocess.run(["openssl", "pkey", "-in", key, "-passin", "pass:" + phrase, "-noout"],
                            cwd=cwd, capture_output=True, timeout=TIMEOUT)
    return result.returncode != 0 and b"bad decrypt" in result.stderr


WRONG = ["", "wrong one", "wrong two"]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """EC keys and certificates; enc.key is server.key encrypted with RIGHT (legacy AES-128)."""
    d = tmp_path_factory.mktemp("pki")
    for name in ("server", "other", "ca"):
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f"{name}.key", cwd=d)
        openssl("req", "-x509", "-key", f"{name}.key", "-out", f"{name}.pem", "-subj", f"/CN={name}",
                "-days", "2", cwd=d)
    # A wrong phrase fails with bad padding, except by chance (about 1 in 256) when the padding
    # comes out valid; encrypt again until each wrong phrase used below meets bad padding.
    for _ in range(20):
        openssl("ec", "-in", "server.key", "-aes128", "-passout", "pass:" + RIGHT, "-out", "enc.key", cwd=d)
        if all(opens_with_bad_decrypt("enc.key", w, d) for w in WRONG):
            break
    else:
        pytest.fail("could not make an encrypted key that every wrong phrase fails on")
    openssl("ec", "-in", "server.key", "-des", "-passout", "pass:" + RIGHT, "-out", "des.key",
            "-provider", "legacy", "-provider", "default", cwd=d)
    return d


def tunnel(port, listen, connect=None):
    """A tunnel that never dials: its backend is the next port, with no dial time-out."""
    return tunnel_config(port, port + 1, listen, connect, timeout=None)


def name(port):
    return f"<127.0.0.1:{port} -> 127.0.0.1:{port + 1}>"


def start_fails(cfg, home, stdin=b""):
    r = run(["--foreground", "--mono", "--config", cfg], env=clean_env(home), input=stdin)
    assert r.returncode == 2, r.stderr
    assert r.stdout.endswith(b"\n\n")
    return r.stderr.decode()


def start_runs(cfg, home, stdin=subprocess.DEVNULL):
    """Runs the foreground mode until the tunnels start; returns the status messages."""
    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", cfg], env=clean_env(home),
                            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        err = read_until(proc.stderr.fileno(), "SUCCESS: Start successfully.\n")
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=TIMEOUT) == 0
        return err
    finally:
        proc.kill()
        proc.communicate(timeout=TIMEOUT)


def test_faulty_tunnel_reports_every_problem_in_order(pki, tmp_path):
    good = tunnel(7000, {"certs": [{"cert": f"{pki}/server.pem", "key": f"{pki}/server.key"}]},
                  {"tls": False, "certs": [{"cert": "absent.pem", "key": "absent.key"}], "ca": ["absent-ca.pem"]})
    bad = tunnel(7100,
                 {"certs": [{"cert": " ", "key": "nokey.pem"},
                            {"cert": f"{pki}/server.pem", "key": f" {pki}/other.key "}],
                  "ca": ["nothere.pem", f"{pki}/server.key", f"{pki}/ca.pem"]},
                 {"tls": True, "certs": [{"cert": f"{pki}/server.pem", "key": ""}], "ca": [f"{pki}/ca.pem"]})
    later = tunnel(7200, cert_pairs("never"))
    cfg = write_config(tmp_path, {"tunnels": [good, bad, later]})
    d = str(tmp_path)
    assert start_fails(cfg, tmp_path) == (
        f"WARNING: The server certificate file is required: 1:{name(7100)} - 0.\n"
        f"WARNING: Failed to read server private key file: {d}/nokey.pem.\n"
        f"         Error: open {d}/nokey.pem: no such file or directory.\n"
        f"WARNING: Failed to load server certificate:  .\n"
        f"         Error: tls: no PEM data in the certificate text.\n"
        f"WARNING: Failed to load server certificate: {pki}/server.pem.\n"
        f"         Error: tls: private key does not match public key.\n"
        f"WARNING: Failed to read CA certificate file: {d}/nothere.pem.\n"
        f"         Error: open {d}/nothere.pem: no such file or directory.\n"
        f"WARNING: Falied to load CA certificate file: {pki}/server.key.\n"
        f"WARNING: The client private file is required: 1:{name(7100)} - 0.\n"
        f"WARNING: Failed to load client certificate: {pki}/server.pem.\n"
        f"         Error: tls: no PEM data in the key text.\n"
        + FATAL)


@pytest.mark.parametrize("client_auth, ca, warned", [
    (" Required ", None, True),
    ("ANY", [], True),
    ("optional", None, True),
    ("request", None, False),
    ("required", ["ca.pem"], False),
])
def test_client_auth_that_verifies_needs_ca_files(pki, tmp_path, client_auth, ca, warned):
    listen = {**cert_pairs("server"), **({} if ca is None else {"ca": ca}), "client-auth": client_auth}
    cfg = write_config(pki, {"tunnels": [tunnel(7300, listen)]})
    if warned:
        assert start_fails(cfg, tmp_path) == (
            f"WARNING: The CA certificate is required to validate client certificates: 0:{name(7300)}.\n" + FATAL)
    else:
        assert start_runs(cfg, tmp_path) == "SUCCESS: Start successfully.\n"


def test_relative_names_resolve_against_the_config_folder(pki, tmp_path):
    os.mkdir(tmp_path / "conf")
    rel = os.path.relpath(pki, tmp_path / "conf")
    listen = {"certs": [{"cert": f"{rel}/server.pem", "key": f"{rel}/other.key"}], "ca": [f"./{rel}//missing.pem"]}
    cfg = write_config(tmp_path / "conf", {"tunnels": [tunnel(7400, listen)]})
    err = start_fails(cfg, tmp_path)
    assert f"WARNING: Failed to load server certificate: {rel}/server.pem.\n" in err
    assert f"WARNING: Failed to read CA certificate file: {pki}/missing.pem.\n" in err

    # A bare --config name: the folder is ".", names stay relative to the working folder.
    r = run(["--foreground", "--mono", "--config", "config.json"], env=clean_env(tmp_path),
            cwd=tmp_path / "conf", input=b"")
    assert r.returncode == 2
    assert f"Failed to read CA certificate file: {rel}/missing.pem.\n".encode() in r.stderr


def test_pass_phrase_from_the_file_needs_no_prompt(pki, tmp_path):
    listen = {"certs": [{"cert": f"{pki}/server.pem", "key": f"{pki}/enc.key", "passphrase": RIGHT}]}
    cfg = write_config(tmp_path, {"tunnels": [tunnel(7500, listen)]})
    assert start_runs(cfg, tmp_path) == "SUCCESS: Start successfully.\n"


def test_des_key_needs_the_legacy_provider(pki, tmp_path):
    listen = {"certs": [{"cert": f"{pki}/server.pem", "key": f"{pki}/des.key", "passphrase": RIGHT}]}
    cfg = write_config(tmp_path, {"tunnels": [tunnel(7550, listen)]})
    assert start_runs(cfg, tmp_path) == "SUCCESS: Start successfully.\n"

    env = dict(clean_env(tmp_path), OPENSSL_MODULES=str(tmp_path / "no-modules"))
    r = run(["--foreground", "--mono", "--config", cfg], env=env, input=b"")
    assert r.returncode == 2
    assert r.stderr.decode() == (
        f"WARNING: Failed to load server certificate: {pki}/server.pem.\n"
        "         Error: x509: DES-CBC needs OpenSSL's legacy provider, which could not be loaded.\n" + FATAL)


def test_wrong_pass_phrases_give_two_prompts_then_fail(pki, tmp_path):
    key = f"{pki}/enc.key"
    listen = {"certs": [{"cert": f"{pki}/server.pem", "key": key, "passphrase": WRONG[0]}]}
    cfg = write_config(tmp_path, {"tunnels": [tunnel(7600, listen)]})
    err = start_fails(cfg, tmp_path, stdin=f"{WRONG[1]}\n{WRONG[2]}\n{RIGHT}\n".encode())
    prompt = f"Enter {key} pass phrase: \n"
    assert err == (prompt + prompt
                   + f"WARNING: Failed to load server certificate: {pki}/server.pem.\n"
                   "         Error: x509: decryption password incorrect.\n" + FATAL)
    assert "wrong" not in err


def test_first_tunnel_loads_with_typed_phrase_before_second_fails(pki, tmp_path):
    first = tunnel(7700, {"certs": [{"cert": f"{pki}/server.pem", "key": f"{pki}/enc.key"}]})
    second = tunnel(7800, {"certs": [{"cert": f"{pki}/server.pem", "key": "gone.key"}]})
    cfg = write_config(tmp_path, {"tunnels": [first, second]})
    assert start_fails(cfg, tmp_path, stdin=f"  {RIGHT} \n".encode()) == (
        f"Enter {pki}/enc.key pass phrase: \n"
        f"WARNING: Failed to read server private key file: {tmp_path}/gone.key.\n"
        f"         Error: open {tmp_path}/gone.key: no such file or directory.\n"
        f"WARNING: Failed to load server certificate: {pki}/server.pem.\n"
        "         Error: tls: no PEM data in the key text.\n" + FATAL)


def echo_is_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def wait_for_echo(fd, on):
    wait_until(lambda: echo_is_on(fd) == on, f"echo turning {'on' if on else 'off'}", pause=0.02)


def test_pass_phrase_typed_at_a_terminal_is_not_echoed(pki, tmp_path):
    key = f"{pki}/enc.key"
    cfg = write_config(tmp_path, {"tunnels": [tunnel(7900, {"certs": [{"cert": f"{pki}/server.pem", "key": key}]})]})
    master, slave = pty.openpty()
    proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", cfg], env=clean_env(tmp_path),
                            stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert echo_is_on(slave)
        assert read_until(proc.stderr.fileno(), "pass phrase: ") == f"Enter {key} pass phrase: "
        wait_for_echo(slave, False)
        os.write(master, f"{RIGHT}\n".encode())
        assert read_until(proc.stderr.fileno(), "Start successfully.\n") == "\nSUCCESS: Start successfully.\n"
        wait_for_echo(slave, True)
        echoed = b""
        while select.select([master], [], [], 0.2)[0]:
            echoed += os.read(master, 4096)
        assert RIGHT.encode() not in echoed
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=TIMEOUT) == 0
    finally:
        proc.kill()
        proc.communicate(timeout=TIMEOUT)
        os.close(master)
        os.close(slave)


class Prompting:
    """The foreground mode on a pseudo-terminal, at the pass-phrase prompt with echo off."""

    def __init__(self, pki, tmp_path, **popen):
        self.key = f"{pki}/enc.key"
        listen = {"certs": [{"cert": f"{pki}/server.pem", "key": self.key}]}
        cfg = write_config(tmp_path, {"tunnels": [tunnel(7950, listen)]})
        self.master, self.slave = pty.openpty()
        self.proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", cfg], env=clean_env(tmp_path),
                                     cwd=tmp_path, stdin=self.slave, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, **popen)
        self.prompted()

    def prompted(self):
        assert read_until(self.proc.stderr.fileno(), "pass phrase: ").endswith(f"Enter {self.key} pass phrase: ")
        wait_for_echo(self.slave, False)

    def close(self):
        self.proc.kill()
        self.proc.communicate(timeout=TIMEOUT)
        os.close(self.master)
        os.close(self.slave)


def controlling_terminal():
    """In the child: the pseudo-terminal on standard input becomes the controlling one; no core files."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.mark.parametrize("sig,key", [
    (signal.SIGINT, b"\x03"),   # Ctrl-C
    (signal.SIGQUIT, b"\x1c"),  # Ctrl-\
    (signal.SIGTERM, None),
    (signal.SIGHUP, None),
])
def test_a_signal_at_the_prompt_leaves_echo_on(pki, tmp_path, sig, key):
    p = Prompting(pki, tmp_path, start_new_session=True, preexec_fn=controlling_terminal)
    try:
        if key:
            os.write(p.master, key)
        else:
            os.killpg(p.proc.pid, sig)
        assert p.proc.wait(timeout=TIMEOUT) == -sig
        assert echo_is_on(p.slave)
    finally:
        p.close()


def test_a_stop_at_the_prompt_leaves_echo_on_until_continued(pki, tmp_path):
    # Its own process group under this one, so that the stop is not discarded as in an orphaned group.
    p = Prompting(pki, tmp_path, process_group=0)
    try:
        os.killpg(p.proc.pid, signal.SIGTSTP)
        _, status = os.waitpid(p.proc.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status) and os.WSTOPSIG(status) == signal.SIGTSTP
        assert echo_is_on(p.slave)
        os.killpg(p.proc.pid, signal.SIGCONT)
        p.prompted()
        os.write(p.master, f"{RIGHT}\n".encode())
        assert read_until(p.proc.stderr.fileno(), "Start successfully.\n") == "\nSUCCESS: Start successfully.\n"
        wait_for_echo(p.slave, True)
        p.proc.send_signal(signal.SIGTERM)
        assert p.proc.wait(timeout=TIMEOUT) == 0
    finally:
        p.close()

def test_pass_phrase_that_is_not_utf8_is_refused_for_the_background_process(pki, tmp_path):
    # The hand-off file is JSON and would carry a replacement for such bytes.
    phrase = b"\xff\xfe phrase"
    (tmp_path / "phrase").write_bytes(phrase + b"\n")
    for _ in range(20):
        openssl("ec", "-in", f"{pki}/server.key", "-aes128", "-passout", "file:phrase", "-out", "latin.key",
                cwd=tmp_path)
        if opens_with_bad_decrypt("latin.key", "", tmp_path):
            break
    key = f"{tmp_path}/latin.key"
    cfg = write_config(tmp_path, {"tunnels": [tunnel(7960, {"certs": [{"cert": f"{pki}/server.pem", "key": key}]})]})
    os.mkdir(tmp_path / "tmp")
    r = run(["--mono", "--config", cfg], env=dict(clean_env(tmp_path), TMPDIR=str(tmp_path / "tmp")),
            input=phrase + b"\n")
    assert (r.returncode, r.stderr.decode()) == (2, (
        f"Enter {key} pass phrase: \n"
        f"ABORTED: The pass phrase of private key file {key} is not valid UTF-8 and cannot be handed to the "
        "daemon process.\n"))
    assert r.stdout.endswith(b"\n\n")
    assert os.listdir(tmp_path / "tmp") == []

    # The foreground mode hands nothing over: the same phrase opens the key there.
    typed, writer = os.pipe()
    os.write(writer, phrase + b"\n")
    os.close(writer)
    try:
        assert start_runs(cfg, tmp_path, stdin=typed) == f"Enter {key} pass phrase: \nSUCCESS: Start successfully.\n"
    finally:
        os.close(typed)


@pytest.mark.parametrize("role, kind, heading", [
    ("cert", "fifo", "Failed to read server certificate file"),
    ("key", "large", "Failed to read server private key file"),
    ("ca", "fifo", "Failed to read CA certificate file"),
])
def test_material_must_be_a_regular_file_of_at_most_4_mib(pki, tmp_path, role, kind, heading):
    """A pipe would hold the start (and a check, and a reload) for as long as nobody writes to it."""
    bad = str(tmp_path / f"bad.{role}")
    if kind == "fifo":
        os.mkfifo(bad)
        error = f"{bad} isn't a file"
    else:
        with open(bad, "w") as f:  # comments, then the key: what makes it too long is the size alone
            f.write("#" * (4 << 20) + "\n" + open(f"{pki}/server.key").read())
        error = f"{bad} is larger than 4194304 bytes"
    files = {"cert": f"{pki}/server.pem", "key": f"{pki}/server.key", role: bad}
    listen = {"certs": [{"cert": files["cert"], "key": files["key"]}], **({"ca": [bad]} if role == "ca" else {})}
    cfg = write_config(tmp_path, {"tunnels": [tunnel(8000, listen)]})
    assert f"WARNING: {heading}: {bad}.\n         Error: {error}.\n" in start_fails(cfg, tmp_path)
