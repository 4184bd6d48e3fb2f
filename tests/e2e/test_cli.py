"""Screens and command-line errors: exact bytes on each stream and exact statuses."""
import os
import shutil

import pytest

from support import BIN, run

BANNER = "\nPellaQuin (version 1.1, build 6137)\n"
BANNER_COLOUR = ("\n\033[38;5;13;1mPellaQuin \033[0m(version \033[38;5;27m1.1\033[0m, "
                 "build \033[38;5;33m6137\033[0m)\n")

OPTION_LIST = """Usage of {prog}:
  -check
    \tCheck the configuration without starting the tunnels.
  -config string
    \tSpecify a configuration file.
  -daemon
    \tCreate fork process with configured user and group (internal used).
  -foreground
    \tRunning in the foreground, don't create fork process.
  -help
    \tDisplay the usage.
  -mono
    \tDisable to colorize the output.
  -passphrase
    \tWhether to display pass phrase when displaying configuration.
  -show-pid
    \tShow process ID.
  -showcfg
    \tShow current configuration.
  -version
    \tDisplay version information.
"""


def opt(name, value=None):
    text = "\033[31m" + name + "\033[0m"
    if value:
        text += "\033[38;5;28m=\033[0m<\033[35m" + value + "\033[0m>"
    return text


def usage_screen(exec_dir):
    name = "\033[0;34;1mpellaquin\033[0m"
    config = opt("--config", "CONFIG_FILE")
    if exec_dir is None:
        exec_line = "      - \033[38;5;27mpellaquin.json\033[0m in the directory where the command is located\n"
    else:
        exec_line = (f"      - \033[38;5;27m{exec_dir}/pellaquin.json\033[0m\n"
                     "        (directory where the command is located)\n")
    paragraph = ("     Specify a configuration file. By default, it uses the following files in order:\n"
                 + exec_line + "      - \033[38;5;27m~/pellaquin.json\033[0m\n"
                 "      - \033[38;5;27m/etc/pellaquin/config.json\033[0m\n\n")
    mono = "   " + opt("--mono") + "\n     Disable to colorize the output.\n\n"
    return ("\033[1mUsage:\033[0m\n\n"
            f"\033[1m1. {name} {config} [{opt('--mono')}] [{opt('--foreground')}] [{opt('--show-pid')}] "
            f"[{opt('--daemon')}]\n\n"
            "   Run as daemon service.\n\n"
            f"   {config}\n" + paragraph +
            f"   {opt('--foreground')}\n     Running in the foreground, don't create fork process.\n\n"
            f"   {opt('--show-pid')}\n     Display process ID.\n\n" + mono +
            f"   {opt('--daemon')}\n     Create fork process with configured user and group (internal used).\n\n"
            f"\033[1m2. {name} {opt('--showcfg')} [{config}] [{opt('--passphrase')}] [{opt('--mono')}]\n\n"
            "   Display current configuration.\n\n"
            f"   {opt('--showcfg')}\n     Show current configuration.\n\n"
            f"   {config}\n" + paragraph +
            f"   {opt('--passphrase')}\n     Whether to display pass phrase when displaying configuration.\n\n"
            + mono +
            f"\033[1m3. {name} {opt('--help')}\n\n"
            "   Display usage.\n\n"
            f"   {opt('--help')}\n     Display the usage.\n\n"
            f"\033[1m4. {name} {opt('--version')} [{opt('--mono')}]\n\n"
            "   Display version information.\n\n"
            f"   {opt('--version')}\n      Display version information.\n\n" + mono +
            f"\033[1m5. {name} {opt('--check')} [{config}] [{opt('--mono')}]\n\n"
            "   Check the configuration without starting the tunnels.\n\n"
            f"   {opt('--check')}\n"
            "     Read the configuration file, load its certificates and keys and build every TLS setting as a start\n"
            "     would, reporting each problem the same way, without listening.\n\n"
            f"   {config}\n" + paragraph + mono)


@pytest.mark.smoke
@pytest.mark.parametrize("args,out", [
    (["--version", "--mono"], BANNER + "\n\n"),
    (["-version", "--version", "-mono=true"], BANNER + "\n\n"),
    (["--version"], BANNER_COLOUR + "\n\n"),
    (["--version", "--mono=false"], BANNER_COLOUR + "\n\n"),
])
def test_version(binary, args, out):
    r = run(args)
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, out, b"")


@pytest.mark.smoke
def test_help_is_coloured_even_with_mono(binary):
    r = run(["--help", "--mono"])
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.decode() == BANNER + "\n" + usage_screen(os.path.dirname(BIN)) + "\n"


def test_help_shows_exec_dir_unchanged(binary, tmp_path):
    odd = tmp_path / "100%s%d dir"
    odd.mkdir()
    shutil.copy(BIN, odd / "pellaquin")
    r = run(["--help"], argv0=str(odd / "pellaquin"))
    assert r.stdout.decode() == BANNER_COLOUR + "\n" + usage_screen(str(odd)) + "\n"


def test_help_when_exec_dir_cannot_be_found(binary, tmp_path):
    # Invoked by a bare name that PATH does not hold.
    r = run(["--help", "--mono"], argv0="no-such-pellaquin-command",
            env={"PATH": str(tmp_path), "HOME": str(tmp_path)})
    assert r.returncode == 0
    assert r.stdout.decode() == BANNER + "\n" + usage_screen(None) + "\n"


@pytest.mark.parametrize("args,line", [
    (["-x"], "flag provided but not defined: -x"),
    (["--version", "--nope=1"], "flag provided but not defined: -nope"),
    (["---mono"], "bad flag syntax: ---mono"),
    (["-=x"], "bad flag syntax: -=x"),
    (["--config"], "flag needs an argument: -config"),
    (["--mono=yes"], 'invalid boolean value "yes" for -mono: parse error'),
    (["--version=\x01"], 'invalid boolean value "\\x01" for -version: parse error'),
])
def test_option_errors(binary, args, line):
    r = run(args, argv0="./pq")
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.decode() == line + "\n" + OPTION_LIST.format(prog="./pq")


@pytest.mark.parametrize("args", [["-h"], ["--h"], ["-h=x", "--version"]])
def test_h_prints_the_option_list_alone(binary, args):
    r = run(args, argv0="pq")
    assert (r.returncode, r.stdout, r.stderr.decode()) == (0, b"", OPTION_LIST.format(prog="pq"))


@pytest.mark.parametrize("args,mono", [
    (["--foreground", "--daemon"], False),
    (["--showcfg", "--help", "--mono"], True),
    (["--version", "--foreground=1", "--mono"], True),
])
def test_modes_are_mutually_exclusive(binary, args, mono):
    r = run(args)
    message = "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive."
    if mono:
        expected = "ABORTED: " + message + "\n"
    else:
        expected = "\033[38;5;124;1mABORTED: \033[0;38;5;9m" + message + "\033[0m\n"
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (1, "\n", expected)


@pytest.mark.skipif(os.path.exists("/etc/pellaquin/config.json"), reason="a system configuration exists")
def test_parsing_stops_at_a_plain_word(binary, tmp_path):
    # "--version" and "--mono" after a word are ignored: the default mode runs and looks for a configuration.
    r = run(["word", "--version", "--mono"], env={"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)})
    assert r.returncode == 2
    assert r.stdout.decode() == BANNER_COLOUR + "\n\n"
    assert r.stderr.decode() == "\033[38;5;124;1mABORTED: \033[0;38;5;9mCannot find configuration file.\033[0m\n"
