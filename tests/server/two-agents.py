#!/usr/bin/python3
"""Two agents and the command line rewriting one pairings.json at the same time.

  tests/server/two-agents.py [AGENT] [SECONDS]

AGENT defaults to build/vantorel, SECONDS to 4. Two `AGENT --headless` processes run on two
ports with one data directory, each on a pseudo-terminal where every pairing is allowed. Two
clients per agent pair and unpair origins of their own over loopback; some confirmed pairings
are handed to `AGENT disconnect ORIGIN`, run as separate processes meanwhile, and a reader
parses the file throughout. Meanwhile one site asks both agents, one answer after another on
each, with the stand-in for Claude Code, and each ended run is counted in its entry. Every
pairing confirmed to a client must be found again by its unpairing or disconnection, the file
must parse at every read, and at the end it must hold exactly the pairings confirmed and not
since removed, each with its token's digest, and the asking site's entry must count every run
that either agent started; every file in the directory stays 0600. Prints the figures; exits 1
when a check fails. Loopback only; every wait is bounded.
"""

import hashlib
import json
import os
import queue
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

from headless_agent import exchange, free_port, start_agent, wait_until_up

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "vantorel")
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 4.0
FAKE_CLAUDE = os.path.join(ROOT, "tests", "claude", "fake-claude")
CLIENTS_PER_AGENT = 2
ORIGINS_PER_CLIENT = 8
ASKING_ORIGIN = "http://asks.test"


class Ledger:
    """What the clients were told: origin → token on file, or None once confirmed removed."""

    def __init__(self):
        self.lock = threading.Lock()
        self.state = {}
        self.handed = set()  # confirmed pairings waiting for the command line
        self.failures = []
        self.counts = dict(pairs=0, unpairs=0, disconnects=0, checks=0, busy=0, reads=0,
                           lost=0, resurrected=0, asks=0)

    def fail(self, text, kind=None):
        with self.lock:
            self.failures.append(text)
            if kind:
                self.counts[kind] += 1

    def count(self, what):
        with self.lock:
            self.counts[what] += 1


def client(port, other, origins, ledger, end, handover, rng):
    while not end.is_set():
        with ledger.lock:
            free = [o for o in origins if o not in ledger.handed]
        if not free:  # all waiting for the command line
            time.sleep(0.005)
            continue
        origin = rng.choice(free)
        token = ledger.state.get(origin)
        try:
            if token and rng.random() < 0.75:  # the other agent must know the pairing
                status, body = exchange(other, "GET", origin, token, path="/v1/status")
                if status != 200 or not json.loads(body)["paired"]:
                    ledger.fail(f"{origin} paired on :{port} is unknown to :{other}", "lost")
                    ledger.state[origin] = None
                ledger.count("checks")
            elif token:
                status, body = exchange(port, "DELETE", origin, token)
                if status != 200:  # the confirmed pairing is no longer on file
                    ledger.fail(f"unpairing {origin} on :{port} answered {status} {body!r}",
                                "lost")
                ledger.state[origin] = None
                ledger.count("unpairs")
            else:
                status, body = exchange(port, "POST", origin, body=b'{"appName":"Two"}')
                if status == 409:  # the other client's question is open on this agent
                    ledger.count("busy")
                    time.sleep(0.002)
                    continue
                if status != 200:
                    ledger.fail(f"pairing {origin} on :{port} answered {status} {body!r}")
                    return
                ledger.state[origin] = json.loads(body)["token"]
                ledger.count("pairs")
                if rng.random() < 0.3 and handover.qsize() < 2:  # one process per command is slow
                    with ledger.lock:
                        ledger.handed.add(origin)
                    handover.put(origin)
        except (OSError, ValueError) as e:
            ledger.fail(f"{origin} on :{port}: {e!r}")
            return


def asker(port, token, ledger, end):
    """Asks one agent, one answer after another; every run started counts."""
    body = b'{"prompt":"count me"}'
    while not end.is_set():
        try:
            status, answer = exchange(port, "POST", ASKING_ORIGIN, token, body, path="/v1/ask")
        except OSError as e:
            ledger.fail(f"ask on :{port}: {e!r}")
            return
        if status != 200 or b"event: done" not in answer:
            ledger.fail(f"ask on :{port} answered {status} {answer[:200]!r}")
            return
        ledger.count("asks")


def command_line(env, ledger, end, handover):
    while not (end.is_set() and handover.empty()):
        try:
            origin = handover.get(timeout=0.05)
        except queue.Empty:
            continue
        done = subprocess.run([AGENT, "disconnect", origin], env=env, capture_output=True,
                              text=True, timeout=10)
        if done.returncode != 0:  # the confirmed pairing is no longer on file
            ledger.fail(f"disconnect {origin} exited {done.returncode}: {done.stderr.strip()}",
                        "lost")
        ledger.state[origin] = None
        ledger.count("disconnects")
        with ledger.lock:
            ledger.handed.discard(origin)


def reader(path, ledger, end):
    while not end.is_set():
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            continue
        try:
            if not isinstance(json.loads(text), dict):
                raise ValueError("not an object")
        except ValueError as e:
            ledger.fail(f"pairings.json did not parse mid-run: {e}")
            return
        ledger.count("reads")
        time.sleep(0.001)


def runs_on_file(path):
    with open(path) as f:
        return json.load(f).get(ASKING_ORIGIN, {}).get("runs")


def final_check(data, ledger):
    # A run is counted just after its page has the answer: the last ones may be on their way.
    deadline = time.monotonic() + 5
    path = os.path.join(data, "pairings.json")
    while runs_on_file(path) != ledger.counts["asks"] and time.monotonic() < deadline:
        time.sleep(0.02)
    with open(path) as f:
        on_file = json.load(f)  # ValueError ends the run as a failure
    asking = on_file.get(ASKING_ORIGIN, {})
    if asking.get("runs") != ledger.counts["asks"] or not asking.get("lastUsedAt"):
        ledger.fail(f"{ASKING_ORIGIN} counts {asking.get('runs')} runs, last used "
                    f"{asking.get('lastUsedAt')}; {ledger.counts['asks']} were answered")
    expected = {o: hashlib.sha256(t.encode()).hexdigest() for o, t in ledger.state.items() if t}
    for origin in sorted(set(on_file) | set(expected)):
        got = on_file.get(origin, {}).get("tokenSha256")
        want = expected.get(origin)
        if got != want:
            kind = "lost" if got is None else "resurrected" if want is None else None
            ledger.fail(f"{origin}: on file {got}, confirmed {want}", kind)
    failures = []
    for name in os.listdir(data):
        mode = stat.S_IMODE(os.lstat(os.path.join(data, name)).st_mode)
        if os.path.isfile(os.path.join(data, name)) and mode != 0o600:
            failures.append(f"{name} has mode {mode:o}")
    return failures, len(expected)


def main():
    tmp = tempfile.mkdtemp(prefix="vantorel-two-")
    home, data = os.path.join(tmp, "home"), os.path.join(tmp, "data")
    os.makedirs(os.path.join(home, ".local", "bin"))
    os.symlink(FAKE_CLAUDE, os.path.join(home, ".local", "bin", "claude"))
    env = dict(os.environ, HOME=home, VANTOREL_HOME=data, TERM="dumb")
    env.pop("FAKE_CLAUDE_DIR", None)
    env.pop("FAKE_CLAUDE_SCENARIO", None)
    ledger, end, handover = Ledger(), threading.Event(), queue.Queue()
    agents = []
    try:
        for _ in range(2):
            port = free_port()
            agents.append((port, start_agent(AGENT, dict(env, VANTOREL_PORT=str(port)))))
        if not all(wait_until_up(port) for port, _ in agents):
            return ["an agent did not start listening"]
        status, body = exchange(agents[0][0], "POST", ASKING_ORIGIN, body=b'{"appName":"Asks"}')
        if status != 200:
            return [f"pairing {ASKING_ORIGIN} answered {status} {body!r}"]
        token = json.loads(body)["token"]
        ledger.state[ASKING_ORIGIN] = token
        workers = [threading.Thread(target=command_line, args=(env, ledger, end, handover)),
                   threading.Thread(target=reader,
                                    args=(os.path.join(data, "pairings.json"), ledger, end))]
        workers += [threading.Thread(target=asker, args=(port, token, ledger, end))
                    for port, _ in agents]
        for a, (port, _) in enumerate(agents):
            other = agents[1 - a][0]
            for c in range(CLIENTS_PER_AGENT):
                origins = [f"http://a{a}c{c}o{i}.test" for i in range(ORIGINS_PER_CLIENT)]
                rng = random.Random(a * 100 + c)
                workers.append(threading.Thread(
                    target=client, args=(port, other, origins, ledger, end, handover, rng)))
        started = time.monotonic()
        for w in workers:
            w.start()
        time.sleep(SECONDS)
        end.set()
        for w in workers:
            w.join(30)
        if any(w.is_alive() for w in workers):
            ledger.fail("a worker did not finish")
        elapsed = time.monotonic() - started
        failures, kept = final_check(data, ledger)
        ledger.failures += failures
        c = ledger.counts
        print(f"{elapsed:.1f} s, 2 agents and the command line: {c['pairs']} pairings, "
              f"{c['unpairs']} unpairings, {c['disconnects']} disconnections, {c['asks']} answers, "
              f"{c['checks']} checks "
              f"on the other agent, {c['busy']} busy answers, {c['reads']} reads of the file; {kept} pairings expected at the end; "
              f"lost pairings {c['lost']}, resurrected {c['resurrected']}, "
              f"{len(ledger.failures)} faults")
        return ledger.failures
    finally:
        end.set()
        for port, (pid, master, stop, thread) in agents:
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
            stop.set()
            thread.join(5)
            os.close(master)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    problems = main()
    for p in problems[:20]:
        print("FAIL:", p)
    sys.exit(1 if problems else 0)
