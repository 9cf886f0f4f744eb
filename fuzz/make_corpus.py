#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus from the repository's programs.

usage: make_corpus.py SOURCE_DIR OUT_DIR

OUT_DIR/run gets one file per program (examples/*.txt, and the program and
standard input of every tests/**/*.case), laid out as run_fuzzer reads it:
the source, a byte 0, then standard input. A source's own bytes 0 become
line feeds, which the loader drops alike. OUT_DIR/console gets every
standard input of the case files and a few malformed sequences, each behind
the byte that sets console_fuzzer's read size. OUT_DIR/engine gets what
OUT_DIR/run gets, and the programs below, each followed by a byte 0, its
standard input, another byte 0 and some of engine_fuzzer's choices, and the
inputs in fuzz/regressions/engine, which once found a fault. OUT_DIR/dap gets
whole sessions of the debug adapter, framed; OUT_DIR/lsp those of the
language server, and the inputs in fuzz/regressions/lsp. Files
are named by their content, so writing again adds nothing twice and leaves
the fuzzer's own finds in place.
"""
import hashlib
import pathlib
import sys

KEYS = {"program", "program-file", "program-name", "exec", "args", "stdin", "stdout",
        "output", "stderr", "status", "timeout", "against", "max-steps"}


# Programs where the compiled loop must take care to do what the reference
# loop does, with their standard input.
ENGINE_PROGRAMS = [
    # A skip set last in a macro passes over the caller's next instruction.
    (b"{a?}&ai:", b""),
    (b"{a!}&iaiii:", b""),
    (b"{a?}{ba}&bi:", b""),
    (b"{a?}&a{bi}b:", b""),
    (b"{a&i!}a[:d]", b""),
    (b"{a?}&a_i:", b""),
    # "_" before brackets and macro characters.
    (b'{["M"}&ii_[:d]', b""),
    (b'{]"M"}&ii[:d_]', b""),
    (b"{ai}&_a__a:", b""),
    (b'{("M"}&_(i)', b""),
    (b"{_i}&__:", b""),
    (b"{?i}&_?i:", b""),
    (b"{ai}&?_a:", b""),
    (b"{ai}&i_:_;_$_s_t", b""),
    # Redefining the running macro.
    (b"{a{a&i:}}a", b""),
    (b'{b{a&i:}}{ab"old"}&a', b""),
    (b"{a{a}i}&a:", b""),
    (b"{a{ai:}xx}&aa", b""),
    (b"{a{aiiii:}ii:}&aa", b""),
    (b"{a&{a:d}iiiiii}aaa", b""),
    # Partners outside the macro body count as none.
    (b"{a[}&a]", b""),
    (b"{a]}&i[a", b""),
    (b"{a(}&ia)", b""),
    (b"{a)}&(a", b""),
    (b'{a"}a"', b""),
    (b"{a{b}a}", b""),
    (b"[{a]}&ia", b""),
    # "$" and "s" on tiny and empty stacks.
    (b"$s:", b""),
    (b"&$:s:", b""),
    (b"&i&ii$:x:s:x:", b""),
    (b"|$s|&$n:", b""),
    (b"&&s$s$n:", b""),
    (b"&&si[&i]", b""),
    (b"&&Xi[&i]", b""),
    (b"&&&&&&&&&&&&&&&&$n:", b""),
    # "t" onto a full other stack.
    (b"|&&&&&&&&&&&&&&&&|&it|n:", b""),
    (b"&i[t]", b""),
    # Budgets that end inside folded runs.
    (b"&iiiiiiii:,,,,:....:<<<<:ddd:&qqq:~~~:", b""),
    (b"&iiii[d,,,.]", b""),
    # Division by zero in the middle of a straight-line block.
    (b"&&i&iii/:x%:&/:", b""),
    (b"&ii&/:", b""),
    (b"&i&&ii+/:i", b""),
    # Input, also inside macros and raw.
    (b"'':`:`:", b"12\n$ff\nA\n\xc3\xa9\n"),
    (b"{a'}&a:a:", b"1\n2"),
    (b'{\'"M"}_\':\'', b"7\n"),
    # Line feeds, which a terminal sink flushes at once.
    (b'&iiiiiiiiii_;;"x";', b""),
    (b"&iiiiiiiiii[;d]", b""),
    # Hot innermost loops of built-in commands, which the native tier
    # compiles: counting down with output, a divisor that reaches 0,
    # stacks that grow at either end until memory or steps run out, cells
    # moved between the stacks, "s" on one, two and three cells, folded and
    # unfolded arithmetic, until loops, a line feed per round.
    (b"&iiiiiiiiii[d:]", b""),
    (b"&iiiiiiii&i,,,,,,,,[/x@d@]", b""),
    (b"&iiiii&iiiiiii,,[%:x@d@]", b""),
    (b"&i[n]", b""),
    (b"&i[t]", b""),
    (b"&i[$&i]", b""),
    (b"&iiiiiiii[t|x|d]", b""),
    (b"|&|&iiiiiiiii[t|+XX|d]|:", b""),
    (b"&iiiii&iiiiiii&iiiiiiiii[d$]", b""),
    (b"&i[s]", b""),
    (b"&i&ii[sd]", b""),
    (b"&iii&ii&i[sd]", b""),
    (b"&iii&iiiiiiiiii,[@qi<~.,i@d]x:", b""),
    (b"&i&iiiiiiiiiii,,[@&iii*XXi@d]x:", b""),
    (b"&ii&iii&iiiii&iiiiiii[@X&i+@d]:", b""),
    (b"&iiiiiiii,,&&(xxd&=)xx:", b""),
    (b"&iiiiiiii,,&&(xxd&iiii>)xx:", b""),
    (b"&iiiiiiii,,,,[d;]", b""),
    (b"&iiiii,,[d:&iiiii,;x]", b""),
    (b"&i[]", b""),
    (b"&()", b""),
    # Output past the console's buffer: numbers of five digits, and
    # characters of three UTF-8 bytes between them.
    (b"&d[::::::::::::::::]", b""),
    (b"&d,[:;:;:;:;]", b""),
    # Loops the tier leaves to the fast loop: the round ends on the other
    # stack, more cells than registers, a skip, a raw character.
    (b"&iiii|&iii|[d|]", b""),
    (b"&i[nnnnnnnxxxxxxx]", b""),
    (b"&iii[nnnnnnxxxxxxd]", b""),
    (b"&iiiiii[d?i]", b""),
    (b"{dx}&iiii[_d]", b""),
    # The same loop entered again: in a macro, in an outer loop, and after
    # a character of its body became a macro or stopped being one.
    (b"{L&iiiiiiii[d:]x}LLL", b""),
    (b"&iiii[&iiiiii[d]xd]", b""),
    (b"&ii[&iiiiiiii[d.]x{.d}d]", b""),
    (b"{.d}&ii[&iiiiiiii,[d.]x{.}d]", b""),
    # Loops that open a macro body: named "_" (the byte before the body is
    # no raw flag), with "[" a macro, redefined inside an outer loop.
    (b"{L[d:]}&iiiii,,LL", b""),
    (b"{_[d:]}&iiii,,_&ii_", b""),
    (b"{[&ii}{_[d]}&iii_", b""),
    (b"{L(:i)}&LL", b""),
    (b"&iiiii,,,[{L[d]}&ii,,Lxd]", b""),
    # Two loops of one body, one at the body's offset of the other's place
    # in the buffer, compiled by heat.
    (b"{Z[i[x]d]}&dZ", b""),
    (b"{M&i[&[]:i]}M", b""),
    (b"{P[d[n;]d]}&iP", b""),
]

# Choices: none (all from the generator), single steps, the smallest
# memory limit, a step limit of a few steps; then, with no breakpoints and
# loops compiled after two back jumps, budgets of 5, 14, 44 and 300 steps;
# with loops compiled at once, a memory limit of 64 bytes and budgets of 8
# and 52 steps; with line feeds written as they are, a budget of 14; and by
# heat with a sample every 16 steps, budgets of 5 and 7.
ENGINE_CHOICES = [b"", b"\x01" * 96, b"\x01\x01\x00\x00" + b"\x01" * 16,
                  b"\x00\x05\x01\x01" + b"\x03" * 16,
                  b"\x09\x01\x01\x01" + b"\x01\x37\x01\x7a\x01\x3b\x01\x1d" * 8,
                  b"\x01\x01\x00\x01\x01" + b"\x01\x4a\x01\x5b" * 16,
                  b"\x01\x05\x01\x01" + b"\x01\x7a" * 16,
                  b"\x01\x01\x01\x04" + b"\x01\x34\x01\x56" * 16]


# Sessions of the debug adapter, for dap_fuzzer: each a list of requests,
# framed and sent in pieces of 1, 7 and 256 bytes. "program" is the program's
# text (the fuzzer writes it to a file).
DAP_SESSIONS = [
    ['{"seq":1,"type":"request","command":"initialize","arguments":{"linesStartAt1":true}}',
     '{"seq":2,"type":"request","command":"launch","arguments":{"program":"{a&i:}&iii[ad]",'
     '"stopOnEntry":true}}',
     '{"seq":3,"type":"request","command":"setBreakpoints","arguments":{"source":{"path":"p"},'
     '"breakpoints":[{"line":1,"column":4}]}}',
     '{"seq":4,"type":"request","command":"configurationDone"}',
     '{"seq":5,"type":"request","command":"threads"}',
     '{"seq":6,"type":"request","command":"stackTrace","arguments":{"threadId":1}}',
     '{"seq":7,"type":"request","command":"scopes","arguments":{"frameId":0}}',
     '{"seq":8,"type":"request","command":"variables","arguments":{"variablesReference":1}}',
     '{"seq":9,"type":"request","command":"stepIn","arguments":{"threadId":1}}',
     '{"seq":10,"type":"request","command":"next","arguments":{"threadId":1}}',
     '{"seq":11,"type":"request","command":"continue","arguments":{"threadId":1}}',
     '{"seq":12,"type":"request","command":"disconnect"}'],
    ['{"seq":1,"type":"request","command":"initialize"}',
     '{"seq":2,"type":"request","command":"launch","arguments":{"program":"&i[]","maxSteps":500}}',
     '{"seq":3,"type":"request","command":"configurationDone"}',
     '{"seq":4,"type":"request","command":"pause","arguments":{"threadId":1}}',
     '{"seq":5,"type":"request","command":"exceptionInfo","arguments":{"threadId":1}}',
     '{"seq":6,"type":"request","command":"breakpointLocations","arguments":{"source":{},"line":1}}',
     '{"seq":7,"type":"request","command":"terminate"}'],
    ['{"seq":1,"type":"request","command":"launch","arguments":{"program":"/dev/stdin"}}',
     '[1,2]', 'not json'],
]


# Sessions of the language server, for lsp_fuzzer, sent as the adapter's are.
LSP_OPEN = ('{"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":'
            '{"uri":"file:///p.ds","languageId":"duostack","version":1,'
            '"text":"#!/bin/duostack\\n{a&i:}a[\\n\\"\\u00e9\\ud83d\\ude00\\" {b{c]}}_a\\r\\n)"}}}')
LSP_AT = '"params":{"textDocument":{"uri":"file:///p.ds"},"position":{"line":1,"character":%d}}'
LSP_SESSIONS = [
    ['{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{}}}',
     '{"jsonrpc":"2.0","method":"initialized","params":{}}',
     LSP_OPEN,
     '{"jsonrpc":"2.0","id":2,"method":"textDocument/hover",' + LSP_AT % 1 + '}',
     '{"jsonrpc":"2.0","id":3,"method":"textDocument/definition",' + LSP_AT % 6 + '}',
     '{"jsonrpc":"2.0","id":4,"method":"textDocument/documentSymbol",'
     '"params":{"textDocument":{"uri":"file:///p.ds"}}}',
     '{"jsonrpc":"2.0","id":5,"method":"textDocument/semanticTokens/full",'
     '"params":{"textDocument":{"uri":"file:///p.ds"}}}',
     '{"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":'
     '{"uri":"file:///p.ds","version":2},"contentChanges":[{"range":{"start":{"line":2,'
     '"character":3},"end":{"line":2,"character":9}},"text":"]["},{"text":"{x\\"}"}]}}',
     '{"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":6}}',
     '{"jsonrpc":"2.0","id":6,"method":"textDocument/hover",' + LSP_AT % 2 + '}',
     '{"jsonrpc":"2.0","method":"textDocument/didClose","params":{"textDocument":'
     '{"uri":"file:///p.ds"}}}',
     '{"jsonrpc":"2.0","id":7,"method":"shutdown"}',
     '{"jsonrpc":"2.0","method":"exit"}'],
    ['{"jsonrpc":"2.0","id":"a","method":"initialize","params":{"capabilities":{"general":'
     '{"positionEncodings":["utf-8","utf-16"]}}}}',
     LSP_OPEN,
     '{"jsonrpc":"2.0","id":"b","method":"textDocument/hover",' + LSP_AT % 7 + '}',
     '[1,2]', 'not json', '{"jsonrpc":"2.0","id":8}', '{"jsonrpc":"2.0","id":9,"method":"x"}',
     '{"jsonrpc":"2.0","id":10,"result":null}'],
    ['{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}', LSP_OPEN,
     '{"jsonrpc":"2.0","id":2,"method":"textDocument/hover","params":{"textDocument":'
     '{"uri":"file:///p.ds"},"position":{"line":1e300,"character":-2.5}}}',
     '{"jsonrpc":"2.0","id":3,"method":"textDocument/definition","params":{"textDocument":'
     '{"uri":"file:///p.ds"},"position":{"line":0,"character":18446744073709551615}}}'],
]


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
    run, console, engine = out / "run", out / "console", out / "engine"

    for example in sorted((source_dir / "examples").glob("*.txt")):
        write(run, example.read_bytes().replace(b"\0", b"\n"))
        write(engine, example.read_bytes().replace(b"\0", b"\n"))

    for case_file in sorted((source_dir / "tests").rglob("*.case")):
        case = read_case(case_file)
        program = case.get("program", b"")
        if "program-file" in case:
            program = (source_dir / case["program-file"].decode("latin-1")).read_bytes()
        stdin = case.get("stdin", b"")
        if program or stdin:
            write(run, program.replace(b"\0", b"\n") + b"\0" + stdin)
            write(engine, program.replace(b"\0", b"\n") + b"\0" + stdin)
        if stdin:
            write(console, b"\0" + stdin)

    for program, stdin in ENGINE_PROGRAMS:
        for choices in ENGINE_CHOICES:
            write(engine, program + b"\0" + stdin + b"\0" + choices)

    # Inputs that once found a difference between the loops stay as seeds.
    for found in sorted((source_dir / "fuzz" / "regressions" / "engine").iterdir()):
        write(engine, found.read_bytes())

    for session in DAP_SESSIONS:
        stream = b"".join(b"Content-Length: %d\r\n\r\n%s" % (len(m), m.encode()) for m in session)
        for piece in (0, 6, 255):
            write(out / "dap", bytes([piece]) + stream)
    write(out / "dap", b"\x03Content-Length: 99999999999999999999\r\n\r\n")
    write(out / "dap", b"\xff" + b"\r\n\r" * 4000)

    for session in LSP_SESSIONS:
        stream = b"".join(b"Content-Length: %d\r\n\r\n%s" % (len(m.encode()), m.encode())
                          for m in session)
        for piece in (0, 6, 255):
            write(out / "lsp", bytes([piece]) + stream)
    write(out / "lsp", b"\x03Content-Length: -5\r\n\r\n")
    for found in sorted((source_dir / "fuzz" / "regressions" / "lsp").iterdir()):
        write(out / "lsp", found.read_bytes())

    for sequence in [b"\xc3\xa9\n", b"\xe2\x82\xac\n", b"\xf0\x9f\x98\x80\n", b"\x80\n",
                     b"\xef\xbb\xbfx\n", b"\xef\xc0\x80\n", b"\xed\xa0\xbd\n", b"\xc3",
                     b"12\r\n-$fF\n%101\n \t+7x\n"]:
        write(console, b"\x02" + sequence)


if __name__ == "__main__":
    main()
