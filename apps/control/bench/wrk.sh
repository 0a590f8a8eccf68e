#!/usr/bin/env bash
# Load test of the control service on loopback with wrk: /healthz (no token, no lock) and
# /api/config (token, the lock, a file read). Every reply closes its connection, so each request
# is a new connection and a new thread. Run by hand; the figures are for people, never asserted.
# Usage: wrk.sh <build folder> [seconds] [connections] [wrk threads]
set -euo pipefail
build=${1:?usage: wrk.sh <build folder> [seconds] [connections] [threads]}
seconds=${2:-10}
connections=${3:-32}
threads=${4:-2}
program="$build/bin/quoltvpn-control"

work=$(mktemp -d)
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
token=$(head -c 36 /dev/urandom | base64 | tr '+/' '-_')
QUOLT_TOKEN=$token "$program" --data "$work/control" --port "$port" >"$work/out" &
service=$!
trap 'kill -INT "$service" 2>/dev/null; wait "$service" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  grep -q 'QuoltVPN control listening' "$work/out" && break
  sleep 0.1
done

# A configuration of realistic size: a few deployments.
for i in 1 2 3 4; do
  curl -fsS -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"id\": \"pair$i\", \"entry\": \"8.8.8.$i\", \"exit\": \"1.1.1.$i\"}" \
    "http://127.0.0.1:$port/api/deployments"
done

echo "== GET /healthz"
wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "http://127.0.0.1:$port/healthz"
echo
echo "== GET /api/config"
wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$port/api/config"
