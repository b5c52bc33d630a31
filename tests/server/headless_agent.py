"""What the scripts under tests/server share: a free loopback port, one HTTP exchange with the
agent, waiting until it answers, its open descriptors, and the headless agent on a
pseudo-terminal where every pairing question is allowed."""

import os
import pty
import re
import resource
import select
import socket
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port, method, origin, token=None, body=b"", path="/v1/pair"):
    """Status and body of one request; OSError when nothing (complete) answers."""
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {origin}\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    if body:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(head.encode() + b"\r\n" + body)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    finally:
        s.close()
    m = re.match(rb"HTTP/1.1 (\d+)", got)
    if not m:
        raise OSError("no answer")
    return int(m.group(1)), got.split(b"\r\n\r\n", 1)[-1]


def wait_until_up(port, limit=20.0):
    """True once the agent answers a status request on port, False after limit seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            exchange(port, "GET", "http://probe.test", path="/v1/status")
            return True
        except OSError:
            time.sleep(0.02)
    return False


def descriptors(pid):
    """How many descriptors the process holds open."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def start_agent(agent, env, nofile=None):
    """Starts `agent --headless` on a new pseudo-terminal and plays the user there, allowing
    every pairing. nofile: (soft, hard) descriptor limits to start it with. Returns (pid,
    master, stop, thread); set stop and join thread when done. The scripts pair hundreds of
    times a minute, far past the agent's limit on questions to the user, which they lift."""
    # Questions answered by a script need not wait the second a person gets to read one.
    env = {"VANTOREL_ANSWER_DELAY_MS": "0", "VANTOREL_QUESTIONS_PER_MINUTE": "1000000", **env}
    pid, master = pty.fork()
    if pid == 0:
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
        os.execve(agent, [agent, "--headless"], env)
    stop = threading.Event()

    def answer():
        seen = b""
        while not stop.is_set():
            ready, _, _ = select.select([master], [], [], 0.1)
            if not ready:
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return
            if not chunk:
                return
            seen += chunk
            while b"Allow? [y/N]" in seen:
                seen = seen.split(b"Allow? [y/N]", 1)[1]
                os.write(master, b"y\n")

    thread = threading.Thread(target=answer, daemon=True)
    thread.start()
    return pid, master, stop, thread


# What the scripts found wrong; each script exits non-zero when any check failed.
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
