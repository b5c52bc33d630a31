#!/usr/bin/env bash
# From the request to the first piece of the answer, side by side in one run: the real Claude
# Code (pinned in tests/support/claude-code) started cold as `claude -p` with the agent's own
# arguments, the headless agent with a warm spare (the default), and the agent with
# `warmSpares=0`. All three send the same prompt and system text to the stand-in for the
# Messages API (tests/support/fake-messages-api), which answers at once. Each round runs the three
# in a rotating order, each after a pause; the medians of the rounds are compared.
# Usage: bench/warm-spare.sh [build-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
rounds="${2:-9}"
scripts/claude-code-deps.sh

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The stand-in prints its port, then serves until its standard input closes.
mkfifo "$work/api.in"
tests/support/fake-messages-api <"$work/api.in" >"$work/api.port" &
pids+=($!)
exec 3>"$work/api.in"
until [ -s "$work/api.port" ]; do sleep 0.05; done
api_port=$(head -1 "$work/api.port")

claude="$PWD/tests/support/claude-code/node_modules/.bin/claude"
origin="http://bench.test"
token=$(printf 'w%.0s' {1..64})
export ANTHROPIC_API_KEY=stand-in-key ANTHROPIC_BASE_URL="http://127.0.0.1:$api_port"
export CLAUDE_CODE_MAX_RETRIES=0 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
unset ANTHROPIC_AUTH_TOKEN CLAUDE_CODE_OAUTH_TOKEN ANTHROPIC_MODEL

# One agent per setting, each with its own home, data directory and settings.ini.
start_agent() {  # name port spares
  local root="$work/$1"
  mkdir -p "$root/home/.local/bin" "$root/data" "$root/config/vantorel"
  ln -s "$claude" "$root/home/.local/bin/claude"
  printf '[General]\nwarmSpares=%s\n' "$3" >"$root/config/vantorel/settings.ini"
  python3 - "$token" "$origin" >"$root/data/pairings.json" <<'EOF'
import hashlib, json, sys
token, origin = sys.argv[1], sys.argv[2]
print(json.dumps({origin: {"appName": "Bench", "createdAt": "2026-01-01T00:00:00.000Z",
                           "tokenSha256": hashlib.sha256(token.encode()).hexdigest()}}))
EOF
  chmod 700 "$root/data"
  chmod 600 "$root/data/pairings.json"
  HOME="$root/home" VANTOREL_HOME="$root/data" VANTOREL_PORT=$2 XDG_CONFIG_HOME="$root/config" \
    "$build/vantorel" --headless </dev/null 2>"$root/agent.log" &
  pids+=($!)
  until (exec 4<>/dev/tcp/127.0.0.1/$2) 2>/dev/null; do sleep 0.01; done
}
start_agent warm 27941 1
start_agent cold 27942 0
mkdir -p "$work/direct/sandbox"

python3 - "$claude" "$work/direct" "$origin" "$token" "$rounds" <<'EOF'
import json, os, socket, statistics, subprocess, sys, time
claude, direct, origin, token, rounds = sys.argv[1:6]
rounds = int(rounds)
prompt = "Say hello."
# The system text the agent gives a page that names none, so that all three ask the same.
system = 'You are a helpful assistant inside the app "Bench". Answer the user\'s request directly.'
with open(os.path.join(direct, "system-prompt.txt"), "w") as f:
    f.write(system)
args = ["-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
        "--tools", "", "--strict-mcp-config", "--safe-mode", "--disable-slash-commands",
        "--no-session-persistence", "--permission-prompts", "none",
        "--system-prompt-file", os.path.join(direct, "system-prompt.txt")]

def cold_cli():
    start = time.monotonic()
    p = subprocess.Popen([claude] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, cwd=os.path.join(direct, "sandbox"))
    p.stdin.write(prompt.encode())
    p.stdin.close()
    first = None
    for line in p.stdout:
        if first is None and b'"text_delta"' in line:
            first = time.monotonic() - start
    p.wait()
    return first

def agent(port):
    body = json.dumps({"prompt": prompt}).encode()
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall((f"POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {origin}\r\n"
                   f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
        got, first = b"", None
        while chunk := s.recv(65536):
            got += chunk
            if first is None and b"event: delta" in got:
                first = time.monotonic() - start
    return first if b"event: done" in got else None

ways = {"claude -p, cold": cold_cli, "Vantorel, warm spare": lambda: agent(27941),
        "Vantorel, warmSpares=0": lambda: agent(27942)}
names = list(ways)
for name in names:  # each agent's first prompt starts cold and lets its spare start
    ways[name]()
times = {name: [] for name in names}
for r in range(rounds):
    for name in names[r % 3:] + names[:r % 3]:
        # As between a user's prompts: the spare that the last prompt started is ready, and
        # its start slows no other measurement.
        time.sleep(3)
        t = ways[name]()
        if t is None:
            sys.exit(f"{name}: no answer")
        times[name].append(t)
base = statistics.median(times[names[0]])
print(f"request to first text delta, {rounds} rounds, load average {os.getloadavg()[0]:.1f}:")
for name in names:
    t = times[name]
    m = statistics.median(t)
    print(f"  {name:24} median {m * 1000:5.0f} ms  ({min(t) * 1000:.0f}-{max(t) * 1000:.0f})"
          f"  {m / base:.2f} x claude -p")
EOF
