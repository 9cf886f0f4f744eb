#!/usr/bin/env python3
"""Ctrl-C (SIGINT, which wine hands a Windows program as a console control
event) stops a running program in -i and in --debug, and the front end goes
on with its next line.

    interrupt_test.py WORK_DIR COMMAND...   (COMMAND runs duostack)
"""

import os
import signal
import subprocess
import sys
import threading
import time

# Writes a marker, then never ends.
PROGRAM = '"go"&i[i&i]'


def session(command, args, first, then, timeout=60):
    """Starts the front end, sends `first`, waits for "go" on either stream,
    interrupts it, sends `then`, and returns everything it wrote."""
    process = subprocess.Popen(command + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    seen = bytearray()
    started = threading.Event()

    def read():
        while True:
            chunk = process.stdout.read1(4096)
            if not chunk:
                break
            seen.extend(chunk)
            if b"go" in seen:
                started.set()

    reader = threading.Thread(target=read)
    reader.start()
    process.stdin.write(first)
    process.stdin.flush()
    if not started.wait(timeout):
        process.kill()
        raise SystemExit(f"{args}: the program did not start: {bytes(seen)!r}")
    time.sleep(0.2)  # well into the loop
    os.kill(process.pid, signal.SIGINT)
    process.stdin.write(then)
    process.stdin.close()
    try:
        status = process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        raise SystemExit(f"{args}: still running after Ctrl-C: {bytes(seen)!r}")
    reader.join()
    return status, bytes(seen)


def main():
    work, command = sys.argv[1], sys.argv[2:]
    failures = []

    status, out = session(command, ["-i"], PROGRAM.encode() + b"\n", b"&iii:\n")
    if status != 0 or b"interrupted after" not in out or not out.rstrip().endswith(b"s1: empty") \
            or b"\n3\n" not in out:
        failures.append(f"-i: status {status}, output {out[-400:]!r}")

    source = os.path.join(work, "interrupt-test.ds")
    with open(source, "w") as f:
        f.write(PROGRAM + "\n")
    status, out = session(command, ["--debug", source], b"continue\n", b"quit\n")
    if status != 0 or b"interrupted\nat 1:" not in out:
        failures.append(f"--debug: status {status}, output {out[-400:]!r}")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
