#!/usr/bin/python3
"""A fleet on one machine: two instances behind HAProxy, restarted one after the other under load.

Usage: bench/fleet_restart.py [--binary build/release/pellaquin] [--clients 8] [--drain 10]

HAProxy (TCP mode, `send-proxy-v2`, health checks that send the header too) spreads TLS clients
over two pellaquin instances with `"accept-proxy": true`, one ticket-keys file and
`"drain-timeout"`. Keep-alive clients send 128-byte requests to an echo backend, 500 per
connection (most of a second), then connect again resuming their last session. Each instance in turn gets SIGTERM,
drains (its listener closes, so HAProxy's checks and retries send new connections to the other
one, while its open connections finish) and is started again on its port. Prints the requests
and connections that failed (target: none) and the share of handshakes after the first restart
that resumed a session (target: above 95 %); exits 1 when a target is missed.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from pki import make_pki  # noqa: E402  (the certificates the end-to-end tests use)
from keepalive_load import Clients, echo_backend, free_port, wait_for_port  # noqa: E402

PER_CONNECTION = 500


class Instance:
    def __init__(self, binary, folder, name, port, backend, drain):
        self.binary = binary
        self.port = port
        self.cfg = os.path.join(folder, f"{name}.json")
        self.err = os.path.join(folder, f"{name}.stderr")
        tunnel = {"listen": {"address": "127.0.0.1", "port": port, "accept-proxy": True,
                             "certs": [{"cert": "server.pem", "key": "server.key"}], "ticket-keys": "tickets.keys"},
                  "connect": {"address": "127.0.0.1", "port": backend, "timeout": 5}}
        with open(self.cfg, "w") as f:
            json.dump({"drain-timeout": drain, "tunnels": [tunnel]}, f)
        self.proc = None

    def start(self):
        with open(self.err, "ab") as err:
            self.proc = subprocess.Popen([self.binary, "--foreground", "--mono", "--config", self.cfg],
                                         stdout=subprocess.DEVNULL, stderr=err)
        wait_for_port(self.port)

    def drain(self):
        """SIGTERM, then the time the drain took."""
        started = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=120)
        return time.monotonic() - started


def haproxy_config(front, ports):
    servers = "\n".join(f"  server s{i} 127.0.0.1:{port} send-proxy-v2 check check-send-proxy inter 100ms "
                        f"fall 1 rise 2" for i, port in enumerate(ports))
    return f"""global
  maxconn 2000
defaults
  mode tcp
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  retries 3
  option redispatch
frontend front
  bind 127.0.0.1:{front}
  default_backend fleet
backend fleet
  balance roundrobin
{servers}
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "pellaquin"))
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--drain", type=int, default=10, help="the instances' drain-timeout, seconds")
    args = parser.parse_args()
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"

    folder = tempfile.mkdtemp(prefix="pellaquin-fleet-")
    balancer = None
    instances = []
    try:
        make_pki(folder)
        with open(os.path.join(folder, "tickets.keys"), "w") as f:
            f.write(subprocess.run("openssl rand 80 | openssl base64 -A", shell=True, check=True,
                                   capture_output=True, text=True).stdout.strip() + "\n")
        backend = echo_backend()
        instances = [Instance(args.binary, folder, f"instance{i}", free_port(), backend, args.drain) for i in (0, 1)]
        for instance in instances:
            instance.start()
        front = free_port()
        with open(os.path.join(folder, "haproxy.cfg"), "w") as f:
            f.write(haproxy_config(front, [i.port for i in instances]))
        balancer = subprocess.Popen([haproxy, "-db", "-f", os.path.join(folder, "haproxy.cfg")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(front)
        time.sleep(1)  # both servers up in the balancer's checks

        clients = Clients(front, os.path.join(folder, "ca.pem"), args.clients, PER_CONNECTION, resume=True)
        time.sleep(3)
        clients.counting_resumption = True
        for instance in instances:
            took = instance.drain()
            instance.start()
            print(f"instance on port {instance.port}: drained in {took:.1f} s, started again")
            time.sleep(3)  # the balancer sees it up again before the next one goes
        time.sleep(2)
        clients.finish()

        share = 100.0 * clients.resumed / clients.handshakes if clients.handshakes else 0.0
        clients.report()
        print(f"handshakes from the first restart on: {clients.handshakes}, resumed {clients.resumed} "
              f"({share:.1f} %)")
        return 0 if not clients.failures and share > 95.0 else 1
    finally:
        if balancer:
            balancer.kill()
            balancer.wait()
        for instance in instances:
            if instance.proc and instance.proc.poll() is None:
                instance.proc.kill()
                instance.proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
