#!/usr/bin/python3
"""Idle connections up to the agent's descriptor limit.

  tests/server/descriptor-limit.py [AGENT]

Each idle connection (sending nothing, or half a header block) holds one of the agent's
descriptors until its peer leaves. Two agents are started with a small soft limit:

  raised: soft 128, hard 4096. The agent raises its soft limit to the hard one at start, so
          300 idle connections leave a status request answered at once.
  pinned: soft and hard 128. Idle connections are opened until the agent stops taking them;
          a status request sent then waits in the listen queue. Ten idle peers the agent took
          leave, and those still queued: the request must now be answered, and the agent must
          still be running.

Prints the figures; exits 1 when a check fails. Loopback only; every wait is bounded.
"""

import os
import shutil
import signal
import socket
import sys
import tempfile
import time

from headless_agent import check, failures, descriptors, free_port, start_agent, wait_until_up

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "vantorel")
STATUS = b"GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://app.test\r\n\r\n"
def soft_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return None


def idle(port, i):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    if i % 2:
        s.sendall(b"POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: h")
    return s


def status_took(s, limit):
    """Seconds until the answer on an open connection that sent a status request; None when
    none came within limit."""
    started = time.monotonic()
    s.settimeout(limit)
    try:
        got = s.recv(4096)
    except OSError:
        return None
    return time.monotonic() - started if got.startswith(b"HTTP/1.1 200") else None


def run(name, nofile, work):
    home = os.path.join(work, name)
    os.makedirs(os.path.join(home, ".local", "bin"))
    env = dict(os.environ, HOME=home, VANTOREL_HOME=os.path.join(home, "data"))
    port = free_port()
    env["VANTOREL_PORT"] = str(port)
    pid, master, stop, thread = start_agent(AGENT, env, nofile)
    conns = []
    try:
        # A status request answered: the lazily made descriptors (event loops, the status
        # check) exist before counting; the pause lets its connection close.
        check(wait_until_up(port), f"{name}: the agent is listening")
        time.sleep(0.2)
        base = descriptors(pid)
        limit = soft_limit(pid)
        print(f"{name}: soft limit {limit} in force, {base} descriptors open after start")
        if name == "raised":
            check(limit == nofile[1], f"raised: soft limit {limit}, expected {nofile[1]}")
            for i in range(300):
                conns.append(idle(port, i))
            real = socket.create_connection(("127.0.0.1", port), timeout=5)
            real.sendall(STATUS)
            took = status_took(real, 5)
            real.close()
            print(f"raised: with {len(conns)} idle connections a status request took "
                  f"{took * 1000:.0f} ms" if took is not None else "raised: no answer")
            check(took is not None, "raised: a status request is answered beside 300 idle ones")
            return
        # Open idle connections until the agent takes no more: a batch it has not taken after
        # a second (a loaded machine accepts late, but not that late).
        for i in range(2 * limit):
            conns.append(idle(port, i))
            if i % 8 == 7:
                deadline = time.monotonic() + 1.0
                while descriptors(pid) - base < len(conns) and time.monotonic() < deadline:
                    time.sleep(0.02)
                if descriptors(pid) - base < len(conns):
                    break
        time.sleep(0.3)
        held = descriptors(pid)
        print(f"pinned: the agent holds {held} descriptors ({held - base} idle connections) "
              f"with {len(conns)} opened")
        check(held >= limit - 2, f"pinned: the agent reached its limit ({held} of {limit})")
        real = socket.create_connection(("127.0.0.1", port), timeout=5)
        real.sendall(STATUS)
        waited = status_took(real, 1.0)
        check(waited is None, "pinned: no answer while every descriptor is taken")
        # The agent took the first connections; the rest wait in the listen queue ahead of
        # the real request. Ten of the taken ones leave, and so do all that wait.
        keep = max(0, held - base - 10)
        started = time.monotonic()
        for s in conns[keep:]:
            s.close()
        del conns[keep:]
        took = status_took(real, 5)
        real.close()
        if took is not None:
            print(f"pinned: answered {(time.monotonic() - started) * 1000:.0f} ms after ten "
                  f"idle peers left")
        check(took is not None, "pinned: the listener accepts again once descriptors free up")
        check(os.waitpid(pid, os.WNOHANG) == (0, 0), "pinned: the agent is still running")
    finally:
        for s in conns:
            s.close()
        stop.set()
        try:
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
        except OSError:
            pass
        thread.join(2)
        os.close(master)


def main():
    work = tempfile.mkdtemp(prefix="vantorel-fd-")
    try:
        run("raised", (128, 4096), work)
        run("pinned", (128, 128), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("descriptor limit: all checks passed")


main()
