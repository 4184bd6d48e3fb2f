#!/usr/bin/env python3
"""The candidate against the best peer of the same run, per scenario, from a results file of the
shared harness (bench/results/RUN-*.json):

    bench/ratios.py bench/results/RUN-2026-12-17-final.json

Two costs per row, medians over the repetitions: "core", the harness's relay cost (CPU time of
the relay's core per unit of work), and "own", the same from the relay's own processes alone
(relay_proc_pct). On a machine where other work lands on the relay's core, "core" charges that
work to whoever was measured at the time; "own" does not. References without a relay (direct,
nginx-https, direct-https) are not peers."""
import json
import statistics
import sys

REFERENCES = {"direct", "nginx-https", "direct-https"}
# The harness's cost field of each test, and the rate its "own" cost is taken per.
COSTS = {
    "relay_ms_gb": ("ms/GB", lambda run: run["relay_proc_pct"] * 1e4 / (run["mb_s"] if "mb_s" in run else run["gbps"] * 125)),
    "relay_us": ("µs", lambda run: run["relay_proc_pct"] * 1e4 / (run["req_s"] if "req_s" in run else run["conn_s"])),
}


def medians(runs, field):
    cost = COSTS[field][1]
    return statistics.median(run[field] for run in runs), statistics.median(cost(run) for run in runs)


def main(path):
    with open(path) as f:
        scenarios = json.load(f)["scenarios"]
    for name, scenario in scenarios.items():
        for test_name, test in scenario["tests"].items():
            contenders = {c: v["runs"] for c, v in test["contenders"].items() if v.get("runs")}
            if "candidate" not in contenders:
                continue
            field = next((f for f in COSTS if f in contenders["candidate"][0]), None)
            if field is None:
                continue
            unit = COSTS[field][0]
            ours = medians(contenders["candidate"], field)
            peers = {c: medians(runs, field) for c, runs in contenders.items()
                     if c.split()[0] not in REFERENCES | {"candidate"}}
            if not peers:
                continue
            best = min(peers, key=lambda c: peers[c][0])
            best_own = min(peers, key=lambda c: peers[c][1])
            print(f"{name} {test_name:8s} candidate core {ours[0]:7.1f} {unit}, own {ours[1]:7.1f} {unit} | "
                  f"best peer core {best} {peers[best][0]:.1f} ({ours[0] / peers[best][0]:.2f}), "
                  f"own {best_own} {peers[best_own][1]:.1f} ({ours[1] / peers[best_own][1]:.2f})")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]) if len(sys.argv) == 2 else __doc__)
