#!/usr/bin/env python3
"""The -i prompt at a console: wine makes one of a pseudo-terminal, so the
program reads its lines with ReadConsoleW and writes with WriteConsoleW.
A typed line arrives as UTF-8, output shows as text, and Ctrl-C stops a run
and the prompt goes on. (Ctrl-Z, which ends the input at a Windows console,
wine's console does not pass on.)

    console_test.py COMMAND...   (COMMAND runs duostack.exe)
"""

import os
import pty
import re
import select
import sys
import termios
import time

ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


class Console:
    def __init__(self, command):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp(command[0], command)
        self.seen = b""

    def text(self):
        return ESCAPES.sub(b"", self.seen).replace(b"\r", b"")

    def wait_for(self, wanted, timeout=30):
        """Reads until `wanted` shows after what was seen when asked."""
        start = len(self.text())
        end = time.time() + timeout
        while wanted not in self.text()[start:]:
            left = end - time.time()
            if left <= 0:
                raise SystemExit(f"no {wanted!r} in {self.text()[start:]!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    self.seen += os.read(self.fd, 4096)
                except OSError:
                    raise SystemExit(f"ended before {wanted!r}: {self.text()[start:]!r}")

    def type(self, keys):
        # Keys typed before the console takes the terminal raw would be
        # read through the line discipline (Enter as a line feed).
        end = time.time() + 30
        while termios.tcgetattr(self.fd)[3] & termios.ICANON:
            if time.time() > end:
                raise SystemExit("the console never took the terminal")
            time.sleep(0.05)
        os.write(self.fd, keys)


def main():
    console = Console(sys.argv[1:])
    console.wait_for(b"ds>")
    # U+00E9 typed is the bytes C3 A9; the program writes each as one
    # character, and a console shows them as text.
    console.type('"\u00e9"\r'.encode())
    console.wait_for("\u00c3\u00a9".encode())
    console.wait_for(b"ds>")
    console.type(b"&i[i&i]\r")
    time.sleep(1)
    console.type(b"\x03")
    console.wait_for(b"interrupted after")
    console.wait_for(b"ds>")
    console.type(b"&iii:\r")
    console.wait_for(b"\n3\n")
    console.wait_for(b"ds>")
    console.type(b"\\q\r")
    end = time.time() + 30
    while time.time() < end:
        pid, status = os.waitpid(console.pid, os.WNOHANG)
        if pid != 0:
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                raise SystemExit(f"exit status {code}")
            return 0
        try:
            if select.select([console.fd], [], [], 0.2)[0]:
                console.seen += os.read(console.fd, 4096)
        except OSError:
            pass
    raise SystemExit(f"\\q did not end the session: {console.text()[-300:]!r}")


if __name__ == "__main__":
    sys.exit(main())
