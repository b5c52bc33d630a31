#!/usr/bin/env bash
# Resident memory of the headless agent across 200 asks that each carry a 5 MB image, answered
# by the stand-in for Claude Code: sampled after start and after asks 1, 10, 50, 100, 150 and
# 200 (two asks at a time, as many as run at once). Flat means no copy of a body outlives its
# request. Then 32 MB bodies of the shapes that cost the most as a parsed tree, each sent to
# POST /v1/chat/completions by the paired page: its peak and what stays after the answer.
# Last, connections that are not paired and hold requests they never finish: each sends a header
# block declaring a body of 262,143 bytes (just under what is read without a token) and all of
# that body but its last byte, then waits; sampled with 1,000 and 3,000 of them open, with the
# time a status request takes meanwhile, and after they have gone.
# Usage: bench/ask-memory.sh [build-dir] [asks]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
asks="${2:-200}"
agent_port=27933
origin="http://bench.test"
token=$(printf 'm%.0s' {1..64})

work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/.local/bin" "$work/data"
ln -s "$PWD/tests/claude/fake-claude" "$work/home/.local/bin/claude"
python3 - "$token" "$origin" >"$work/data/pairings.json" <<'EOF'
import hashlib, json, sys
token, origin = sys.argv[1], sys.argv[2]
print(json.dumps({origin: {"appName": "Bench", "createdAt": "2026-01-01T00:00:00.000Z",
                           "tokenSha256": hashlib.sha256(token.encode()).hexdigest()}}))
EOF
chmod 600 "$work/data/pairings.json"

# No FAKE_CLAUDE_DIR: the stand-in keeps no record of the 5 MB it reads, and answers with the
# text it was given.
HOME="$work/home" VANTOREL_HOME="$work/data" VANTOREL_PORT=$agent_port \
  "$build/vantorel" --headless </dev/null 2>"$work/agent.log" &
agent_pid=$!
until (exec 3<>/dev/tcp/127.0.0.1/$agent_port) 2>/dev/null; do sleep 0.01; done

python3 - "$agent_pid" "$agent_port" "$origin" "$token" "$asks" <<'EOF'
import base64, json, os, resource, socket, sys, threading, time
pid, port, origin, token, asks = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def rss():
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024

image = base64.b64encode(os.urandom(5 * 1024 * 1024 * 3 // 4)).decode()
body = json.dumps({"prompt": "What is in this picture?",
                   "images": [{"mediaType": "image/png", "data": image}]}).encode()
head = (f"POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {origin}\r\n"
        f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n\r\n").encode()

def ask():
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(head + body)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    if b"event: done" not in answer:
        sys.exit("ask failed: " + answer[:300].decode(errors="replace"))

print(f"body of each ask: {len(body) / 1e6:.2f} MB")
print(f"resident after start: {rss()[0]:.1f} MB")
marks = {1, 10, 50, 100, 150, asks}
done, lock, started = 0, threading.Lock(), time.monotonic()

def worker():
    global done
    while True:
        with lock:
            if done + pending[0] >= asks:
                return
            pending[0] += 1
        ask()
        with lock:
            pending[0] -= 1
            done += 1
            if done in marks:
                now, peak = rss()
                print(f"after {done:3d} asks: resident {now:.1f} MB (peak so far {peak:.1f} MB), "
                      f"{time.monotonic() - started:.0f} s", flush=True)

pending = [0]
threads = [threading.Thread(target=worker) for _ in range(2)]
for t in threads: t.start()
for t in threads: t.join()

# ----- 32 MB bodies of each costly shape -----

MB32 = 32 * 1024 * 1024

def flat(item):
    count = (MB32 - 20) // (len(item) + 1)
    return b'{"messages":[' + b",".join([item] * count) + b"]}"

shapes = [
    ("nested '[' (never closed)", b'{"messages":' + b"[" * (MB32 - 12)),
    ("[[],[],...]", flat(b"[]")),
    ("[1,1,...]", flat(b"1")),
    ("[{},{},...]", flat(b"{}")),
    ('one 32 MB string', b'{"metadata":"' + b"x" * (MB32 - 80) +
     b'","messages":[{"role":"user","content":"hi"}]}'),
]

def post(body):
    head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {origin}\r\n"
            f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(head + body)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode(), answer.split(b"\r\n\r\n", 1)[-1][:90].decode()

def settle():
    # Until the resident size stops falling: the answer is out before the request task ends.
    last = rss()[0]
    for _ in range(20):
        time.sleep(0.1)
        now = rss()[0]
        if abs(now - last) < 0.05:
            break
        last = now
    return now

def reset_peak():
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # VmHWM starts again from the resident size now

print(f"\n32 MB bodies to /v1/chat/completions (idle {settle():.1f} MB before each):")
for name, body in shapes:
    idle = settle()
    reset_peak()
    status, start = post(body)
    after = settle()
    print(f"  {name:26s} {status[9:12]} peak {rss()[1]:6.1f} MB, after {after:5.1f} MB "
          f"(idle {idle:.1f}): {start}", flush=True)

name, body = shapes[0]
idle = settle()
reset_peak()
statuses = []
senders = [threading.Thread(target=lambda: statuses.append(post(body)[0][9:12])) for _ in range(3)]
for t in senders: t.start()
for t in senders: t.join()
print(f"  {name}, three at once ({' '.join(sorted(statuses))}): peak {rss()[1]:.1f} MB, "
      f"after {settle():.1f} MB (idle {idle:.1f})")

# ----- Unpaired connections that never finish their request -----

def status():
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://probe.test\r\n\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer.split(b" ", 2)[1].decode(), (time.monotonic() - began) * 1000

length = 262143
head = (f"POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://flood.test\r\n"
        f"Content-Type: application/json\r\nContent-Length: {length}\r\n\r\n").encode()
body = b"x" * (length - 1)

print(f"\nUnpaired connections (idle {settle():.1f} MB):")
for count in (1000, 3000):
    reset_peak()
    began = time.monotonic()
    held, answered = [], 0
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        try:
            s.send(head + body)
        except BlockingIOError:
            pass
        held.append(s)
    time.sleep(1)  # what was sent is in the agent, and its answers are out
    for s in held:
        try:
            if s.recv(1, socket.MSG_PEEK):
                answered += 1
        except (BlockingIOError, ConnectionError):
            pass
    now, peak = rss()
    code, ms = status()
    print(f"  {count} connections holding {length - 1} bytes each, {time.monotonic() - began:.1f} s: "
          f"resident {now:.1f} MB (peak {peak:.1f} MB); {answered} answered at once; "
          f"a status request: {code} in {ms:.1f} ms", flush=True)
    for s in held:
        s.close()
    time.sleep(1)
    print(f"    after they closed: resident {rss()[0]:.1f} MB")
EOF
