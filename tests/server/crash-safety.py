#!/usr/bin/python3
"""Crash safety of pairings.json: pair and unpair while the headless agent is SIGKILLed.

  tests/server/crash-safety.py [AGENT] [ROUNDS]

AGENT defaults to build/vantorel, ROUNDS to 200. Each round starts `AGENT --headless` on a
pseudo-terminal (where this script allows every pairing it is asked about), pairs and unpairs
a few origins over loopback for a random moment, then kills the agent with SIGKILL. After
every kill pairings.json must be valid JSON holding well-formed entries, every pairing
confirmed to the client (and not since given up) must be on file with its token's digest,
and every confirmed unpairing must be gone. Temporary files left by killed writes are
counted and reported; after a clean stop none may remain from that process. Exits 1 when a
check fails. Loopback only; every wait is bounded.
"""

import hashlib
import json
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import threading
import time

from headless_agent import exchange, free_port, start_agent

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "vantorel")
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
ORIGINS = [f"http://site{i}.test" for i in range(4)]


def main():
    tmp = tempfile.mkdtemp(prefix="vantorel-crash-")
    home, data = os.path.join(tmp, "home"), os.path.join(tmp, "data")
    os.makedirs(home)
    failures, temps_left, kills_mid_write_window = [], 0, 0
    confirmed = {}  # origin → token on file, or None when confirmed unpaired
    ops = 0
    try:
        for round_no in range(ROUNDS):
            port = free_port()
            env = dict(os.environ, HOME=home, VANTOREL_HOME=data, VANTOREL_PORT=str(port),
                       TERM="dumb")
            pid, master, stop, thread = start_agent(AGENT, env)
            in_flight = set()
            ended = threading.Event()

            def client():
                nonlocal ops
                rng = random.Random(round_no)
                while not ended.is_set():
                    origin = rng.choice(ORIGINS)
                    in_flight.add(origin)
                    try:
                        token = confirmed.get(origin)
                        if token:
                            status, _ = exchange(port, "DELETE", origin, token)
                            if status == 200:
                                confirmed[origin] = None
                        else:
                            status, body = exchange(port, "POST", origin,
                                                    body=b'{"appName":"Crash"}')
                            if status == 200:
                                confirmed[origin] = json.loads(body)["token"]
                        ops += 1
                        in_flight.discard(origin)
                    except (OSError, ValueError):
                        # Not up yet, or killed mid-request: the outcome is unknown.
                        confirmed.pop(origin, None)
                        in_flight.discard(origin)
                        if ended.is_set():
                            return
                        time.sleep(0.02)

            worker = threading.Thread(target=client, daemon=True)
            worker.start()
            time.sleep(0.2 + random.random())
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            ended.set()
            worker.join(10)
            stop.set()
            thread.join(5)
            os.close(master)
            for origin in in_flight:  # killed in the middle: either outcome is consistent
                confirmed.pop(origin, None)

            path = os.path.join(data, "pairings.json")
            if os.path.exists(path):
                try:
                    with open(path) as f:
                        pairings = json.load(f)
                except ValueError as e:
                    failures.append(f"round {round_no}: pairings.json is not JSON: {e}")
                    break
                if not isinstance(pairings, dict):
                    failures.append(f"round {round_no}: pairings.json is not an object")
                    break
                for origin, entry in pairings.items():
                    if not (isinstance(entry, dict) and
                            re.fullmatch(r"[0-9a-f]{64}", str(entry.get("tokenSha256")))):
                        failures.append(f"round {round_no}: malformed entry for {origin}")
                for origin, token in confirmed.items():
                    digest = hashlib.sha256(token.encode()).hexdigest() if token else None
                    on_file = pairings.get(origin, {}).get("tokenSha256")
                    if on_file != digest:
                        failures.append(f"round {round_no}: {origin} on file as {on_file}, "
                                        f"confirmed {digest}")
            temps = [n for n in os.listdir(data) if n.endswith(".tmp")]
            if temps:
                kills_mid_write_window += 1
            temps_left = len(temps)
            if failures:
                break

        # A clean stop after a clean write leaves no temporary file of its own.
        port = free_port()
        env = dict(os.environ, HOME=home, VANTOREL_HOME=data, VANTOREL_PORT=str(port))
        pid, master, stop, thread = start_agent(AGENT, env)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                status, _ = exchange(port, "POST", "http://clean.test", body=b'{"appName":"C"}')
                break
            except OSError:
                time.sleep(0.05)
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
        stop.set()
        thread.join(5)
        os.close(master)
        own = [n for n in os.listdir(data) if n.endswith(f".{pid}.tmp")]
        if own:
            failures.append(f"temporary files of a clean run left: {own}")
        print(f"{ROUNDS} rounds, {ops} confirmed pair/unpair operations; pairings.json valid "
              f"after every kill: {not failures}; rounds that left a temporary file: "
              f"{kills_mid_write_window}; temporary files at the end: {temps_left}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return failures


if __name__ == "__main__":
    problems = main()
    for p in problems:
        print("FAIL:", p)
    sys.exit(1 if problems else 0)
