#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs them, one per core at a time:
#   scripts/fuzz.sh [seconds per target, default 30] [target ...]
# Without target names every tests/fuzz/*_fuzz.cpp runs. Every target runs
# even after another finds a fault; the run fails if any did, with the
# failing inputs in build/fuzz/artifacts. A long run: scripts/fuzz.sh 600.
# Skips, with a message, when clang or its fuzzer runtime is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-30}
shift || true
export CXX=${CXX:-clang++}

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
if ! "$CXX" -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
  echo "fuzz: skipped: $CXX cannot link libFuzzer programs (install clang and libclang-rt-14-dev)"
  exit 0
fi

cmake -S . -B build/fuzz -G Ninja -DPELLAQUIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz --target "${targets[@]}"

mkdir -p build/fuzz/artifacts
# Runs one target on a fresh corpus from its seeds, in a scratch directory so
# that relative include lines of the inputs find nothing of the source tree.
run_target() {
  local target=$1 work="$probe/$1"
  mkdir -p "$work/corpus"
  cp "tests/fuzz/seeds/${target%_fuzz}"/* "$work/corpus/"
  (cd "$work" && "$root/build/fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$root/build/fuzz/artifacts/$target-" corpus)
}

# One target per core at a time, each into a log of its own, shown in turn.
jobs=$(nproc)
pids=()
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_target "$target" >"$probe/$target.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  echo "== fuzz: $target for ${seconds}s"
  cat "$probe/$target.log"
  ((status == 0)) || failed+=("$target")
done
if ((${#failed[@]})); then
  echo "fuzz: faults found by ${failed[*]} (inputs in build/fuzz/artifacts)" >&2
  exit 1
fi
echo "fuzz: no faults found"
