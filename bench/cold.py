#!/usr/bin/env python3
"""Times duostack on large programs that run once: loading, sealing (every
partner found), --check, and running straight through. Prints a Markdown
table.

Programs, each of 1, 10 and 100 MiB (by default):
  straight  'i' with a line feed every 80 bytes
  mix       a loop-free mix of commands (pushes, arithmetic, stack moves,
            skips, forward jumps over code, empty quotes, calls of one
            macro), a line feed every 80 bytes, no output
  nested    '&' then '[' * n then ']' * n on one line: the '&' leaves 0, so
            the first '[' jumps straight over the rest

For each, in the same run and taking turns: `duostack --check FILE`,
`duostack -p FILE` (running it), and as the baseline `cat FILE` and
`wc -c FILE`, all with output to /dev/null; the best of --repeats runs.
With --baseline, an older duostack's two commands follow, taking turns
between themselves.
Columns: wall time, ns per code byte (the file's bytes less line feeds,
carriage returns and NULs), the ratio to cat, and the peak resident memory
(max RSS, taken by GNU time in one more run) less the file's size, per
code byte.

    cmake --preset release && cmake --build --preset release
    python3 bench/cold.py
    python3 bench/cold.py --sizes 10 --kinds straight,nested
    python3 bench/cold.py --baseline /tmp/duostack-before
"""

import argparse
import datetime
import os
import platform
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MIB = 1 << 20
LINE = 80  # bytes a line, its line feed included


class BenchError(Exception):
    pass


def straight(size):
    line = b"i" * (LINE - 1) + b"\n"
    whole, rest = divmod(size, LINE)
    return line * whole + b"i" * rest


# Phrases of the mix. Each leaves both stacks as it found them (a drop on an
# empty stack does nothing), so the stacks stay small however long the
# program is; none writes anything.
PHRASES = [
    b"&iii,,ix",         # a folded constant
    b"&ii&iii+*xxxx",    # arithmetic
    b"&i&ii-@xxx",       # swap
    b"&ii~qx",           # squares
    b"&i<.,x",           # rotate, halve, double
    b"&?i!dx",           # skips
    b"&[iii,,+]x",       # a jump over code that never runs
    b"&i(ddd)x",         # and over an until loop
    b"&i&ii$sxx",        # moves between the ends
    b"&iinxxx",          # count
    b"&i&=x>xxx",        # compare
    b"&t|x|x",           # the other stack
    b'""',               # an empty quote
    b"&iiiXx",           # drop the second
    b"m",                # the macro: called from everywhere
]
MIX_HEADER = b"{m&iix}\n"


def mix(size):
    rng = random.Random(1)
    lines = [MIX_HEADER]
    total = len(MIX_HEADER)
    while total + LINE <= size:
        line = b""
        while True:
            phrase = PHRASES[rng.randrange(len(PHRASES))]
            if len(line) + len(phrase) > LINE - 1:
                break
            line += phrase
        lines.append(line + b"i" * (LINE - 1 - len(line)) + b"\n")
        total += LINE
    lines.append(b"i" * (size - total))
    return b"".join(lines)


def nested(size):
    n = (size - 1) // 2
    return b"&" + b"[" * n + b"]" * n + b"i" * ((size - 1) % 2)


KINDS = {"straight": straight, "mix": mix, "nested": nested}


def code_bytes(data):
    return len(data) - data.count(b"\n") - data.count(b"\r") - data.count(b"\0")


TIME = "/usr/bin/time"


def run(argv):
    """Wall seconds of argv, with stdin and stdout on /dev/null."""
    start = time.perf_counter()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=False)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        raise BenchError(f"{' '.join(argv)} exited with {done.returncode}: "
                         f"{done.stderr.decode(errors='replace').strip()}")
    return wall


def peak_rss(argv, directory):
    """Max RSS of argv in bytes. A child forked from this process starts
    with its memory counted (the high-water mark survives exec), so the
    figure comes from GNU time, whose own child starts small."""
    report = Path(directory) / "rss"
    subprocess.run([TIME, "-f", "%M", "-o", str(report)] + argv, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return int(report.read_text().split()[-1]) * 1024


def measure(commands, repeats, directory):
    """Best wall time of each command, taking turns; then its max RSS."""
    best = [None] * len(commands)
    for _ in range(repeats):
        for i, (_, argv) in enumerate(commands):
            wall = run(argv)
            best[i] = wall if best[i] is None else min(best[i], wall)
    return best, [peak_rss(argv, directory) for _, argv in commands]


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duostack", default=str(ROOT / "build/release/duostack"),
                        help="the binary to measure (default build/release/duostack)")
    parser.add_argument("--baseline", help="a second duostack binary, timed in the same run")
    parser.add_argument("--sizes", default="1,10,100", help="sizes in MiB (default 1,10,100)")
    parser.add_argument("--kinds", default="straight,mix,nested",
                        help="programs to make (default straight,mix,nested)")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs of each (default 5)")
    parser.add_argument("--dir", help="where to write the programs (default a temporary "
                        "directory, removed afterwards)")
    args = parser.parse_args()

    sizes = [float(s) for s in args.sizes.split(",") if s]
    kinds = [k for k in args.kinds.split(",") if k]
    for kind in kinds:
        if kind not in KINDS:
            parser.error(f"unknown program kind {kind!r}; known: {', '.join(KINDS)}")
    binaries = [("duostack", args.duostack)]
    if args.baseline:
        binaries.append(("baseline", args.baseline))
    if not os.access(TIME, os.X_OK):
        parser.error(f"{TIME} (GNU time, Debian's package time) is needed for max RSS")
    for _, path in binaries:
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            parser.error(f"{path} is not an executable; build it first")

    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        rows = []
        for kind in kinds:
            for size in sizes:
                data = KINDS[kind](int(size * MIB))
                path = Path(directory) / f"{kind}-{size:g}.txt"
                path.write_bytes(data)
                code = code_bytes(data)
                length = len(data)
                del data
                # The baseline takes its turns after the others: an old
                # binary may take gigabytes, and on a virtual machine memory
                # just given back is slow to touch again, which would weigh
                # on whatever ran next.
                best, rss, commands = [], [], []
                for i, (name, binary) in enumerate(binaries):
                    group = [("cat", ["cat", str(path)]), ("wc -c", ["wc", "-c", str(path)])]
                    if i > 0:
                        group = []
                    group.append((f"{name} --check", [binary, "--check", str(path)]))
                    group.append((f"{name} -p", [binary, "-p", str(path)]))
                    times, peaks = measure(group, args.repeats, directory)
                    best += times
                    rss += peaks
                    commands += group
                cat = best[0]
                for (name, _), seconds, peak in zip(commands, best, rss):
                    rows.append([kind, f"{size:g}", name, f"{seconds:.3f}",
                                 f"{seconds * 1e9 / code:.2f}", f"{seconds / cat:.1f}",
                                 f"{(peak - length) / code:.2f}"])
                path.unlink()

    print(f"{datetime.date.today().isoformat()}, {platform.machine()}, {os.cpu_count()} CPUs; "
          f"wall time, best of {args.repeats} runs; max RSS of one more run")
    print()
    header = ["program", "MiB", "command", "time (s)", "ns/code byte", "× cat",
              "(max RSS − file) / code byte"]
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" if i < 3 else "---:" for i in range(len(header))) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        print(f"cold.py: {error}", file=sys.stderr)
        sys.exit(1)
