#!/usr/bin/env python3
"""Runs a command on a new pseudo-terminal, so that it has a controlling terminal to ask on.

Usage: pty_run.py COMMAND [ARG...]

Everything the command writes to the terminal comes out on our standard output; what arrives
on our standard input is typed into the terminal. Echo is off, so typed answers do not show up
in the output. SIGTERM to us ends the command's whole process group, then we exit with its
status.
"""
import os
import pty
import select
import signal
import sys
import termios


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    pid, master = pty.fork()
    if pid == 0:
        attrs = termios.tcgetattr(0)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(0, termios.TCSANOW, attrs)
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        finally:
            os._exit(127)

    def stop(_sig, _frame):
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    watch = [master, sys.stdin.fileno()]
    while True:
        try:
            ready, _, _ = select.select(watch, [], [])
        except InterruptedError:
            continue
        if master in ready:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: the terminal's last holder has gone
                data = b""
            if not data:
                break
            os.write(sys.stdout.fileno(), data)
        if sys.stdin.fileno() in ready:
            data = os.read(sys.stdin.fileno(), 65536)
            if data:
                os.write(master, data)
            else:
                watch.remove(sys.stdin.fileno())
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status


if __name__ == "__main__":
    sys.exit(main())
