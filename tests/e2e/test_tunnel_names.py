"""A tunnel's "name": it replaces the addresses in status messages, the access log and the metrics,
only for the tunnel that has one; bad and repeated names are configuration errors."""
import socket

import pytest

from support import clean_env, free_port, get, parse, read_log, run, start, tunnel_config, value, write_config


def test_a_name_replaces_the_addresses_in_messages_log_and_metrics(daemon, tmp_path):
    metrics_port, named_port, plain_port, closed_port = free_port(), free_port(), free_port(), free_port()
    log = tmp_path / "access.log"
    named = {"name": "api-1.eu_west", **tunnel_config(named_port, closed_port)}
    plain = tunnel_config(plain_port, closed_port)
    cfg = {"access-log": str(log), "metrics": f"127.0.0.1:{metrics_port}", "tunnels": [named, plain]}
    d = start(daemon, tmp_path, cfg)
    for port in (named_port, plain_port):
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.settimeout(5)
            assert client.recv(1) == b""  # the backend refuses: closed without a byte
    address_name = f"<127.0.0.1:{plain_port} -> 127.0.0.1:{closed_port}>"
    # Each tunnel's readiness probe from start() is logged too.
    lines = read_log(str(log), "text", 4)
    assert {line["tunnel"] for line in lines} == {"api-1.eu_west", address_name}
    samples = parse(get(metrics_port, "/metrics")[2])
    assert value(samples, "pellaquin_listening", tunnel="api-1.eu_west") == 1
    assert value(samples, "pellaquin_listening", tunnel=address_name) == 1
    status, _, err = d.stop()
    assert status == 0
    assert "WARNING: Failed to dial to backend server: api-1.eu_west.\n" in err.decode()
    assert f"WARNING: Failed to dial to backend server: {address_name}.\n" in err.decode()


@pytest.mark.parametrize("given, shown", [
    ("a b", '"a b"'), ("", '""'), ("caf\u00e9", '"caf\u00e9"'), ("x/y", '"x/y"'), (7, "7"), (["api"], '["api"]'),
])
@pytest.mark.parametrize("mode", ["--foreground", "--check"])
def test_bad_names_are_configuration_errors(tmp_path, given, shown, mode):
    port = free_port()
    cfg = {"tunnels": [{"name": given, **tunnel_config(port, 9)}]}
    r = run([mode, "--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path))
    assert r.returncode == 2
    assert r.stderr.decode() == (f"ABORTED: Tunnel <127.0.0.1:{port} -> 127.0.0.1:9> settings is invalid.\n"
                                 f'         Error: name: {shown} is not a name of letters, digits, ".", "_" and "-".\n')


def test_a_name_is_given_to_one_tunnel_only(tmp_path):
    first, second = free_port(), free_port()
    cfg = {"tunnels": [{"name": "api", **tunnel_config(first, 9)}, {"name": "api", **tunnel_config(second, 9)}]}
    # Without --foreground: refused before anything starts in the background.
    r = run(["--mono", "--config", write_config(tmp_path, cfg)], env=clean_env(tmp_path))
    assert r.returncode == 2
    assert r.stderr.decode() == (f"ABORTED: Tunnel <127.0.0.1:{second} -> 127.0.0.1:9> settings is invalid.\n"
                                 f'         Error: name: "api" is the name of tunnel <127.0.0.1:{first} -> 127.0.0.1:9> too.\n')
