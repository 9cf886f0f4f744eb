#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus from the repository's programs.

usage: make_corpus.py SOURCE_DIR OUT_DIR

OUT_DIR/run gets one file per program (examples/*.txt, and the program and
standard input of every tests/**/*.case), laid out as run_fuzzer reads it:
the source, a byte 0, then standard input. A source's own bytes 0 become
line feeds, which the loader drops alike. OUT_DIR/console gets every
standard input of the case files and a few malformed sequences, each behind
the byte that sets console_fuzzer's read size. Files are named by their
content, so writing again adds nothing twice and leaves the fuzzer's own
finds in place.
"""
import hashlib
import pathlib
import sys

KEYS = {"program", "program-file", "program-name", "args", "stdin", "stdout",
        "output", "stderr", "status", "timeout"}


def unescape(text, where):
    out = bytearray()
    i = 0
    while i < len(text):
        ch = text[i]
        if ch != "\\":
            out += ch.encode("latin-1")
            i += 1
            continue
        i += 1
        if i == len(text):
            raise ValueError(f"{where}: dangling backslash")
        esc = text[i]
        simple = {"n": b"\n", "r": b"\r", "t": b"\t", "0": b"\0", "\\": b"\\"}
        if esc in simple:
            out += simple[esc]
            i += 1
        elif esc == "x":
            out.append(int(text[i + 1:i + 3], 16))
            i += 3
        else:
            raise ValueError(f"{where}: unknown escape \\{esc}")
    return bytes(out)


def read_case(path):
    values = {}
    raw = path.read_bytes().decode("latin-1")
    for number, line in enumerate(raw.split("\n"), 1):
        if not line or line.startswith("#"):
            continue
        key, sep, value = line.partition(":")
        if not sep or key not in KEYS:
            raise ValueError(f"{path.name}:{number}: not a case line")
        if value.startswith(" "):
            value = value[1:]
        value = value.rstrip(" \t")
        values[key] = values.get(key, b"") + unescape(value, f"{path.name}:{number}")
    return values


def write(directory, data):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / hashlib.sha1(data).hexdigest()).write_bytes(data)


def main():
    source_dir = pathlib.Path(sys.argv[1])
    out = pathlib.Path(sys.argv[2])
    run, console = out / "run", out / "console"

    for example in sorted((source_dir / "examples").glob("*.txt")):
        write(run, example.read_bytes().replace(b"\0", b"\n"))

    for case_file in sorted((source_dir / "tests").rglob("*.case")):
        case = read_case(case_file)
        program = case.get("program", b"")
        if "program-file" in case:
            program = (source_dir / case["program-file"].decode("latin-1")).read_bytes()
        stdin = case.get("stdin", b"")
        if program or stdin:
            write(run, program.replace(b"\0", b"\n") + b"\0" + stdin)
        if stdin:
            write(console, b"\0" + stdin)

    for sequence in [b"\xc3\xa9\n", b"\xe2\x82\xac\n", b"\xf0\x9f\x98\x80\n", b"\x80\n",
                     b"\xef\xbb\xbfx\n", b"\xef\xc0\x80\n", b"\xed\xa0\xbd\n", b"\xc3",
                     b"12\r\n-$fF\n%101\n \t+7x\n"]:
        write(console, b"\x02" + sequence)


if __name__ == "__main__":
    main()
