#!/usr/bin/env bash
# Builds the Debian package into build/package, checks it with lintian,
# installs it, checks its units and runs the end-to-end smoke tests against
# the installed program, then removes it again (purged).
#   scripts/package.sh [--keep]    --keep: leave the package installed
# Needs root (it installs the package). The full test suite is scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

keep=false
[ "${1:-}" = --keep ] && keep=true
out=build/package
units=(pellaquin.service pellaquin@.service)

step() { printf '\n== %s\n' "$*"; }

scripts/setup.sh package

step "build"
# dpkg-buildpackage writes beside the source tree, so the tree is copied
# (with uncommitted changes, without build output) into the output folder.
rm -rf "$out"
mkdir -p "$out/src"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$out/src"
(cd "$out/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" nice dpkg-buildpackage -b -us -uc)
deb=$(ls "$out"/pellaquin_*.deb)
dpkg-deb --info "$deb" | sed -n '/Package:/,/Description:/p'
dpkg-deb --contents "$deb" | awk '{print $1, $6}'

step "lintian"
lintian --fail-on error --display-info "$deb"

step "install"
purge() { DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq pellaquin >/dev/null; }
$keep || trap purge EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >/dev/null
id pellaquin
stat -c '%U:%G %a %n' /etc/pellaquin /etc/pellaquin/config.json
# The shipped configuration passes its check as the service's user.
runuser -u pellaquin -- /usr/sbin/pellaquin --check --mono --config /etc/pellaquin/config.json
for page in pellaquin.8 pellaquin.json.5; do
  warnings=$(man --warnings -E UTF-8 -l "/usr/share/man/man${page##*.}/$page.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; exit 1; }
done

step "units"
systemd-analyze verify "${units[@]/#//lib/systemd/system/}"
for unit in "${units[@]}"; do
  systemd-analyze security --offline=true --no-pager "/lib/systemd/system/$unit" | tail -n 1
done

step "smoke tests against /usr/sbin/pellaquin"
PELLAQUIN_BIN=/usr/sbin/pellaquin /usr/bin/python3 -m pytest -q -p no:cacheprovider -m smoke tests/e2e

if $keep; then
  step "kept installed"
else
  step "remove"
  trap - EXIT
  purge
  if dpkg-query -W pellaquin >/dev/null 2>&1 || [ -e /usr/sbin/pellaquin ] || [ -e /etc/pellaquin ]; then
    echo "pellaquin was not removed completely" >&2
    exit 1
  fi
  echo "pellaquin purged"
fi
