#!/usr/bin/env bash
# End-to-end figures of the headless agent on loopback:
#  - GET /v1/status with Connection: close under wrk (-t2 -c32), beside nginx serving a
#    static JSON body of the same size (2 workers, keepalive off), three runs each, alternated;
#  - the same with a valid bearer token, with 1, 100 and 10,000 pairings in the file, each set
#    of runs alternated with the others and compared with the figure without a token;
#  - a run relaying 100,000 one-character deltas to an HTTP client;
#  - resident memory after start and after 10,000 requests, and the time from exec to
#    accepting connections.
# Usage: bench/http-throughput.sh [build-dir] [seconds per wrk run]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
secs="${2:-10}"
agent_port=27931  # below the ephemeral range: a client port in TIME_WAIT cannot take it
nginx_port=27932
origin="http://bench.test"
token=$(printf 'b%.0s' {1..64})

work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/.local/bin" "$work/data" "$work/www" "$work/nginx" "$work/fake"
ln -s "$PWD/tests/claude/fake-claude" "$work/home/.local/bin/claude"

# pairings N: a pairings file holding the bench origin and N-1 others, renamed into place as
# every writer of the file does.
pairings() {
  python3 - "$1" "$token" "$origin" >"$work/data/pairings.json.new" <<'EOF'
import hashlib, json, sys
n, token, origin = int(sys.argv[1]), sys.argv[2], sys.argv[3]
entries = {f"http://site{i}.test": {"appName": f"Site {i}", "tokenSha256": "0" * 64,
           "createdAt": "2026-01-01T00:00:00.000Z"} for i in range(n - 1)}
entries[origin] = {"appName": "Bench", "tokenSha256": hashlib.sha256(token.encode()).hexdigest(),
                   "createdAt": "2026-01-01T00:00:00.000Z"}
print(json.dumps(entries, indent=2))
EOF
  chmod 600 "$work/data/pairings.json.new"
  mv -f "$work/data/pairings.json.new" "$work/data/pairings.json"
}
pairings 1

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$1/status"; }
rps() { awk '/Requests\/sec/ {print int($2)}'; }

start_ns=$(date +%s%N)
HOME="$work/home" VANTOREL_HOME="$work/data" VANTOREL_PORT=$agent_port \
  FAKE_CLAUDE_DIR="$work/fake" "$build/vantorel" --headless </dev/null 2>"$work/agent.log" &
agent_pid=$!
until (exec 3<>/dev/tcp/127.0.0.1/$agent_port) 2>/dev/null; do sleep 0.001; done
ready_ns=$(date +%s%N)
echo "exec to accepting: $(( (ready_ns - start_ns) / 1000000 )) ms"
sleep 1
echo "resident after start: $(rss $agent_pid)"

status_url="http://127.0.0.1:$agent_port/v1/status"
body=$(curl -s -H "Origin: $origin" "$status_url")
echo "status body (${#body} bytes): $body"
printf '%s' "$body" >"$work/www/status.json"

cat >"$work/nginx.conf" <<EOF
user root;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $work/www; default_type application/json; }
  }
}
EOF
nginx -c "$work/nginx.conf"
sleep 0.5

bench() {  # bench URL [header…]
  local url=$1
  shift
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  wrk -t2 -c32 -d"${secs}s" -H "Connection: close" "${args[@]}" "$url" | rps
}

# wrk itself takes most of a core here, so single runs swing by 20 %: alternate the servers
# and the agent's cases three times and compare the medians. The machine's load drifts within a
# set too, so each token run is also compared with the run without a token of its own round.
median() { sort -n | sed -n 2p; }
ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }
sizes=(1 100 10000)
nginx_runs=()
agent_runs=()
declare -A token_runs
for _ in 1 2 3; do
  nginx_runs+=("$(bench "http://127.0.0.1:$nginx_port/status.json" "Origin: $origin")")
  agent_runs+=("$(bench "$status_url" "Origin: $origin")")
  for n in "${sizes[@]}"; do
    pairings "$n"
    token_runs[$n]+="$(bench "$status_url" "Origin: $origin" "Authorization: Bearer $token") "
  done
done
pairings 1
nginx_rps=$(printf '%s\n' "${nginx_runs[@]}" | median)
agent_rps=$(printf '%s\n' "${agent_runs[@]}" | median)
echo "nginx static body:            $nginx_rps req/s (median of ${nginx_runs[*]})"
echo "agent, no token:              $agent_rps req/s (median of ${agent_runs[*]}; $(ratio "$agent_rps" "$nginx_rps") x nginx)"
for n in "${sizes[@]}"; do
  read -ra runs <<<"${token_runs[$n]}"
  rps=$(printf '%s\n' "${runs[@]}" | median)
  rounds=()
  for i in 0 1 2; do rounds+=("$(ratio "${runs[$i]}" "${agent_runs[$i]}")"); done
  printf 'agent, token, %-6s pairings: %s req/s (median of %s; %s x no token; by round %s, median %s)\n' \
    "$n" "$rps" "${runs[*]}" "$(ratio "$rps" "$agent_rps")" "${rounds[*]}" \
    "$(printf '%s\n' "${rounds[@]}" | median)"
done

# Relay: the stand-in floods 100,000 one-character deltas as fast as it can.
echo "flood 100000" >"$work/fake/run.scn"
relay_start=$(date +%s%N)
events=$(curl -sN -H "Origin: $origin" -H "Authorization: Bearer $token" \
  -H "Content-Type: application/json" -d '{"prompt":"go"}' \
  "http://127.0.0.1:$agent_port/v1/ask" | grep -c '^event: delta' || true)
relay_end=$(date +%s%N)
relay_ms=$(( (relay_end - relay_start) / 1000000 ))
echo "relay: $events delta events in $relay_ms ms ($(( events * 1000 / (relay_ms > 0 ? relay_ms : 1) )) events/s, child start included)"

before=$(rss $agent_pid)
for _ in $(seq 10); do
  wrk -t1 -c4 -d1s -H "Connection: close" -H "Origin: $origin" "$status_url" >/dev/null
done
echo "resident before/after >10,000 more requests: $before / $(rss $agent_pid)"
