#!/usr/bin/env bash
# System calls per unit of work, ours against the peers, under the harness's own load.
#
# Usage: bench/syscall_census.sh WORKDIR [SECONDS]
#   WORKDIR is a directory the harness kept (`../shared/bench/run --candidate B --only S4
#   --reps 1 --contenders nginx-stream,haproxy --keep-tmp`): its configs, certificates and
#   load generator are reused as they are. Each relay found there is started pinned to CPU 1,
#   loaded from CPU 0 as the harness loads it (wrk -c32 keep-alive GET of 128 B for S4,
#   loadgen hs 32 for S3 handshakes), and traced with `strace -c -f` meanwhile. Prints the
#   calls per request / per handshake, in all and by name. strace slows the relay, so only the
#   counts mean something here, never the rates.
set -euo pipefail
dir=$(cd "$1" && pwd)
secs=${2:-5}
shared=$(cd "$(dirname "$0")/../../shared/bench" && pwd)
pellaquin=${PELLAQUIN:-$(cd "$(dirname "$0")/.." && pwd)/build/release/pellaquin}
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return; sleep 0.1; done; }
port_of() { grep -o '1[0-9]\{4\}' <<<"$1" | head -1; }

taskset -c 0 nginx -p "$dir" -c "$dir/backend-http-18400.conf" >/dev/null 2>&1 & pids+=($!)
wait_port 18400

# name → command line; the port is the one in the config's name
declare -A relays
for f in "$dir"/nginx-stream-ec-*.conf; do relays[nginx-stream]="nginx -p $dir -c $f"; done
for f in "$dir"/haproxy-ec-*.cfg; do relays[haproxy]="haproxy -db -f $f"; done
for d in "$dir"/candidate-ec-*; do relays[pellaquin]="$pellaquin --foreground --mono --config $d/config.json"; done

census() { # NAME PORT LOAD... : traces the relay while LOAD runs, prints calls per unit
  local name=$1 port=$2 pid=$3 unit=$4; shift 4
  local trace; trace=$(mktemp)
  strace -c -f -q -o "$trace" -p "$pid" & local st=$!
  sleep 0.5
  local out; out=$(taskset -c 0 "$@")
  kill -INT "$st"; wait "$st" 2>/dev/null || true
  local done_units
  if [[ $unit == req ]]; then
    done_units=$(grep -o '^ *[0-9]* requests in' <<<"$out" | grep -o '[0-9]*')
  else
    done_units=$(grep -o 'ok=[0-9]*' <<<"$out" | cut -d= -f2)
  fi
  awk -v n="$done_units" -v who="$name" -v unit="$unit" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls = $4; name = $NF; total += calls; per[name] = calls }
    END {
      printf "%-13s %-4s %8d done  %6.2f calls/%s:", who, unit, n, total / n, unit
      for (k in per) if (per[k] / n >= 0.05) printf " %s %.2f", k, per[k] / n
      printf "\n"
    }' "$trace"
  rm -f "$trace"
}

for name in "${!relays[@]}"; do
  cmd=${relays[$name]}
  port=$(port_of "${cmd##* }")
  [[ $name == pellaquin ]] && port=$(grep -o '"port": 184[0-9]*' "${cmd##* }" | head -1 | grep -o '[0-9]*$')
  (cd "$(dirname "${cmd##* }")" && exec taskset -c 1 $cmd >/dev/null 2>&1) & pid=$!; pids+=($pid)
  wait_port "$port"
  # the process that owns the sockets (nginx: the worker, a child of the master)
  sleep 0.3
  traced=$(pgrep -P "$pid" | tail -1 || true); traced=${traced:-$pid}
  census "$name" "$port" "$traced" req wrk -t1 -c32 -d"${secs}s" "https://127.0.0.1:$port/small.txt"
  census "$name" "$port" "$traced" hs "$dir/loadgen" hs 127.0.0.1 "$port" 32 "$secs" /small.txt
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
