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

# With ccache, a file compiled alike in two builds (release and portable share
# all but the relay's) is compiled once. Paths are hashed relative to the
# tree, so that the build directories and clones share the cache.
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD
fi

cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$kind"
