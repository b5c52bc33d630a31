#!/usr/bin/python3
"""Claude Code children never outlive the agent.

  tests/server/children-die.py [AGENT]

For each of SIGINT (Ctrl+C in the console), SIGTERM, SIGHUP and SIGKILL: the headless agent,
with the stand-in for Claude Code and a pairing already on file, runs an ask whose stand-in
starts a helper in its own process group and then sleeps for a minute. The agent gets the
signal while the answer streams:

  - it ends by that very signal (the default action, as without a handler);
  - the stand-in is gone within 5 s, and so is the warm spare that the agent started for the
    next ask;
  - so is its helper, except after SIGKILL, which no handler sees: the kernel then kills the
    agent's direct child only (its parent-death signal).

Meanwhile the command lines of the stand-in and the spare, which every local user may read,
must not hold the system text. Exits 1 when a check fails. Loopback only; every wait is bounded.
"""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from headless_agent import check, failures, free_port, wait_until_up

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "vantorel")
STAND_IN = os.path.join(ROOT, "tests", "claude", "fake-claude")
ORIGIN = "http://app.test"
TOKEN = "ab" * 32
SYSTEM = "Secret system text 7f3a"
def gone(pid):
    """Whether the process has ended (or is a zombie left for someone else to reap)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return True
    return stat[stat.rfind(")") + 2] == "Z"


def wait_gone(pids, limit=5.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if all(gone(p) for p in pids):
            return True
        time.sleep(0.02)
    return False


def lines_of(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [l for l in f.read().splitlines() if l.strip()]
    except OSError:
        return []


def one_round(sig, root):
    home = os.path.join(root, "home")
    records = os.path.join(root, "records")
    data = os.path.join(root, "data")
    tmp = os.path.join(root, "tmp")
    for d in (os.path.join(home, ".local", "bin"), records, data, tmp):
        os.makedirs(d)
    os.chmod(data, 0o700)
    os.symlink(STAND_IN, os.path.join(home, ".local", "bin", "claude"))
    with open(os.path.join(records, "run.scn"), "w") as f:
        f.write("delta a\nchild 60\ndelta b\nsleep 60\n")
    with open(os.path.join(data, "pairings.json"), "w") as f:
        json.dump({ORIGIN: {"appName": "Demo", "createdAt": "2026-01-01T00:00:00.000Z",
                            "tokenSha256": hashlib.sha256(TOKEN.encode()).hexdigest()}}, f)

    port = free_port()
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(HOME=home, VANTOREL_HOME=data, VANTOREL_PORT=str(port), TMPDIR=tmp,
               FAKE_CLAUDE_DIR=records, XDG_CONFIG_HOME=os.path.join(root, "config"))
    log = open(os.path.join(root, "agent.log"), "wb")
    agent = subprocess.Popen([AGENT, "--headless"], env=env, stdin=subprocess.DEVNULL,
                             stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    client = None
    try:
        if not wait_until_up(port):
            check(False, f"{sig.name}: the agent did not start")
            return
        body = json.dumps({"prompt": "Hi", "system": SYSTEM}).encode()
        client = socket.create_connection(("127.0.0.1", port), timeout=20)
        client.sendall(
            f"POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {ORIGIN}\r\n"
            f"Authorization: Bearer {TOKEN}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        got = b""
        while b'data: {"text":"b"}' not in got:
            chunk = client.recv(65536)
            if not chunk:
                break
            got += chunk
        if b'data: {"text":"b"}' not in got:
            check(False, f"{sig.name}: the answer did not start streaming: {got!r}")
            return
        runs = [json.loads(l) for l in lines_of(os.path.join(records, "calls.jsonl"))]
        runs = [r for r in runs if r["mode"] == "run"]
        helpers = [int(l) for l in lines_of(os.path.join(records, "descendants.log"))]
        if len(runs) != 1 or len(helpers) != 1:
            check(False, f"{sig.name}: expected one run and one helper: {runs} {helpers}")
            return
        child = runs[0]["pid"]
        def spares_started():
            starts = [json.loads(l) for l in lines_of(os.path.join(records, "started.jsonl"))]
            return [s["pid"] for s in starts if s["argv"][:1] == ["-p"] and s["pid"] != child]
        deadline = time.monotonic() + 10
        while not spares_started() and time.monotonic() < deadline:
            time.sleep(0.02)
        spares = spares_started()
        if len(spares) != 1:
            check(False, f"{sig.name}: expected one warm spare: {spares}")
            return
        for pid in (child, spares[0]):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
            check(SYSTEM.encode() not in cmdline,
                  f"{sig.name}: the system text is on the command line: {cmdline!r}")
        check(runs[0]["system"] == SYSTEM, f"{sig.name}: the system text did not arrive")

        failed_before = len(failures)
        os.kill(agent.pid, sig)
        try:
            status = agent.wait(timeout=10)
        except subprocess.TimeoutExpired:
            check(False, f"{sig.name}: the agent did not end")
            return
        check(status == -sig, f"{sig.name}: the agent ended with {status}, not by the signal")
        check(wait_gone([child]), f"{sig.name}: the Claude Code child outlived the agent")
        check(wait_gone(spares), f"{sig.name}: the warm spare outlived the agent")
        if sig != signal.SIGKILL:
            check(wait_gone(helpers), f"{sig.name}: the child's helper outlived the agent")
        if len(failures) == failed_before:
            print(f"{sig.name}: the agent ended by the signal, its child and the spare "
                  + ("gone" if sig == signal.SIGKILL else "and the child's group gone"))
    finally:
        if client:
            client.close()
        if agent.poll() is None:
            agent.kill()
            agent.wait()
        log.close()
        # Whatever survived a failed round is not left running.
        for pid in stand_ins(records):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def stand_ins(records):
    """The stand-ins (the run's, the spare's) and the helper, while they still run."""
    pids = [int(l) for l in lines_of(os.path.join(records, "descendants.log"))]
    for line in lines_of(os.path.join(records, "started.jsonl")):
        pids.append(json.loads(line)["pid"])
    alive = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"claude" in f.read() and not gone(pid):
                    alive.append(pid)
        except OSError:
            pass
    return alive


def main():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
        root = tempfile.mkdtemp(prefix="vantorel-children-")
        try:
            one_round(sig, root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
