#!/usr/bin/env bash
# Runs a command with an empty ThreadSanitizer report directory and fails
# when the command fails or any report was written there:
#   check_reports.sh DIRECTORY COMMAND [ARGUMENT ...]
set -uo pipefail
reports=$1
shift

mkdir -p "$reports"
rm -f "$reports"/*
# The program may run as another user once launched as a daemon.
chmod 1777 "$reports"

"$@"
status=$?
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/* >&2
  echo "ThreadSanitizer: $(ls "$reports" | wc -l) report file(s) in $reports" >&2
  exit 1
fi
exit "$status"
