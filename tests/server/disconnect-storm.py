#!/usr/bin/python3
"""Disconnect storm against the headless agent: many asks, each abandoned at a random moment.

  tests/server/disconnect-storm.py [AGENT] [ASKS]

AGENT defaults to build/vantorel, ASKS to 1000. The agent runs with a temporary HOME holding
the Claude Code stand-in (tests/claude/fake-claude) and a data directory holding one pairing
whose token this script knows. Afterwards the agent must have no child left (zombies
included), no more open descriptors than after a warm-up ask, and both run slots free (two
asks stream side by side). Prints the figures; exits 1 when a check fails. Loopback only;
every wait is bounded.
"""

import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from headless_agent import descriptors, free_port, wait_until_up

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "vantorel")
ASKS = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
ORIGIN = "http://storm.test"
TOKEN = "ab" * 32


def children(pid):
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[1] == str(pid):
            out.append((int(name), fields[0]))
    return out


def eventually(pred, limit=20.0):
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def main():
    tmp = tempfile.mkdtemp(prefix="vantorel-storm-")
    home, data, records = (os.path.join(tmp, d) for d in ("home", "data", "records"))
    os.makedirs(os.path.join(home, ".local", "bin"))
    os.makedirs(data, mode=0o700)
    os.makedirs(records)
    os.symlink(os.path.join(ROOT, "tests", "claude", "fake-claude"),
               os.path.join(home, ".local", "bin", "claude"))
    with open(os.path.join(records, "run.scn"), "w") as f:
        f.write("delta a\nsleep 30\n")
    entry = {"appName": "Storm", "tokenSha256": hashlib.sha256(TOKEN.encode()).hexdigest(),
             "createdAt": "2026-01-01T00:00:00Z"}
    with open(os.path.join(data, "pairings.json"), "w") as f:
        json.dump({ORIGIN: entry}, f)
    os.chmod(os.path.join(data, "pairings.json"), 0o600)

    port = free_port()
    env = dict(os.environ, HOME=home, VANTOREL_HOME=data, FAKE_CLAUDE_DIR=records,
               VANTOREL_PORT=str(port))
    agent = subprocess.Popen([AGENT, "--headless"], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    body = b'{"prompt":"hi"}'
    request = (b"POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + ORIGIN.encode() +
               b"\r\nAuthorization: Bearer " + TOKEN.encode() +
               b"\r\nContent-Type: application/json\r\nContent-Length: " +
               str(len(body)).encode() + b"\r\n\r\n" + body)

    def connect():
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def read_until(s, marker, limit=10.0):
        got, end = b"", time.monotonic() + limit
        while marker not in got and time.monotonic() < end:
            s.settimeout(max(0.01, end - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except (socket.timeout, OSError):
                break
            if not chunk:
                break
            got += chunk
        return marker in got

    failures = []
    try:
        if not wait_until_up(port):
            failures.append("the agent did not start listening")
            return failures
        warm = connect()
        warm.sendall(request)
        if not read_until(warm, b"event: delta", 30):
            failures.append("the warm-up ask did not stream")
        warm.close()
        eventually(lambda: not children(agent.pid), 20)
        baseline = descriptors(agent.pid)

        rng = random.Random(20261216)
        started, streamed = time.monotonic(), 0
        for _ in range(ASKS):
            s = connect()
            how = rng.randrange(4)
            if how == 0:
                s.sendall(request[:rng.randrange(len(request))])
            elif how == 1:
                s.sendall(request)
            elif how == 2:
                s.sendall(request)
                time.sleep(rng.random() * 0.2)
            else:
                s.sendall(request)
                streamed += read_until(s, b"event: delta", 2)
            s.close()
        took = time.monotonic() - started

        left = eventually(lambda: not children(agent.pid), 30)
        fds_back = eventually(lambda: descriptors(agent.pid) <= baseline, 10)
        print(f"{ASKS} asks abandoned in {took:.1f} s, {streamed} mid-stream; "
              f"children left: {len(children(agent.pid))}; descriptors {descriptors(agent.pid)} "
              f"(baseline {baseline})")
        if not left:
            failures.append(f"children left: {children(agent.pid)}")
        if not fds_back:
            failures.append("open descriptors grew")
        a, b = connect(), connect()
        a.sendall(request)
        b.sendall(request)
        if not (read_until(a, b"event: delta", 30) and read_until(b, b"event: delta", 30)):
            failures.append("two asks did not both run afterwards")
        a.close()
        b.close()
        if agent.poll() is not None:
            failures.append(f"the agent ended with {agent.returncode}")
    finally:
        agent.send_signal(signal.SIGTERM)
        try:
            agent.wait(10)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return failures


if __name__ == "__main__":
    problems = main()
    for p in problems:
        print("FAIL:", p)
    sys.exit(1 if problems else 0)
