#!/usr/bin/env bash
# End-to-end throughput of GET /v1/status with "Connection: close", against nginx answering
# the same body on the same machine: bench/load.sh [build-dir] [seconds]
set -euo pipefail
build="${1:-build}"
seconds="${2:-10}"
work="$(mktemp -d)"
agentPid=""
nginxPid=""
cleanup() {
  [ -n "$agentPid" ] && kill "$agentPid" 2>/dev/null || true
  [ -n "$nginxPid" ] && kill "$nginxPid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

freePort() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
agentPort="$(freePort)"
nginxPort="$(freePort)"
body='{"ok":true,"name":"vantorel","version":"0.1.0","claudeInstalled":false,"loggedIn":false,"paired":false}'

cat >"$work/nginx.conf" <<CONF
worker_processes $(nproc);
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginxPort;
    location / { default_type application/json; return 200 '$body'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginxPid=$!

VANTOREL_HOME="$work/home" VANTOREL_PORT="$agentPort" "$build/vantorel" --headless \
  </dev/null >/dev/null 2>&1 &
agentPid=$!
sleep 2
# Warm the status check's cache so that the run measures the HTTP path.
curl -s -H 'Origin: http://bench.test' "http://127.0.0.1:$agentPort/v1/status" >/dev/null

rate() {
  wrk -t2 -c64 -d"${seconds}s" -H 'Connection: close' -H 'Origin: http://bench.test' "$1" |
    awk '/Requests\/sec/ {print $2}'
}
nginxRate="$(rate "http://127.0.0.1:$nginxPort/v1/status")"
agentRate="$(rate "http://127.0.0.1:$agentPort/v1/status")"
echo "nginx:    $nginxRate req/s"
echo "vantorel: $agentRate req/s"
awk -v a="$agentRate" -v n="$nginxRate" 'BEGIN { printf "ratio:    %.2f\n", a / n }'
