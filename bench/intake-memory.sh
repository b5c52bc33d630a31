#!/usr/bin/env bash
# Resident memory of the headless agent while connections that are not paired hold requests
# they never finish: each sends a header block declaring a body of 262,143 bytes (just under
# the limit read without a token) and all of that body but its last byte, then waits. Sampled
# with 1,000 and with 3,000 such connections open, with the time a status request takes
# meanwhile, and after they have gone.
# Usage: bench/intake-memory.sh [build-dir] [connections...]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shift || true
counts="${*:-1000 3000}"
agent_port=27934

work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/.local/bin" "$work/data"
ln -s "$PWD/tests/claude/fake-claude" "$work/home/.local/bin/claude"
HOME="$work/home" VANTOREL_HOME="$work/data" VANTOREL_PORT=$agent_port \
  "$build/vantorel" --headless </dev/null 2>"$work/agent.log" &
agent_pid=$!
until (exec 3<>/dev/tcp/127.0.0.1/$agent_port) 2>/dev/null; do sleep 0.01; done

python3 - "$agent_pid" "$agent_port" $counts <<'PY'
import resource, socket, sys, time
pid, port, counts = sys.argv[1], int(sys.argv[2]), [int(c) for c in sys.argv[3:]]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def rss():
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024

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

print(f"resident after start: {rss()[0]:.1f} MB")
for count in counts:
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
    print(f"{count} connections holding {length - 1} bytes each, {time.monotonic() - began:.1f} s: "
          f"resident {now:.1f} MB (peak {peak:.1f} MB); {answered} answered at once; "
          f"a status request: {code} in {ms:.1f} ms", flush=True)
    for s in held:
        s.close()
    time.sleep(1)
    print(f"  after they closed: resident {rss()[0]:.1f} MB")
PY
