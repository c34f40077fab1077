#!/usr/bin/env python3
"""Compile time against input size: is `tulo compile` linear in the source?

  bench/compile/scaling.py [--tulo PATH] [--python PATH | --debian] [--python-version 3.14]
                           [--repeat R]

Generates stress modules at two sizes each (a long module of ordinary code, one function with
many statements, a long if/elif chain, a long expression, nesting to CPython's limits), then
times `tulo compile -j1` on each (best of R runs, process start included) and CPython's own
`compile()` of the same source in one process. A ratio near 2.0 between the two sizes of a
kind means linear time. Nesting inputs are compiled once at CPython's limit and once past it:
tulo must refuse exactly what CPython refuses.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import add_target_arguments, chosen_python  # noqa: E402


def long_module(lines):
    block = [
        "def f{i}(a, b=1, *args, **kw):",
        "    '''Docstring of f{i}.'''",
        "    total = 0",
        "    for x in range(a):",
        "        if x % 3 == {m}:",
        "            total += x * b",
        "        else:",
        "            total -= kw.get('k{i}', 0)",
        "    return [y for y in args if y] or total",
        "class C{i}(object):",
        "    attr = {i}",
        "    def method(self, v):",
        "        try:",
        "            return self.attr + v",
        "        except (TypeError, ValueError) as e:",
        "            raise RuntimeError(f'bad {{v!r}}: {{e}}') from e",
        "VALUE{i} = {{'a': f{i}(3), 'b': C{i}().method({i})}}",
        "",
    ]
    out = []
    i = 0
    while len(out) < lines:  # whole blocks: the module ends on a complete statement
        out.extend(line.format(i=i, m=i % 3) for line in block)
        i += 1
    return "\n".join(out) + "\n"


def long_function(statements):
    body = [f"    v{i % 50} = v{(i + 7) % 50} + g({i}) if v{(i + 3) % 50} else {i}" for i in range(statements)]
    init = [f"    v{i} = {i}" for i in range(50)]
    return "def f(g):\n" + "\n".join(init + body) + "\n    return v0\n"


def elif_chain(arms):
    lines = ["def f(x):", "    if x == 0:", "        return 0"]
    for i in range(1, arms):
        lines += [f"    elif x == {i}:", f"        return g({i})"]
    lines += ["    else:", "        return -1"]
    return "\n".join(lines) + "\n"


def long_display(elements):  # flat: a list display with an expression per element
    return "x = [\n" + "".join(f"    a{i % 100} * {i} + b,\n" for i in range(elements)) + "]\n"


def nested(depth, header, indent):
    lines = [indent * d + header.format(d=d) for d in range(depth)]
    lines.append(indent * depth + "pass")
    return "\n".join(lines) + "\n"


def nested_blocks(depth):  # statically nested blocks: CPython allows 21 loops, try or with blocks
    return nested(depth, "for i{d} in range(2):", "    ")


def nested_indent(depth):  # indentation levels: the tokenizer allows 100
    return nested(depth, "if x{d}:", " ")


def nested_parens(depth):  # bracket nesting: the tokenizer allows 200
    return "x = " + "(" * depth + "1" + ")" * depth + "\n"


SIZED = [
    ("module, lines", long_module, 25_000, 50_000),
    ("function, statements", long_function, 5_000, 10_000),
    ("if/elif chain, arms", elif_chain, 1_000, 2_000),
    ("list display, elements", long_display, 20_000, 40_000),
]
LIMITS = [
    ("nested for loops", nested_blocks, 21, 22),
    ("indentation levels", nested_indent, 99, 100),
    ("nested brackets", nested_parens, 200, 201),
]

CPYTHON_TIMER = """import sys, time
src = open(sys.argv[1], 'rb').read()
best = None
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    try:
        compile(src, sys.argv[1], 'exec', dont_inherit=True)
        ok = 'compiled'
    except (SyntaxError, RecursionError, MemoryError) as e:
        ok = 'refused: ' + type(e).__name__ + ': ' + str(getattr(e, 'msg', e))
    t = time.perf_counter() - t
    best = t if best is None else min(best, t)
print(f'{best:.4f} {ok}')
"""


def time_tulo(tulo, version, path, repeat):
    best, status = None, None
    for _ in range(repeat):
        cache = os.path.join(os.path.dirname(path), "__pycache__")
        subprocess.run(["rm", "-rf", cache], check=True)
        start = time.perf_counter()
        proc = subprocess.run([tulo, "compile", "-q", "-j1", "--python-version", version, path],
                              capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
        lines = proc.stderr.strip().splitlines()
        status = "compiled" if proc.returncode == 0 else "refused: " + (lines[0] if lines else f"exit {proc.returncode}")
    return best, status


def time_cpython(python, path, repeat):
    out = subprocess.run([python, "-c", CPYTHON_TIMER, path, str(repeat)], capture_output=True,
                         text=True, check=True).stdout.split(" ", 1)
    return float(out[0]), out[1].strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_target_arguments(parser, "3.14")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tulo-scaling-") as scratch:
        python = chosen_python(args, scratch)

        def run(name, source):
            directory = os.path.join(scratch, name)
            os.makedirs(directory)
            path = os.path.join(directory, "m.py")
            with open(path, "w") as out:
                out.write(source)
            return (time_tulo(args.tulo, args.python_version, path, args.repeat),
                    time_cpython(python, path, args.repeat), len(source))

        print(f"target {args.python_version}; times are the best of {args.repeat}; tulo includes its process start")
        print(f"{'input':<24} {'size':>8} {'bytes':>10} {'tulo s':>8} {'x2 ratio':>8} {'compile() s':>11}")
        for index, (label, make, small, large) in enumerate(SIZED):
            first = None
            for size in (small, large):
                (tulo_s, tulo_status), (cpy_s, cpy_status), length = run(f"s{index}-{size}", make(size))
                ratio = "" if first is None else f"{tulo_s / first:.2f}"
                first = tulo_s
                note = "" if tulo_status == cpy_status == "compiled" else f"  tulo {tulo_status}; CPython {cpy_status}"
                print(f"{label:<24} {size:>8,} {length:>10,} {tulo_s:>8.3f} {ratio:>8} {cpy_s:>11.3f}{note}")
        for index, (label, make, limit, past) in enumerate(LIMITS):
            for depth in (limit, past):
                (tulo_s, tulo_status), (cpy_s, cpy_status), _ = run(f"l{index}-{depth}", make(depth))
                same = "same verdict" if tulo_status.split(":")[0] == cpy_status.split(":")[0] else "DIFFERENT VERDICT"
                print(f"{label:<24} {depth:>8} {tulo_s:>8.3f}s  tulo {tulo_status.split(':')[0]}, CPython {cpy_status.split(':')[0]} ({same})")


if __name__ == "__main__":
    main()
