"""The configuration check: every problem a start would report, with the start's status, and
no listening."""
import socket

import pytest

from pki import openssl
from support import cert_pairs, clean_env, free_port, run, tunnel_config, write_config

BANNER = "\nPellaQuin (version 1.1, build 6137)\n"
PASSED = "SUCCESS: Configuration checked successfully.\n"


@pytest.fixture(scope="module")
def pki(pki):
    # A key that matches its certificate, so that loading passes, but that the TLS library
    # refuses to serve as too weak: the tunnel fails only when its context is built.
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512", "-out", "weak.key", cwd=pki)
    openssl("req", "-x509", "-new", "-key", "weak.key", "-subj", "/CN=weak", "-days", "30", "-out", "weak.pem",
            cwd=pki)
    return pki


def check(folder, config, *extra):
    path = write_config(folder, config, name="check.json")
    return run(["--check", "--mono", "--config", path, *extra], env=clean_env(folder))


@pytest.mark.smoke
def test_a_good_configuration_passes_without_listening(pki):
    # The ports are held here: a check that listened would fail.
    held = [socket.create_server(("127.0.0.1", 0)) for _ in range(2)]
    ports = [s.getsockname()[1] for s in held]
    tunnels = [tunnel_config(ports[0], 1, cert_pairs("server")), tunnel_config(ports[1], 1)]
    r = check(pki, {"user": "nobody", "tunnels": tunnels})
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (0, BANNER + "\n\n", PASSED)
    for s in held:
        s.close()


def test_a_tunnel_a_start_would_leave_out_is_warned_about(pki):
    port = free_port()
    r = check(pki, {"tunnels": [tunnel_config(port, 1, cert_pairs("weak")), tunnel_config(free_port(), 1)]})
    lines = r.stderr.decode().splitlines()
    assert r.returncode == 0
    assert [line for line in lines if not line.startswith("         Error:")] == [
        f"WARNING: Failed to start tunnel: <127.0.0.1:{port} -> 127.0.0.1:1>.",
        PASSED.rstrip("\n")]


@pytest.mark.parametrize("config", [
    '{"tunnels": [\n}',
    {"user": "no-such-user-of-pellaquin", "tunnels": []},
    {"tunnels": [tunnel_config(1, 1, {"idle-timeout": -1})]},
    {"access-log-format": "xml", "tunnels": []},
    {"tunnels": [tunnel_config(1, 1, cert_pairs("missing"))]},
    {"tunnels": [tunnel_config(1, 1, {**cert_pairs("server"), "custom": "minversion: tls9"})]},
    {"tunnels": [tunnel_config(1, 1, connect={"tls": True, "custom": "curvepreferences: p999"})]},
    {"tunnels": [tunnel_config(1, 1, cert_pairs("weak"))]},
], ids=["syntax", "user", "limit", "log-format", "key-file", "listen-custom", "connect-custom", "no-tunnel"])
def test_problems_end_like_a_start(pki, config, tmp_path):
    path = write_config(pki, config, name="problem.json")
    checked = run(["--check", "--mono", "--config", path], env=clean_env(tmp_path))
    started = run(["--foreground", "--mono", "--config", path], env=clean_env(tmp_path))
    assert checked.returncode != 0
    assert checked.returncode == started.returncode
    assert checked.stdout == started.stdout
    assert checked.stderr.decode() == started.stderr.decode().replace("SUCCESS: Start successfully.\n", "")


def test_a_missing_file_ends_like_a_start(tmp_path):
    path = str(tmp_path / "absent.json")
    checked = run(["--check", "--mono", "--config", path], env=clean_env(tmp_path))
    started = run(["--foreground", "--mono", "--config", path], env=clean_env(tmp_path))
    assert (checked.returncode, checked.stdout, checked.stderr) == (started.returncode, started.stdout, started.stderr)
    assert checked.returncode == 3


@pytest.mark.parametrize("args", [["--check", "--foreground"], ["--showcfg", "--check"],
                                  ["--check", "--version", "--daemon"], ["--help", "--check=true"]])
def test_check_is_a_mode_of_its_own(args):
    r = run([*args, "--mono"])
    message = "Option --check cannot be combined with --foreground, --daemon, --showcfg, --help, or --version."
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (1, "\n", "ABORTED: " + message + "\n")
