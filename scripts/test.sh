#!/usr/bin/env bash
# Sets up, builds each configuration and runs every test on each.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# A compiler cache of this run's own, so that the run takes as long on a
# machine that built before as on a new one.
export CCACHE_DIR=$PWD/build/ccache
for kind in release debug portable; do
  scripts/build.sh "$kind"
  echo "== tests: $kind"
  # Sanitizer reports fail the run; leaks are checked too.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    timeout 1500 ctest --test-dir "build/$kind" --output-on-failure --timeout 1200 -j2
done
# The parsers of untrusted text get a short fuzzing run when clang's fuzzer runtime is present.
scripts/fuzz.sh 20
echo "All tests passed."
