#!/usr/bin/env python3
"""What the access log and the metrics cost the relay: S4 of the shared peer harness
(32 keep-alive TLS clients, 128-byte requests), run in turns with the release binary as it is
and with both switched on, in one go so that both see the same machine.

    scripts/build.sh release
    bench/observability_cost.py [--rounds 3] [--duration 4]     # as root; harness packages:
                                                                 # ../shared/bench/run --install
The harness writes its own configuration for the candidate; for the "on" turns the candidate
is a wrapper that adds "access-log" (a file) and "metrics" (a loopback port) to it, then runs
the same binary. Prints the relay's CPU per request (median of each turn) and the ratio."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
HARNESS = os.path.join(ROOT, "..", "shared", "bench", "run")

WRAPPER = """#!/usr/bin/env python3
import json, os, socket, sys
args = sys.argv[1:]
path = args[args.index("--config") + 1]
with open(path) as f:
    config = json.load(f)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
config["access-log"] = os.path.join(os.path.dirname(path), "access.log")
config["metrics"] = f"127.0.0.1:{port}"
with open(path, "w") as f:
    json.dump(config, f)
os.execv(BINARY, [BINARY] + args)
"""


def s4_cost(candidate, duration, folder):
    out = os.path.join(folder, f"s4-{len(os.listdir(folder))}.json")
    subprocess.run([HARNESS, "--candidate", candidate, "--only", "S4", "--contenders", "haproxy", "--reps", "1",
                    "--duration", str(duration), "--out", out], check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        run = json.load(f)["scenarios"]["S4"]["tests"]["small"]["contenders"]["candidate"]["runs"][0]
    return run["relay_us"], run["req_s"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "pellaquin"))
    ap.add_argument("--rounds", type=int, default=3, help="turns of each (3)")
    ap.add_argument("--duration", type=int, default=4, help="seconds per measurement (4)")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    folder = tempfile.mkdtemp(prefix="observability-cost-")
    wrapper = os.path.join(folder, "pellaquin-observed")
    with open(wrapper, "w") as f:
        f.write(WRAPPER.replace("BINARY", repr(binary)))
    os.chmod(wrapper, 0o755)

    costs = {"off": [], "on": []}
    for _ in range(args.rounds):
        for kind, candidate in (("off", binary), ("on", wrapper)):
            us, rate = s4_cost(candidate, args.duration, folder)
            costs[kind].append(us)
            print(f"{kind:3s} {us:6.1f} us/req  {rate:9.0f} req/s", flush=True)
    off, on = statistics.median(costs["off"]), statistics.median(costs["on"])
    print(f"median relay cost: off {off:.1f} us/req, on {on:.1f} us/req, ratio {on / off:.3f} (target <= 1.03)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
