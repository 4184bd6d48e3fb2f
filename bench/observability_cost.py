#!/usr/bin/env python3
"""What the access log and the metrics cost the relay: S4 (32 keep-alive TLS clients, 128-byte
requests) and S2 (4 keep-alive TLS clients, 1 MiB responses) of the shared peer harness, run in
turns with the release binary as it is and with both switched on, in one go so that both see the
same machine.

    scripts/build.sh release
    bench/observability_cost.py [--rounds 3] [--duration 4] [--scenarios S4,S2]
                                 # as root; harness packages: ../shared/bench/run --install
The harness writes its own configuration for the candidate; for the "on" turns the candidate
is a wrapper that adds "access-log" (a file) and "metrics" (a loopback port) to it, then runs
the same binary. Prints the relay's CPU per unit of work (each turn), the medians and their
ratio per scenario."""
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


# Per scenario: the harness's test, its relay-cost figure and unit, its rate figure and unit.
SCENARIOS = {
    "S4": ("small", "relay_us", "us/req", "req_s", "req/s"),
    "S2": ("bulk", "relay_ms_gb", "ms/GB", "mb_s", "MB/s"),
}


def relay_cost(scenario, candidate, duration, folder):
    test, cost, _, rate, _ = SCENARIOS[scenario]
    out = os.path.join(folder, f"{scenario}-{len(os.listdir(folder))}.json")
    subprocess.run([HARNESS, "--candidate", candidate, "--only", scenario, "--contenders", "haproxy", "--reps", "1",
                    "--duration", str(duration), "--out", out], check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        run = json.load(f)["scenarios"][scenario]["tests"][test]["contenders"]["candidate"]["runs"][0]
    return run[cost], run[rate]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "pellaquin"))
    ap.add_argument("--rounds", type=int, default=3, help="turns of each (3)")
    ap.add_argument("--duration", type=int, default=4, help="seconds per measurement (4)")
    ap.add_argument("--scenarios", default="S4,S2", help="comma list of S4, S2 (both)")
    args = ap.parse_args()
    scenarios = args.scenarios.split(",")
    if any(s not in SCENARIOS for s in scenarios):
        ap.error(f"--scenarios: choose from {', '.join(SCENARIOS)}")
    binary = os.path.abspath(args.binary)
    folder = tempfile.mkdtemp(prefix="observability-cost-")
    wrapper = os.path.join(folder, "pellaquin-observed")
    with open(wrapper, "w") as f:
        f.write(WRAPPER.replace("BINARY", repr(binary)))
    os.chmod(wrapper, 0o755)

    for scenario in scenarios:
        _, _, cost_unit, _, rate_unit = SCENARIOS[scenario]
        costs = {"off": [], "on": []}
        for _ in range(args.rounds):
            for kind, candidate in (("off", binary), ("on", wrapper)):
                cost, rate = relay_cost(scenario, candidate, args.duration, folder)
                costs[kind].append(cost)
                print(f"{scenario} {kind:3s} {cost:7.1f} {cost_unit}  {rate:9.0f} {rate_unit}", flush=True)
        off, on = statistics.median(costs["off"]), statistics.median(costs["on"])
        print(f"{scenario} median relay cost: off {off:.1f} {cost_unit}, on {on:.1f} {cost_unit}, "
              f"ratio {on / off:.3f} (target <= 1.03)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
