#!/usr/bin/env python3
"""Instructions a step of each workload's steady state, from callgrind.

Instruction counts do not depend on the machine's load, so this is the
figure to compare builds by on a busy machine. Each workload runs at two
round counts under `valgrind --tool=callgrind`; the difference of the
instructions over the difference of the steps leaves out start-up, the
steps run before a loop is hot and the compiles.

    cmake --workflow --preset bench
    python3 bench/instructions.py
    python3 bench/instructions.py --baseline /tmp/duostack-old primes
    python3 bench/instructions.py --extra-args=--no-jit
"""
import argparse
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import BenchError, Steps, Workload  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def instructions(command, path):
    """The instructions the whole process runs, as callgrind counts them."""
    argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
            *command, "-p", str(path)]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=False)
    found = re.search(rb"Collected : (\d+)", done.stderr)
    if done.returncode != 0 or found is None:
        raise BenchError(f"{shlex.join(argv)} exited with {done.returncode}: "
                         f"{done.stderr.decode(errors='replace')[-400:]}")
    return int(found.group(1))


def per_step(command, workload, low, high, directory):
    """Instructions a step between `low` and `high` rounds."""
    counter = Steps(command)
    runs = []
    for rounds in (low, high):
        path, _ = workload.scaled(rounds, directory)
        runs.append((instructions(command, path), counter.search(path)))
    (ir_low, steps_low), (ir_high, steps_high) = runs
    return (ir_high - ir_low) / (steps_high - steps_low)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("workloads", nargs="*", metavar="WORKLOAD",
                        help="workloads to run (file names without .txt); default all")
    parser.add_argument("--duostack", default=str(ROOT / "build/bench/duostack"))
    parser.add_argument("--extra-args", default="", help="arguments for duostack")
    parser.add_argument("--baseline", help="another duostack to compare with")
    parser.add_argument("--baseline-args", default="", help="arguments for the baseline")
    parser.add_argument("--fraction", type=float, default=0.25,
                        help="the rounds of the longer run, as a fraction of the workload's "
                             "(the shorter runs half as many); default 0.25")
    args = parser.parse_args()

    paths = sorted((ROOT / "bench/workloads").glob("*.txt"))
    if args.workloads:
        paths = [p for p in paths if p.stem in args.workloads]
    commands = [[args.duostack, *shlex.split(args.extra_args)]]
    if args.baseline:
        commands.append([args.baseline, *shlex.split(args.baseline_args)])

    header = ["workload", "duostack"] + (["baseline", "new/baseline"] if args.baseline else [])
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" + "---:|" * (len(header) - 1))
    with tempfile.TemporaryDirectory() as directory:
        for path in paths:
            workload = Workload(path)
            high = max(2, round(workload.rounds * args.fraction))
            low = max(1, high // 2)
            figures = [per_step(c, workload, low, high, directory) for c in commands]
            cells = [workload.name] + [f"{f:.2f}" for f in figures]
            if args.baseline:
                cells.append(f"{figures[0] / figures[1]:.3f}")
            print("| " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        sys.exit(f"instructions.py: {error}")
