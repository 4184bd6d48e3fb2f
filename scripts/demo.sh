#!/usr/bin/env bash
# Sets up, builds and runs a demo tunnel in the foreground until Ctrl-C: a
# local HTTP backend on 127.0.0.1:18080 and a TLS tunnel to it on
# 127.0.0.1:18443, with a self-signed certificate made on the spot.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh release

demo=$(mktemp -d /tmp/pellaquin-demo.XXXXXX)
backend_pid=""
cleanup() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$demo/demo.key" -out "$demo/demo.pem" 2>/dev/null

echo "Hello through pellaquin" > "$demo/index.html"
python3 -m http.server 18080 --bind 127.0.0.1 --directory "$demo" >/dev/null 2>&1 &
backend_pid=$!

cat > "$demo/pellaquin.json" <<JSON
{
    "access-log": "stderr",
    "tunnels": [
        {
            "listen":  {
                "address": "127.0.0.1", "port": 18443,
                "certs": [ { "cert": "demo.pem", "key": "demo.key" } ]
            },
            "connect": { "address": "127.0.0.1", "port": 18080, "timeout": 5 }
        }
    ]
}
JSON

echo "Try it from another terminal:"
echo "    curl --cacert $demo/demo.pem https://localhost:18443/"
echo "Each connection shows as one access-log line below. Stop the demo with Ctrl-C."
build/release/pellaquin --foreground --config "$demo/pellaquin.json"
