"""--showcfg: the configuration file in use printed as indented JSON, coloured or plain, pass phrases masked."""
import os
import shutil
import subprocess
import tempfile

import pytest

from support import BIN, TIMEOUT, clean_env, displayed, run, tunnel_config, write_config

# Every kind of value: texts with "<", "&", ">" and a line feed, numbers, a boolean, lists present,
# empty and absent, a loaded text and unknown keys (never shown), and a value long enough to wrap.
SAMPLE = {
    "user": "nobody",
    "extra": {"ignored": True},
    "tunnels": [{
        "listen": {
            "address": "0.0.0.0", "port": 443,
            "certs": [{"cert": "a<b>&c.pem", "key": "k.pem", "passphrase": "  x ", "cert_pem": "SECRET-PEM"}],
            "client-auth": "required", "ca_pem": [{"cert": "c", "cert_pem": "SECRET-CA"}],
            "custom": "line1\nline2",
        },
        "connect": {
            "address": "backend", "port": 80, "timeout": 5, "tls": True, "certs": [],
            "ca": ["ca1.pem", "ca2.pem"], "custom": "x" * 100,
        },
    }],
}

PLAIN = """Configuration file: {path}
{{
    "user": "nobody",
    "group": "",
    "tunnels": [
        {{
            "listen": {{
                "address": "0.0.0.0",
                "port": 443,
                "certs": [
                    {{
                        "cert": "a<b>&c.pem",
                        "key": "k.pem",
                        "passphrase": "****"
                    }}
                ],
                "client-auth": "required",
                "client-verify": "",
                "ca": [],
                "custom": "line1
                           line2"
            }},
            "connect": {{
                "address": "backend",
                "port": 80,
                "timeout": 5,
                "tls": true,
                "server-name": "",
                "certs": [],
                "server-verify": "",
                "ca": [
                    "ca1.pem",
                    "ca2.pem"
                ],
                "custom": "{first} 
                           {rest}"
            }}
        }}
    ]
}}
""".format(path="{path}", first="x" * 91, rest="x" * 9)


def c(colour, text):
    return f"\033[{colour}m{text}\033[0m"


def key(name, indent):
    return f"\033[34m{' ' * indent}\"{name}\"\033[31;1m: \033[0m"


def comma(present=True):
    return c("31;1", "," if present else "") + "\n"


def closing(indent, bracket):
    """A "]," or "}," line: the bracket and the comma each in its colour, with one reset."""
    return f"\033[35;1m{' ' * indent}{bracket}\033[31;1m,\033[0m\n"


def member(name, indent, colour, value, last=False):
    return key(name, indent) + c(colour, value) + comma(not last)


def coloured(path):
    s = "38;5;33"
    return "".join([
        f"\033[1;1mConfiguration file: \033[0m\033[38;5;19m{path}\033[0m\n",
        c("35;1", "{") + "\n",
        member("user", 4, s, '"nobody"'),
        member("group", 4, s, '""'),
        key("tunnels", 4), c("35;1", "["), "\n",
        c("35;1", " " * 8 + "{"), comma(False),
        key("listen", 12), c("35;1", "{"), "\n",
        member("address", 16, s, '"0.0.0.0"'),
        member("port", 16, "38;5;205", "443"),
        key("certs", 16), c("35;1", "["), "\n",
        c("35;1", " " * 20 + "{"), comma(False),
        member("cert", 24, s, '"a<b>&c.pem"'),
        member("key", 24, s, '"k.pem"'),
        member("passphrase", 24, s, '"****"', last=True),
        c("35;1", " " * 20 + "}") + "\n",
        closing(16, "]"),
        member("client-auth", 16, s, '"required"'),
        member("client-verify", 16, s, '""'),
        member("ca", 16, "35;1", "[]"),
        key("custom", 16), c(s, '"line1') + "\n", c(s, " " * 27 + 'line2"'), comma(False),
        closing(12, "}"),
        key("connect", 12), c("35;1", "{"), "\n",
        member("address", 16, s, '"backend"'),
        member("port", 16, "38;5;205", "80"),
        member("timeout", 16, "38;5;205", "5"),
        member("tls", 16, "32", "true"),
        member("server-name", 16, s, '""'),
        member("certs", 16, "35;1", "[]"),
        member("server-verify", 16, s, '""'),
        key("ca", 16), c("35;1", "["), "\n",
        c(s, ' ' * 20 + '"ca1.pem"'), comma(),
        c(s, ' ' * 20 + '"ca2.pem"'), comma(False),
        closing(16, "]"),
        member("custom", 16, s, '"' + "x" * 91 + " \n" + " " * 27 + "x" * 9 + '"', last=True),
        c("35;1", " " * 12 + "}") + "\n",
        c("35;1", " " * 8 + "}") + "\n",
        c("35;1", " " * 4 + "]") + "\n",
        c("35;1", "}") + "\n",
        "\n",
    ])


def display(result):
    """The display part of standard output: between the banner's empty line and the closing one."""
    out = result.stdout.decode()
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b""
    head, sep, body = out.partition("\n\n")
    assert sep and "PellaQuin" in head
    assert body.endswith("\n")
    return body[:-1]


@pytest.mark.smoke
def test_plain_display(tmp_path):
    path = write_config(tmp_path, SAMPLE)
    body = display(run(["--showcfg", "--mono", "--config", path], env=clean_env(tmp_path)))
    assert body == PLAIN.replace("{path}", path)
    assert "\033" not in body and not body.endswith("\n\n")


def test_coloured_display_with_relative_config(tmp_path):
    write_config(tmp_path, SAMPLE, name="conf.json")
    body = display(run(["--showcfg", "--config", "conf.json"], env=clean_env(tmp_path), cwd=tmp_path))
    assert body == coloured("conf.json")


def test_without_tunnels_key_and_loaded_texts_hidden(tmp_path):
    path = write_config(tmp_path, {"group": "wheel", "cert_pem": "SECRET"})
    body = display(run(["--showcfg", "--mono", "--config", path], env=clean_env(tmp_path)))
    assert body == f'Configuration file: {path}\n{{\n    "user": "",\n    "group": "wheel",\n    "tunnels": null\n}}\n'


def passphrase_config(listen, connect):
    return {"tunnels": [{"listen": {"certs": [{"passphrase": p} for p in listen]},
                         "connect": {"certs": [{"passphrase": p} for p in connect]}}]}


def shown_passphrases(body):
    return [line.split(": ", 1)[1].rstrip(",") for line in body.splitlines() if '"passphrase"' in line]


def test_masking(tmp_path):
    path = write_config(tmp_path, passphrase_config(["  a ", "   "], ["", "\u00a0s\u00e9cret"]))
    body = display(run(["--showcfg", "--mono", "--config", path], env=clean_env(tmp_path)))
    # One star per byte before trimming; blank pass phrases are left as they are.
    assert shown_passphrases(body) == ['"****"', '"   "', '""', '"' + "*" * 9 + '"']


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root")
def test_passphrase_option_as_root(tmp_path):
    path = write_config(tmp_path, passphrase_config(["  a "], ["s3cret<"]))
    body = display(run(["--showcfg", "--mono", "--passphrase", "--config", path], env=clean_env(tmp_path)))
    assert shown_passphrases(body) == ['"  a "', '"s3cret<"']


@pytest.fixture
def as_nobody():
    """Runs a copy of the binary as the user nobody, from a directory that nobody may enter,
    with a configuration file there that nobody may read: yields (folder, run)."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv")
    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o755)
    binary = os.path.join(folder, "pellaquin")
    shutil.copy(BIN, binary)
    os.chmod(binary, 0o755)

    def run_as_nobody(args):
        cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", binary] + args
        return subprocess.run(cmd, env=clean_env(folder), capture_output=True, timeout=TIMEOUT)

    yield folder, run_as_nobody
    shutil.rmtree(folder)


@pytest.mark.parametrize("listen,connect", [(["  x "], []), ([""], ["y"])])
def test_passphrase_option_refused_to_other_users(as_nobody, listen, connect):
    folder, run_as_nobody = as_nobody
    path = write_config(folder, passphrase_config(listen, connect))
    os.chmod(path, 0o644)
    result = run_as_nobody(["--showcfg", "--mono", "--passphrase", "--config", path])
    assert result.returncode == 3
    assert result.stderr == b"ABORTED: Displaying pass phrases requires running as root.\n"
    assert b"Configuration file" not in result.stdout and result.stdout.endswith(b")\n\n\n")


def test_passphrase_option_with_blank_pass_phrases_needs_no_root(as_nobody):
    folder, run_as_nobody = as_nobody
    path = write_config(folder, passphrase_config(["", " \t "], ["   "]))
    os.chmod(path, 0o644)
    body = display(run_as_nobody(["--showcfg", "--mono", "--passphrase", "--config", path]))
    assert shown_passphrases(body) == ['""', '" \\t "', '"   "']


def test_file_removed_before_display(tmp_path):
    # The display reads the file again, by the name as given. A ".." after a link is resolved
    # lexically for the first reading and by the system for the second, so the second finds no
    # file, as if it had been removed in between (includes can no longer hold the first reading
    # open: they must be regular files).
    (tmp_path / "elsewhere" / "sub").mkdir(parents=True)
    os.symlink(tmp_path / "elsewhere" / "sub", tmp_path / "link")
    write_config(tmp_path, '{"user": "u"}')
    path = "link/../config.json"
    result = run(["--showcfg", "--mono", "--config", path], env=clean_env(tmp_path), cwd=tmp_path)
    out, err = result.stdout, result.stderr
    assert result.returncode == 3
    assert err.decode() == (f"ABORTED: Failed to read configuration file: {path}.\n"
                            f"         Error: stat {path}: no such file or directory.\n")
    assert b"Configuration file" not in out and out.endswith(b"\n\n\n")


# The keys added since the first display, each with a value to set it to (false and 0 among them: set
# is not the same as true), by where they go: the top level, a tunnel's listening or connecting side.
ADDED_KEYS = [
    ("top", "access-log", "a.log"),
    ("top", "access-log-format", "json"),
    ("top", "access-log-skip", ["10.0.0.0/8", "::1/128"]),
    ("top", "metrics", "[::1]:9464"),
    ("top", "watch", False),
    ("top", "drain-timeout", 30),
    ("top", "acme", {"directory": "https://ca.example/dir", "storage": "acme", "key-type": "rsa"}),
    ("listen", "handshake-timeout", 10),
    ("listen", "idle-timeout", 0),
    ("listen", "max-connections", 100),
    ("listen", "accept-proxy", True),
    ("listen", "accept-proxy-from", ["10.0.0.0/8"]),
    ("listen", "dial-after-handshake", False),
    ("listen", "reuse-port", True),
    ("listen", "socket-mode", "0660"),
    ("listen", "server-names", ["a.example", "*.b.example"]),
    ("listen", "ticket-keys", "tickets.keys"),
    ("listen", "ocsp", "auto"),
    ("listen", "allow", {"uri": ["spiffe://example.org/ns/prod/*"], "cn": ["billing"]}),
    ("listen", "crl", ["clients.crl"]),
    ("connect", "send-proxy", "v2"),
    ("connect", "backends", [{"address": "10.0.0.1", "port": 80, "weight": 2}, {"address": "b.example", "port": 0}]),
    ("connect", "balance", "first"),
    ("connect", "retries", 0),
    ("connect", "health-check", {"interval": 5, "rise": 1}),
    ("connect", "allow", {"dns": ["*.internal"]}),
    ("connect", "crl", ["backends.crl"]),
    ("tunnel", "name", "api"),
]


def section(config, where):
    if where == "top":
        return config
    return config["tunnels"][0] if where == "tunnel" else config["tunnels"][0][where]


def shown_with(tmp_path, keys):
    """The display of a file with one tunnel and the KEYS (where, key, value) added to it."""
    config = {"user": "u", "tunnels": [tunnel_config(443, 80)]}
    for where, key, value in keys:
        section(config, where)[key] = value
    result = run(["--showcfg", "--mono", "--config", write_config(tmp_path, config)], env=clean_env(tmp_path))
    assert result.returncode == 0, result.stderr
    return displayed(result)


@pytest.mark.parametrize("where, key, value", ADDED_KEYS, ids=[key for _, key, _ in ADDED_KEYS])
def test_an_added_key_is_shown_only_when_set(tmp_path, where, key, value):
    without, with_key = shown_with(tmp_path, []), shown_with(tmp_path, [(where, key, value)])
    assert key not in section(without, where)
    assert section(with_key, where).pop(key) == value
    assert with_key == without  # and nothing else changed


def test_added_keys_are_shown_in_their_places(tmp_path):
    without, with_all = shown_with(tmp_path, []), shown_with(tmp_path, ADDED_KEYS)
    for where in ("top", "tunnel", "listen", "connect"):
        before = [key for key in section(without, where) if key != "tunnels"]
        added = [key for w, key, _ in ADDED_KEYS if w == where]
        assert list(section(with_all, where)) == before + added + (["tunnels"] if where == "top" else [])
