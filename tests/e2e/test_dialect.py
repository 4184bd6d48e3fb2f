"""The configuration dialect as users meet it: comments, includes and continued lines, seen through
--showcfg, and its errors ending a real run."""
import os
import shutil

import pytest

from support import BIN, clean_env, run, write_config


def showcfg(path, env, cwd=None):
    result = run(["--showcfg", "--mono"] + (["--config", path] if path else []), env=env, cwd=cwd)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def test_comments_includes_and_continued_lines(tmp_path):
    os.makedirs(tmp_path / "conf" / "parts")
    write_config(tmp_path / "conf" / "parts", '  "user": "ops",\n  // the group comes next\n%group.json\n',
                 name="user.json")
    write_config(tmp_path / "conf" / "parts", '  "group": "wheel"', name="group.json")
    main = ("# tunnels of the front end\r\n"
            "{\r\n"
            "%parts/user.json\r\n"
            "  ,\r\n"
            '  "tunnels": [{"listen": {"port": 8443,\r\n'
            '              "custom": "min-version=1.2; \\\r\n'
            '                         alpn=h2"}}]\r\n'
            "}\r\n")
    write_config(tmp_path / "conf", main, name="main.json")
    # A relative --config: includes are relative to the including file, not to the working directory.
    out = showcfg("conf/main.json", clean_env(tmp_path), cwd=tmp_path)
    assert '    "user": "ops",\n    "group": "wheel",\n' in out
    assert '                "port": 8443,\n' in out
    assert '                "custom": "min-version=1.2;alpn=h2"\n' in out


@pytest.mark.parametrize("text,message", [
    ('{\n  "user": "a",\n  , "group": "b"\n}', "Invalid comma (,) in line 3 of file {path}"),
    ('{\n  "user": "a"\n  "group": "b"\n}', 'Invalid quotatine mark (") in line 3 of file {path}'),
    ('# c\n{"user"\n:\n"a"}\n{', "Invalid left delimiter ({[) in line 5 of file {path}"),
    ('{"tunnels": [\n  {},\n]}', "Invalid right delimiter (}]) in line 3 of file {path}"),
    ('{\n: "a"}', "Invalid colon (:) in line 2 of file {path}"),
    ('{\n%config.json\n}', "Include of {path} in line 2 of file {path} comes back to a file being included"),
    ('{\n%\n}', "{dir} isn't a file"),
])
def test_misplaced_delimiters_end_a_run(tmp_path, text, message):
    path = write_config(tmp_path, text)
    result = run(["--foreground", "--mono", "--config", "config.json"], env=clean_env(tmp_path), cwd=tmp_path)
    assert result.returncode == 3
    expected = message.replace("{path}", path).replace("{dir}", str(tmp_path))
    assert result.stderr.decode() == (f"ABORTED: Failed to read configuration file: {path}.\n"
                                      f"         Error: {expected}.\n")
    assert result.stdout.endswith(b"\n\n\n")


def test_error_in_an_included_file_names_that_file(tmp_path):
    inner = write_config(tmp_path, '"user": "a",\n\n"group": "b",\n}', name="inner.json")
    write_config(tmp_path, '{\n%inner.json\n"tunnels": null}')
    result = run(["--foreground", "--config", "config.json"], env=clean_env(tmp_path), cwd=tmp_path)
    assert result.returncode == 3
    assert f"Invalid right delimiter (}}]) in line 4 of file {inner}" in result.stderr.decode()


def test_missing_include_lets_the_search_go_on(tmp_path):
    home = tmp_path / "home"
    bindir = tmp_path / "bin"
    os.makedirs(home)
    os.makedirs(bindir)
    write_config(home, '{\n%missing.json\n}', name="pellaquin.json")
    found = write_config(bindir, '{"user": "beside-the-binary"}', name="pellaquin.json")
    binary = shutil.copy(BIN, bindir / "pellaquin")
    result = run(["--showcfg", "--mono"], env=clean_env(home), argv0=str(binary))
    assert result.returncode == 0, result.stderr.decode()
    assert f"Configuration file: {found}\n" in result.stdout.decode()
    assert '"user": "beside-the-binary"' in result.stdout.decode()
    assert result.stderr == b""
