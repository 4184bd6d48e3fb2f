#!/usr/bin/env python3
"""The per-request cost of balancing: a plain tunnel with four round-robin backends against the
same tunnel with one, and against HAProxy's and nginx-stream's round-robin pools of the same four.

    scripts/build.sh release
    apt-get install -y wrk haproxy nginx-light libnginx-mod-stream     # once, as root
    bench/backend_pool_cost.py [--rounds 5] [--duration 4] [--binary build/release/pellaquin]
                               [--baseline OLDER_BUILD]

Balancing happens per connection, so every request is a new connection: wrk (one thread, 32
connections, `Connection: close`) sends plain HTTP GETs of a 128-byte body through each relay.
The backend is one nginx (one worker, `return 200` from memory) listening on four ports, each
port with its own body so that a probe can tell where a request went; it and wrk share CPU 0.
The four contenders run side by side on CPU 1 and are measured one after the other, the order
rotating each round: pellaquin with the first port as its one backend, pellaquin with the four,
HAProxy (mode tcp, balance roundrobin, one thread, no health checks) and nginx-stream (one
worker, an upstream of the four). The cost is the relay's CPU time (utime + stime of every
process of it, from /proc) during the measurement divided by the requests wrk completed.

Before measuring, each relay answers one probe of 8 requests in a row: the one-backend tunnel
must send all 8 to the first port, the pools must reach all four. Prints each turn (µs per
request, req/s, wrk's socket errors and non-2xx answers), the medians per contender, and the
ratios of the four-backend tunnel's median to the others'. With --baseline, an earlier build runs
one more one-backend tunnel beside them, so that a change's cost per connection is read in the
same run. Stops every process it started."""
import argparse
import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
from abuse import proc_cpu_seconds  # noqa: E402
from keepalive_load import free_port, wait_for_port  # noqa: E402

LOAD_CPU, RELAY_CPU = 0, 1
BACKENDS = 4
PROBES = 8  # requests in a row per probe: round-robin over four sends two to each
STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"


def body(index):
    """128 bytes naming the backend port by its index, so that a probe can count them."""
    return f"backend {index} ".ljust(127, ".") + "\n"


def nginx_head(folder, name):
    """What every nginx here starts with: one worker, its own pid file and logs in the folder."""
    return (f"worker_processes 1;\n"
            f"pid {folder}/{name}.pid;\n"
            f"error_log {folder}/{name}.error.log error;\n"
            f"events {{ worker_connections 4096; }}\n")


def backend_config(folder, ports):
    temp = "".join(f"  {kind}_temp_path {folder}/temp-{kind};\n"
                   for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    servers = "".join(f"  server {{ listen 127.0.0.1:{port} backlog=4096; "
                      f"location / {{ return 200 \"{body(i)[:-1]}\\n\"; }} }}\n"
                      for i, port in enumerate(ports))
    return (nginx_head(folder, "backend") +
            "http {\n  access_log off;\n  default_type text/plain;\n" + temp + servers + "}\n")


def nginx_stream_config(folder, port, backends):
    servers = "".join(f"    server 127.0.0.1:{b};\n" for b in backends)
    return (f"load_module {STREAM_MODULE};\n" + nginx_head(folder, "nginx-stream") +
            "stream {\n  upstream pool {\n" + servers + "  }\n"
            f"  server {{\n    listen 127.0.0.1:{port} backlog=4096;\n    proxy_pass pool;\n"
            "    proxy_connect_timeout 5s;\n  }\n}\n")


def haproxy_config(port, backends):
    servers = "".join(f"    server s{i} 127.0.0.1:{b}\n" for i, b in enumerate(backends))
    return ("global\n    nbthread 1\n    maxconn 4096\n"
            "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 60s\n    timeout server 60s\n"
            f"frontend front\n    bind 127.0.0.1:{port}\n    default_backend pool\n"
            "backend pool\n    balance roundrobin\n" + servers)


def pellaquin_config(port, backends):
    if len(backends) == 1:
        connect = {"address": "127.0.0.1", "port": backends[0], "timeout": 5}
    else:
        connect = {"backends": [{"address": "127.0.0.1", "port": b} for b in backends], "timeout": 5}
    return json.dumps({"tunnels": [{"listen": {"address": "127.0.0.1", "port": port}, "connect": connect}]})


def nginx_argv(folder, name):
    # -e: nginx opens its default error log before reading the configuration; keep it here too.
    return ["nginx", "-p", folder, "-e", f"{folder}/{name}.error.log", "-c", f"{folder}/{name}.conf",
            "-g", "daemon off;"]


def process_tree(pid):
    """The process and its descendants (nginx's worker), by parent ids from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (ValueError, OSError):
            continue
    tree, todo = [], [pid]
    while todo:
        tree.append(todo.pop())
        todo += [child for child, parent in parents.items() if parent == tree[-1]]
    return tree


class Server:
    """A process started by this script with its configuration, pinned to one CPU, its output in a
    log file."""

    def __init__(self, name, port, config, text, argv, cpu):
        self.name, self.port, self.cpu = name, port, cpu
        with open(config, "w") as f:
            f.write(text)
        self.log = os.path.join(os.path.dirname(config), f"{name}.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(["taskset", "-c", str(cpu)] + argv, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)

    def ready(self):
        try:
            wait_for_port(self.port)
        except TimeoutError:
            with open(self.log) as f:
                raise RuntimeError(f"{self.name} did not start: {f.read()[-2000:]}") from None
        # taskset pins the first process; threads and workers may set their own affinity, so every
        # thread of the tree is pinned again once it is up.
        for pid in process_tree(self.proc.pid):
            for tid in os.listdir(f"/proc/{pid}/task"):
                os.sched_setaffinity(int(tid), {self.cpu})

    def cpu_seconds(self):
        return sum(proc_cpu_seconds(pid) for pid in process_tree(self.proc.pid))

    def stop(self):
        """SIGTERM, then SIGKILL. nginx's master ends its worker before it exits itself."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


def contenders(folder, binary, baseline, backends):
    """Per relay: its name, configuration file, the file's text for a port, and its command."""
    def pellaquin(name, pool, program=binary):
        config = f"{folder}/{name}.json"
        return name, config, lambda port: pellaquin_config(port, pool), [program, "--foreground", "--mono",
                                                                          "--config", config]
    older = [pellaquin("baseline-1", backends[:1], baseline)] if baseline else []
    return older + [pellaquin("pellaquin-1", backends[:1]), pellaquin("pellaquin-4", backends),
            ("haproxy", f"{folder}/haproxy.cfg", lambda port: haproxy_config(port, backends),
             ["haproxy", "-db", "-f", f"{folder}/haproxy.cfg"]),
            ("nginx-stream", f"{folder}/nginx-stream.conf", lambda port: nginx_stream_config(folder, port, backends),
             nginx_argv(folder, "nginx-stream"))]


def start_all(folder, binary, baseline, started):
    """The backend, then the relays; each is appended to `started` as it starts, so that a failure
    still stops the ones before it. Returns the relays by name."""
    backends = [free_port() for _ in range(BACKENDS)]
    started.append(Server("backend", backends[0], f"{folder}/backend.conf", backend_config(folder, backends),
                          nginx_argv(folder, "backend"), LOAD_CPU))
    relays = {}
    for name, config, text, argv in contenders(folder, binary, baseline, backends):
        port = free_port()
        relays[name] = Server(name, port, config, text(port), argv, RELAY_CPU)
        started.append(relays[name])
    for server in started:
        server.ready()
    return relays


def probe(server):
    """PROBES requests in a row, each on a new connection; how many each backend answered."""
    counts = [0] * BACKENDS
    for _ in range(PROBES):
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
        connection.request("GET", "/", headers={"Connection": "close"})
        answer = connection.getresponse()
        text = answer.read().decode()
        connection.close()
        index = next((i for i in range(BACKENDS) if text == body(i)), None)
        if answer.status != 200 or index is None:
            raise RuntimeError(f"{server.name}: unexpected answer {answer.status} {text!r}")
        counts[index] += 1
    return counts


def check_spread(relays):
    """The one-backend tunnel must send every probe to the first port, the pools reach all four."""
    for name, server in relays.items():
        counts = probe(server)
        print(f"probe {name:12s} requests per backend port: {counts}", flush=True)
        spread = counts == [PROBES, 0, 0, 0] if name.endswith("-1") else 0 not in counts
        if not spread:
            raise RuntimeError(f"{name} did not spread the probe as expected: {counts}")


def run_wrk(port, duration):
    """wrk on the load CPU, one request per connection. Returns (requests, req/s, problems)."""
    argv = ["taskset", "-c", str(LOAD_CPU), "wrk", "-t1", "-c32", f"-d{duration}s", "--timeout", "5s",
            "-H", "Connection: close", f"http://127.0.0.1:{port}/"]
    out = subprocess.run(argv, check=True, capture_output=True, text=True, timeout=duration + 60).stdout
    requests = int(re.search(r"^\s*(\d+) requests in", out, re.M).group(1))
    rate = float(re.search(r"^Requests/sec:\s*([\d.]+)", out, re.M).group(1))
    problems = [line.strip() for line in out.splitlines() if re.match(r"\s*(Socket errors|Non-2xx)", line)]
    if requests == 0:
        raise RuntimeError(f"wrk completed no request: {out}")
    return requests, rate, problems


def measure(server, duration):
    """The relay's CPU µs per request over one wrk run, the request rate, wrk's complaints."""
    before = server.cpu_seconds()
    requests, rate, problems = run_wrk(server.port, duration)
    return (server.cpu_seconds() - before) / requests * 1e6, rate, problems


def report(costs, rates):
    median = {name: statistics.median(values) for name, values in costs.items()}
    for name, values in costs.items():
        print(f"median {name:12s} {median[name]:6.1f} µs/req  {statistics.median(rates[name]):8.0f} req/s  "
              f"(turns: {', '.join(f'{v:.1f}' for v in values)})")
    four = median["pellaquin-4"]
    print(f"ratio four/one          {four / median['pellaquin-1']:.3f} (target <= 1.03)")
    print(f"ratio four/haproxy      {four / median['haproxy']:.3f} (target < 1)")
    print(f"ratio four/nginx-stream {four / median['nginx-stream']:.3f} (target < 1)")
    if "baseline-1" in median:
        print(f"ratio one/baseline-one  {median['pellaquin-1'] / median['baseline-1']:.3f}")


def run(args, folder, started):
    """Starts everything, checks the spread, measures the turns and prints the figures."""
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    relays = start_all(folder, os.path.abspath(args.binary), baseline, started)
    check_spread(relays)
    names = list(relays)
    costs, rates = {n: [] for n in names}, {n: [] for n in names}
    for turn in range(args.rounds):
        for name in names[turn % len(names):] + names[:turn % len(names)]:
            cost, rate, problems = measure(relays[name], args.duration)
            costs[name].append(cost)
            rates[name].append(rate)
            print(f"round {turn + 1} {name:12s} {cost:6.1f} µs/req  {rate:8.0f} req/s  "
                  f"{'; '.join(problems) or 'no errors'}", flush=True)
    report(costs, rates)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "pellaquin"))
    ap.add_argument("--baseline", help="an earlier build, measured with one backend beside the others")
    ap.add_argument("--rounds", type=int, default=5, help="turns of each contender (5)")
    ap.add_argument("--duration", type=int, default=4, help="seconds per measurement (4)")
    args = ap.parse_args()
    started = []
    with tempfile.TemporaryDirectory(prefix="backend-pool-cost-") as folder:
        try:
            run(args, folder, started)
        finally:
            for server in reversed(started):
                server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
