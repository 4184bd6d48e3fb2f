#!/usr/bin/env bash
# Builds the release binary and runs the peer-comparison harness (../shared/bench/run) with it
# as the candidate, next to haproxy, nginx, stunnel, hitch and socat. Results (JSON and text)
# go to bench/results/. Extra arguments go to the harness, e.g. --only S1,S3 --reps 1.
# Run as root; the harness packages: ../shared/bench/run --install.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release >/dev/null
mkdir -p bench/results
BENCH_RESULTS="$PWD/bench/results" exec ../shared/bench/run --candidate "$PWD/build/release/pellaquin" "$@"
