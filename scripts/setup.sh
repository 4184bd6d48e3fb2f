#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need
# (scripts/setup.sh package: and those the Debian package build needs).
# Idempotent: does nothing (and needs no network) when all are present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libssl-dev openssl libasio-dev nlohmann-json3-dev libgtest-dev prometheus-cpp-dev libsystemd-dev
  libcurl4-openssl-dev
  python3 python3-pytest python3-cryptography curl procps util-linux prometheus
  haproxy nginx-light libnginx-mod-stream pebble
)

# scripts/package.sh builds and checks the Debian package with these too.
if [ "${1:-}" = package ]; then
  packages+=(debhelper dpkg-dev lintian man-db)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
