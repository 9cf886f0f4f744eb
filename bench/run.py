#!/usr/bin/env python3
"""Times the workloads in bench/workloads/ with duostack and with their C
counterparts, and prints a Markdown table.

Every workload file starts with a line that builds its round count from
'&', 'i' and ',' only. The script reads that count, hands it to the C
program as its argument, and uses it to count the workload's steps.

Runs of the programs being compared alternate (duostack, baseline, C,
duostack, ...), so that a slow spell of a noisy machine hits them all.

    cmake --workflow --preset bench
    python3 bench/run.py
    python3 bench/run.py --baseline /tmp/duostack-old
    python3 bench/run.py --extra-args=--some-flag counting primes
"""

import argparse
import datetime
import os
import platform
import resource
import shlex
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORKLOADS = ROOT / "bench" / "workloads"
C_SOURCES = ROOT / "bench" / "c"
CELL = 65536


class BenchError(Exception):
    pass


def rounds_of(line):
    """The value the rounds line leaves on the stack, or None if the line is
    not made of one '&' followed by 'i' and ','."""
    if not line.startswith("&") or set(line[1:]) - {"i", ","}:
        return None
    value = 0
    for c in line[1:]:
        value = (value + 1) % CELL if c == "i" else value * 2 % CELL
    return value


def rounds_line(n):
    """The shortest line of the same form that builds n: binary, high bit first."""
    if n == 0:
        return "&"
    return "&i" + "".join("," + ("i" if bit == "1" else "") for bit in bin(n)[3:])


class Workload:
    def __init__(self, path):
        self.path = path
        self.name = path.stem
        first, sep, rest = path.read_bytes().partition(b"\n")
        first = first.rstrip(b"\r").decode("ascii", "replace")
        self.rounds = rounds_of(first)
        if self.rounds is None:
            raise BenchError(f"{path}: the first line must build the round count "
                             f"from '&', 'i' and ',' (found {first!r})")
        self.line_steps = len(first)  # it runs once, one step a character
        self.rest = sep + rest

    def scaled(self, rounds, directory):
        """A copy of the workload that runs the given number of rounds."""
        line = rounds_line(rounds)
        path = Path(directory) / f"{self.name}.{rounds}.txt"
        path.write_bytes(line.encode("ascii") + self.rest)
        return path, len(line)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run(argv, stdout=subprocess.DEVNULL):
    """Runs argv with stdin from /dev/null. Returns its wall time and its
    CPU time (user and system) in seconds, its exit status and its stderr."""
    cpu = children_cpu()
    start = time.perf_counter()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, check=False)
    wall = time.perf_counter() - start
    return {"wall": wall, "cpu": children_cpu() - cpu}, done.returncode, done.stderr


def run_ok(argv, stdout=subprocess.DEVNULL):
    seconds, status, stderr = run(argv, stdout)
    if status != 0:
        raise BenchError(f"{shlex.join(argv)} exited with {status}: "
                         f"{stderr.decode(errors='replace').strip()}")
    return seconds


def first_difference(path_a, path_b):
    """None when the files are byte for byte the same, else the first
    offset where they differ (the shorter file's length if one is a prefix
    of the other)."""
    offset = 0
    with open(path_a, "rb") as a, open(path_b, "rb") as b:
        while True:
            chunk_a, chunk_b = a.read(1 << 20), b.read(1 << 20)
            if chunk_a != chunk_b:
                for i, (x, y) in enumerate(zip(chunk_a, chunk_b)):
                    if x != y:
                        return offset + i
                return offset + min(len(chunk_a), len(chunk_b))
            if not chunk_a:
                return None
            offset += len(chunk_a)


class Steps:
    """Counts steps with --max-steps alone: a run under --max-steps N
    finishes exactly when N is at least its number of steps."""

    def __init__(self, command):
        self.command = command

    def finishes(self, path, limit):
        _, status, stderr = run(self.command + ["--max-steps", str(limit), "-p", str(path)])
        if status == 0:
            return True
        if status == 1 and b"step limit reached" in stderr:
            return False
        raise BenchError(f"{path} under --max-steps {limit} exited with {status}: "
                         f"{stderr.decode(errors='replace').strip()}")

    def search(self, path):
        """The exact step count: the limit grows fourfold until the run
        finishes, then bisection. Only for small runs: it takes some
        1.5 log2(steps) runs."""
        low, high = 0, 1024  # the run needs more than low steps
        while not self.finishes(path, high):
            low, high = high, high * 4
        while high - low > 1:
            middle = (low + high) // 2
            if self.finishes(path, middle):
                high = middle
            else:
                low = middle
        return high

    def count(self, workload, directory):
        """The workload's step count, or None when it cannot be had exactly.

        The counts of 1 and 2 rounds (less their rounds lines, which run once,
        one step a character) give a per-round cost; the full count predicted
        from it is then checked with two full runs: one under --max-steps of
        the prediction must finish, one under a limit one step lower must
        not. Only a prediction that passes is returned."""
        if workload.rounds < 3:
            path, _ = workload.scaled(workload.rounds, directory)
            return self.search(path)
        body = []
        for n in (1, 2):
            path, line_steps = workload.scaled(n, directory)
            body.append(self.search(path) - line_steps)
        per_round = body[1] - body[0]
        predicted = workload.line_steps + body[0] + per_round * (workload.rounds - 1)
        if predicted < 2:
            return None
        if self.finishes(workload.path, predicted) and not self.finishes(workload.path, predicted - 1):
            return predicted
        return None


def measure(commands, repeats, clock):
    """Times each command repeats times, taking turns; returns the times."""
    times = [[] for _ in commands]
    for _ in range(repeats):
        for i, argv in enumerate(commands):
            times[i].append(run_ok(argv)[clock])
    return times


def seconds_cell(value):
    return "—" if value is None else f"{value:.3f}"


def ratio_cell(a, b):
    return "—" if a is None or b is None or b == 0 else f"{a / b:.2f}"


def print_table(args, duostack, baseline, rows, startup):
    header = ["workload", "steps", "duostack (s)"]
    if baseline:
        header += ["baseline (s)", "new/baseline"]
    header += ["C (s)", "duostack/C", "ns/step"]
    print(f"{datetime.date.today().isoformat()}, {platform.machine()}, "
          f"{os.cpu_count()} CPUs; {args.clock} time, {args.stat} of {args.repeats} runs "
          "each, taking turns")
    print(f"duostack: {shlex.join(duostack)}")
    if baseline:
        print(f"baseline: {shlex.join(baseline)}")
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|")
    for r in rows:
        cells = [r["name"] + (f" ({r['note']})" if r["note"] else ""),
                 "—" if r["steps"] is None else f"{r['steps']:,}", seconds_cell(r["duo"])]
        if baseline:
            cells += [seconds_cell(r["base"]), ratio_cell(r["duo"], r["base"])]
        cells += [seconds_cell(r["c"]), ratio_cell(r["duo"], r["c"]),
                  "—" if r["steps"] is None else f"{r['duo'] / r['steps'] * 1e9:.2f}"]
        print("| " + " | ".join(cells) + " |")
    # In milliseconds; the C program is counting with 0 rounds.
    cells = [f"start-up (`-e ''`), mean ms of {args.startup_runs}", "—",
             f"{startup[0] * 1e3:.2f}"]
    if baseline:
        cells += [f"{startup[1] * 1e3:.2f}", ratio_cell(startup[0], startup[1])]
    cells += ["—" if startup[-1] is None else f"{startup[-1] * 1e3:.2f}",
              ratio_cell(startup[0], startup[-1]), "—"]
    print("| " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", metavar="WORKLOAD",
                        help="workloads to run (file names without .txt); default all")
    parser.add_argument("--duostack", default=str(ROOT / "build/bench/duostack"),
                        help="the duostack binary to measure (default: %(default)s)")
    parser.add_argument("--extra-args", default="",
                        help="more arguments for it, e.g. --extra-args=--some-flag")
    parser.add_argument("--baseline", help="a second duostack binary to compare with")
    parser.add_argument("--baseline-args", default="",
                        help="more arguments for the baseline binary")
    parser.add_argument("--cbin", default=str(ROOT / "build/bench/bench"),
                        help="directory of the built C programs (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=5,
                        help="timed runs of each program per workload (default: %(default)s)")
    parser.add_argument("--stat", choices=("min", "median"), default="min",
                        help="which of the timed runs to report (default: %(default)s)")
    parser.add_argument("--clock", choices=("wall", "cpu"), default="wall",
                        help="wall time, or the user and system CPU time of the "
                             "process (default: %(default)s)")
    parser.add_argument("--startup-runs", type=int, default=50,
                        help="runs of the empty program for the start-up row (default: %(default)s)")
    parser.add_argument("--no-steps", action="store_true",
                        help="skip counting steps (saves two full runs per workload)")
    parser.add_argument("--check-only", action="store_true",
                        help="only check that the outputs match; time nothing")
    args = parser.parse_args()
    if args.repeats < 1 or args.startup_runs < 1:
        parser.error("--repeats and --startup-runs must be at least 1")

    duostack = [os.path.abspath(args.duostack)] + shlex.split(args.extra_args)
    baseline = ([os.path.abspath(args.baseline)] + shlex.split(args.baseline_args)
                if args.baseline else None)
    programs = [duostack] + ([baseline] if baseline else [])
    for argv in programs:
        if not os.access(argv[0], os.X_OK):
            parser.error(f"{argv[0]} is not an executable; build it with "
                         "cmake --workflow --preset bench")

    workloads = [Workload(p) for p in sorted(WORKLOADS.glob("*.txt"))]
    if args.names:
        unknown = set(args.names) - {w.name for w in workloads}
        if unknown:
            parser.error(f"no such workload: {', '.join(sorted(unknown))}")
        workloads = [w for w in workloads if w.name in args.names]

    pick = min if args.stat == "min" else statistics.median
    failed = False
    rows = []
    with tempfile.TemporaryDirectory(prefix="duostack-bench-") as scratch:
        for w in workloads:
            print(f"{w.name}: {w.rounds} rounds", file=sys.stderr, flush=True)
            c_binary = Path(args.cbin) / w.name
            c_command = None
            if (C_SOURCES / f"{w.name}.c").exists():
                if not os.access(c_binary, os.X_OK):
                    parser.error(f"{c_binary} is missing; build the release preset")
                c_command = [str(c_binary), str(w.rounds)]
            commands = [argv + ["-p", str(w.path)] for argv in programs]
            labels = ["duostack", "baseline"][:len(programs)]
            if c_command:
                commands.append(c_command)
                labels.append("C")

            # One run of each with its output kept: all must write the same bytes.
            outputs = []
            for i, argv in enumerate(commands):
                out = Path(scratch) / f"out{i}"
                with open(out, "wb") as sink:
                    run_ok(argv, sink)
                outputs.append(out)
            note = ""
            for label, out in zip(labels[1:], outputs[1:]):
                offset = first_difference(outputs[0], out)
                if offset is not None:
                    failed = True
                    note = f"{label} output differs from duostack's at byte {offset}"
                    print(f"  {note}", file=sys.stderr)
            if not note and len(outputs) > 1:
                print(f"  outputs match ({outputs[0].stat().st_size:,} bytes)", file=sys.stderr)
            for out in outputs:
                out.unlink()
            if args.check_only:
                continue

            times = [pick(t) for t in measure(commands, args.repeats, args.clock)]
            steps = None if args.no_steps else Steps(duostack).count(w, scratch)
            if steps is None and not args.no_steps:
                print("  the step count could not be confirmed; no ns/step", file=sys.stderr)
            rows.append({
                "name": w.name, "steps": steps, "duo": times[0],
                "base": times[1] if baseline else None,
                "c": times[-1] if c_command else None, "note": note})

        if args.check_only:
            print("outputs differ" if failed else "all outputs match")
            return 1 if failed else 0
        # Process creation alone, for scale: a C program that does nothing.
        empty = [argv + ["-p", "-e", ""] for argv in programs]
        c_empty = Path(args.cbin) / "counting"
        if os.access(c_empty, os.X_OK):
            empty.append([str(c_empty), "0"])
        startup = [statistics.mean(t) for t in measure(empty, args.startup_runs, args.clock)]
        if not os.access(c_empty, os.X_OK):
            startup.append(None)

    print_table(args, duostack, baseline, rows, startup)
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as error:
        print(f"run.py: {error}", file=sys.stderr)
        sys.exit(1)
