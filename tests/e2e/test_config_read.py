"""Finding and reading the configuration file: search order, every failure with its status."""
import os
import shutil

import pytest

from support import BIN, clean_env, run, write_config

SYSTEM_CONFIG = os.path.exists("/etc/pellaquin/config.json")


def aborted(message, error=None):
    text = "ABORTED: " + message + "\n"
    if error is not None:
        text += "         Error: " + error + ".\n"
    return text


def foreground(args, **kw):
    """Runs --foreground --mono with these arguments; every case here ends before tunnels start."""
    return run(["--foreground", "--mono"] + args, **kw)


def test_missing_config_option_file(binary, tmp_path):
    r = foreground(["--config", "nope.json"], cwd=tmp_path, env=clean_env(tmp_path))
    path = os.path.join(str(tmp_path), "nope.json")
    assert r.returncode == 3
    assert r.stderr.decode() == aborted(f"Failed to read configuration file: {path}.",
                                        f"stat {path}: no such file or directory")
    assert r.stdout.decode().endswith("\n\n\n")


@pytest.mark.parametrize("text,fragment", [
    ("", None),
    ("{", None),
    ("\x00\xff garbage \x01", None),
    ('{"tunnels": [{"listen": {"port": "443"}}]}', "tunnels.listen.port"),
    ('{"tunnels": [{"listen": {"port": 1.5}}]}', "tunnels.listen.port"),
    ('{"tunnels": [{"listen": {"port": 99999999999999999999}}]}', "tunnels.listen.port"),
    ('{"tunnels": [{"connect": {"tls": 1}}]}', "tunnels.connect.tls"),
    ('{"tunnels": {}}', "tunnels"),
    ('[1, 2]', None),
    ('{"user": "a"} {"user": "b"}', None),
])
def test_unusable_content(binary, tmp_path, text, fragment):
    path = tmp_path / "c.json"
    path.write_bytes(text.encode("latin-1"))
    r = foreground(["--config", str(path)], env=clean_env(tmp_path))
    assert r.returncode == 3
    err = r.stderr.decode()
    assert err.startswith(f"ABORTED: Failed to read configuration file: {path}.\n         Error: ")
    assert err.count("\n") == 2
    if fragment:
        assert fragment in err


def test_directory_as_config(binary, tmp_path):
    r = foreground(["--config", str(tmp_path)], env=clean_env(tmp_path))
    assert r.returncode == 3
    assert r.stderr.decode() == aborted(f"Failed to read configuration file: {tmp_path}.", f"{tmp_path} isn't a file")


def test_relative_config_shows_absolute_path(binary, tmp_path):
    (tmp_path / "conf").mkdir()
    write_config(tmp_path / "conf", "{oops", name="t.json")
    r = foreground(["--config", "conf/../conf//t.json"], cwd=tmp_path, env=clean_env(tmp_path))
    assert r.returncode == 3
    assert f"Failed to read configuration file: {tmp_path}/conf/t.json.\n" in r.stderr.decode()


@pytest.mark.skipif(SYSTEM_CONFIG, reason="a system configuration exists")
def test_no_candidate_found(binary, tmp_path):
    r = foreground([], env=clean_env(tmp_path))
    assert (r.returncode, r.stderr.decode()) == (2, aborted("Cannot find configuration file."))


@pytest.mark.skipif(SYSTEM_CONFIG, reason="a system configuration exists")
def test_empty_config_option_searches(binary, tmp_path):
    r = foreground(["--config="], env=clean_env(tmp_path))
    assert (r.returncode, r.stderr.decode()) == (2, aborted("Cannot find configuration file."))


def test_home_candidate_that_is_a_directory_stops_the_search(binary, tmp_path):
    (tmp_path / "pellaquin.json").mkdir()
    r = foreground([], env=clean_env(tmp_path))
    path = f"{tmp_path}/pellaquin.json"
    assert (r.returncode, r.stderr.decode()) == (3, aborted(f"Failed to read configuration file: {path}.",
                                                            f"{path} isn't a file"))


def test_bad_home_candidate_is_fatal(binary, tmp_path):
    write_config(tmp_path, '{"user": 5}', name="pellaquin.json")
    r = foreground([], env=clean_env(tmp_path))
    assert r.returncode == 3
    assert f"Failed to read configuration file: {tmp_path}/pellaquin.json." in r.stderr.decode()


def test_exec_dir_candidate_is_read_when_home_has_none(binary, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    bindir = tmp_path / "bin"
    bindir.mkdir()
    shutil.copy(BIN, bindir / "pellaquin")
    write_config(bindir, '{"tunnels": 7}', name="pellaquin.json")
    env = clean_env(home)
    env["PATH"] = f"{bindir}:{env['PATH']}"
    r = run(["--foreground", "--mono"], env=env, argv0="pellaquin")
    assert r.returncode == 3
    assert f"Failed to read configuration file: {bindir}/pellaquin.json." in r.stderr.decode()


@pytest.mark.skipif(SYSTEM_CONFIG, reason="a system configuration exists")
def test_home_from_password_database_when_home_unset(binary, tmp_path):
    # Without HOME the home directory comes from the password database; that
    # directory's pellaquin.json must not exist here, so the search ends normally.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    home = os.path.expanduser("~")
    if os.path.exists(os.path.join(home, "pellaquin.json")):
        pytest.skip("the user's home holds a pellaquin.json")
    r = foreground([], env=env)
    assert (r.returncode, r.stderr.decode()) == (2, aborted("Cannot find configuration file."))


def test_exec_path_failure_warns_and_goes_on(binary, tmp_path):
    r = run(["--foreground", "--mono"], env={"PATH": str(tmp_path), "HOME": str(tmp_path)},
            argv0="not-on-path")
    err = r.stderr.decode()
    assert err.startswith("WARNING: Failed to fetch executable path.\n         Error: ")
    if not SYSTEM_CONFIG:
        assert r.returncode == 2 and err.endswith(aborted("Cannot find configuration file."))


@pytest.mark.parametrize("where", ["config", "include"])
@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_only_regular_files_are_read(binary, tmp_path, where, kind):
    # A FIFO would block the read for ever, /dev/zero would feed it without end.
    if kind == "fifo":
        target = str(tmp_path / "fifo")
        os.mkfifo(target)
    else:
        target = "/dev/zero"
    path = write_config(tmp_path, "{\n%" + target + "\n}") if where == "include" else target
    r = foreground(["--config", path], env=clean_env(tmp_path))
    assert (r.returncode, r.stderr.decode()) == (3, aborted(f"Failed to read configuration file: {path}.",
                                                            f"{target} isn't a file"))


MIB = 1 << 20


def sparse(path, size):
    """A file of NUL bytes that takes no room on disk."""
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


def test_files_beyond_sixteen_mib_are_refused(binary, tmp_path):
    big = sparse(tmp_path / "big.json", 16 * MIB + 1)
    half = sparse(tmp_path / "half.json", 8 * MIB)
    cases = [
        (big, f"{big} is larger than 16777216 bytes"),
        (write_config(tmp_path, "%big.json", name="includes-big.json"), f"{big} is larger than 16777216 bytes"),
        # Files within the limit may not make more than it together.
        (write_config(tmp_path, "[\n%half.json\n%half.json\n]", name="halves.json"),
         f"Configuration text grows beyond 16777216 bytes in line 1 of file {half}"),
    ]
    for path, error in cases:
        r = foreground(["--config", path], env=clean_env(tmp_path))
        assert (r.returncode, r.stderr.decode()) == (3, aborted(f"Failed to read configuration file: {path}.", error))


SECRET = "Sw0rdf1sh-Quartz"
PIN = "73105926"


@pytest.mark.parametrize("text", [
    '{"tunnels": [{"listen": {"certs": [{"passphrase": "' + SECRET + '\\q"}]}}]}',
    '{"tunnels": [{"listen": {"certs": [{"key_pem": "-----BEGIN ' + SECRET + '\t"}]}}]}',
    '{"tunnels": [{"listen": {"certs": [{"passphrase": ' + PIN + '}]}}]}',
])
@pytest.mark.parametrize("mode", ["--foreground", "--showcfg"])
def test_errors_never_show_the_text(binary, tmp_path, text, mode):
    path = write_config(tmp_path, text)
    r = run([mode, "--mono", "--config", path], env=clean_env(tmp_path))
    err = r.stderr.decode()
    assert r.returncode == 3
    assert "parse error at line 1, column " in err or "cannot unmarshal number into field" in err
    for secret in (SECRET, PIN):
        assert secret[:3] not in err and secret[-3:] not in err
