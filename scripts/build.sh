#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh release|debug|portable|tsan
# release: optimised, build/release; debug: AddressSanitizer and UBSan, build/debug;
# portable: optimised, with the relay path of other Unix systems (no splice, no
# epoll of our own), build/portable;
# tsan: ThreadSanitizer, build/tsan (ctest --test-dir build/tsan -R e2e fails on any report).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug) flags=(-DCMAKE_BUILD_TYPE=Debug -DPELLAQUIN_SANITIZE=ON) ;;
  portable) flags=(-DCMAKE_BUILD_TYPE=Release -DPELLAQUIN_PORTABLE=ON) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLAQUIN_TSAN=ON) ;;
  *) echo "usage: $0 release|debug|portable|tsan" >&2; exit 2 ;;
esac

cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$kind"
