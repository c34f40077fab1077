#!/usr/bin/env python3
"""Compile time against input size: is `tulo compile` linear in the source?

  bench/compile/scaling.py [--tulo PATH] [--python PATH | --debian] [--python-version 3.14]
                           [--repeat R] [--scale F] [--only TEXT] [--timeout S]

Generates stress modules at doubling sizes (two for most inputs), and times
`tulo compile -j1` on each (its CPU time, user and system, best of R runs, process start
included) beside CPython's own `compile()` of the same source in one process (its CPU time,
best of R runs as well, but no more runs once they have taken 2 s: CPython is slower than
linear on several of these). CPU time rather than elapsed time, so that the ratios hold on a
machine that other work shares. A ratio near 2.0
between a size and the one before means linear time; both ratios are printed.

The inputs: a long module of ordinary code, one function with many statements, a long
if/elif chain, a long expression; then many code objects sharing a source line (lambdas and
generator expressions in one list display, lambdas in a function's display, in a call's
arguments, in a dict display, nested lambdas, `x = lambda: 0; ...` statements, comprehensions
repeated on one line), a module with more distinct names than the first 65,536 (classes),
constants alike in length and at both ends (texts, large integers), set displays of
constants (integers, texts, floats, numbers equal across kinds such as 1, 1.0 and True;
assigned, tested with `in` and looped over with `for`; many small ones in one function), and
unclosed f-string openers past the nesting limit (refused). Nesting inputs are compiled once
at CPython's limit and once past it: tulo must refuse exactly what CPython refuses.

--scale multiplies the sizes of the sized inputs (0.1 for an older, slower build; the ratios
stay meaningful while the small size takes a good fraction of a second), --only keeps the
inputs whose label holds TEXT, and --timeout (default 120 s) ends a tulo run that takes
longer, which is then reported as a timeout.
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile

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


# Many code objects on one source line: each is a constant of the same unit, and all have the
# same first line and the same code, so only their positions tell them apart.
def one_line_list(item):
    return lambda count: "x = [" + ", ".join([item] * count) + "]\n"


def lambdas_in_function(count):
    return "def f():\n    return [" + ", ".join(["lambda: 0"] * count) + "]\n"


def lambda_statements(count):
    return "; ".join(["x = lambda: 0"] * count) + "\n"


def lambdas_in_call(count):
    return "f(" + ", ".join(["lambda: 0"] * count) + ")\n"


def lambdas_in_dict(count):
    return "x = {" + ", ".join(f"{i}: lambda: 0" for i in range(count)) + "}\n"


def comprehensions_on_line(count):
    return "; ".join(["x = {a for a in b}; y = (c for c in d)"] * count) + "\n"


def classes(count):  # a distinct name each: past the first 65,536 names of a module
    return "".join(f"class C{i}: pass\n" for i in range(count))


def texts_alike(count):  # the same length and the same first and last eight bytes
    return "x = [" + ", ".join(f"'aaaaaaaaa{i:07d}bbbbbbbbb'" for i in range(count)) + "]\n"


def integers_alike(count):  # the same size and the same lowest digits
    return "x = [" + ", ".join(str((i + 2) << 64) for i in range(count)) + "]\n"


def constant_set(items, line="x = {}\n"):  # a set display of `count` constants in a statement
    return lambda count: line.format("{" + ", ".join(items(i) for i in range(count)) + "}")


def equal_numbers(i):  # equal across kinds: 0.0, 0, False, 1, 1.0, True, 2.0, 2, False, 3, ...
    value, place = divmod(i, 3)
    if place == 2:
        return "True" if value % 2 else "False"
    return f"{value}" if (place == 0) == (value % 2 == 1) else f"{value}.0"


def set_tests(count):  # a frozenset constant each, all of one size, in one code unit
    return "def f(y):\n" + "".join(f"    if y in {{{i}, {i + 1}, '{i}'}}:\n        return {i}\n" for i in range(count))


def fstring_openers(count):  # refused at the nesting limit, however many follow
    return "x = " + 'f"{' * count


SIZED = [
    ("module, lines", long_module, 25_000, 50_000),
    ("function, statements", long_function, 5_000, 10_000),
    ("if/elif chain, arms", elif_chain, 1_000, 2_000),
    ("list display, elements", long_display, 20_000, 40_000),
    ("lambdas on a line", one_line_list("lambda: 0"), 50_000, 100_000),
    ("genexps on a line", one_line_list("(a for a in b)"), 50_000, 100_000),
    ("lambdas in a function", lambdas_in_function, 50_000, 100_000),
    ("lambdas in a call", lambdas_in_call, 50_000, 100_000),
    ("lambdas in a dict", lambdas_in_dict, 50_000, 100_000),
    ("nested lambdas on a line", one_line_list("lambda: lambda: 0"), 25_000, 50_000),
    ("lambda statements, line", lambda_statements, 50_000, 100_000),
    ("comprehensions on a line", comprehensions_on_line, 20_000, 40_000),
    ("classes, distinct names", classes, 50_000, 100_000),
    ("texts alike at both ends", texts_alike, 50_000, 100_000),
    ("integers alike at the end", integers_alike, 50_000, 100_000),
    ("set of integers", constant_set(str), 25_000, 50_000, 100_000, 200_000),
    ("set of texts", constant_set(lambda i: f"'t{i}'"), 25_000, 50_000, 100_000, 200_000),
    ("set of floats", constant_set(lambda i: f"{i}.5"), 25_000, 50_000, 100_000, 200_000),
    ("set of equal numbers", constant_set(equal_numbers), 25_000, 50_000, 100_000, 200_000),
    ("integer in a set", constant_set(str, "y in {}\n"), 25_000, 50_000, 100_000, 200_000),
    ("for over a set", constant_set(str, "for q in {}:\n    pass\n"), 25_000, 50_000, 100_000, 200_000),
    ("set tests in a function", set_tests, 50_000, 100_000),
    ("f-string openers", fstring_openers, 50_000, 100_000),
]
LIMITS = [
    ("nested for loops", nested_blocks, 21, 22),
    ("indentation levels", nested_indent, 99, 100),
    ("nested brackets", nested_parens, 200, 201),
]

CPYTHON_TIMER = """import sys, time
src = open(sys.argv[1], 'rb').read()
best = None
spent = 0.0
for _ in range(int(sys.argv[2])):
    if spent > 2.0:
        break
    t = time.process_time()
    try:
        compile(src, sys.argv[1], 'exec', dont_inherit=True)
        ok = 'compiled'
    except (SyntaxError, RecursionError, MemoryError) as e:
        ok = 'refused: ' + type(e).__name__ + ': ' + str(getattr(e, 'msg', e))
    t = time.process_time() - t
    spent += t
    best = t if best is None else min(best, t)
print(f'{best:.4f} {ok}')
"""


def time_tulo(tulo, version, path, repeat, timeout):
    best, status = None, None
    for _ in range(repeat):
        cache = os.path.join(os.path.dirname(path), "__pycache__")
        subprocess.run(["rm", "-rf", cache], check=True)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        try:
            proc = subprocess.run([tulo, "compile", "-q", "-j1", "--python-version", version, path],
                                  capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, f"timeout after {timeout:g} s"
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        elapsed = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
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
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the sizes of the sized inputs")
    parser.add_argument("--only", help="run only the inputs whose label holds this text")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds a tulo run may take")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tulo-scaling-") as scratch:
        python = chosen_python(args, scratch)

        def run(name, source):
            directory = os.path.join(scratch, name)
            os.makedirs(directory)
            path = os.path.join(directory, "m.py")
            with open(path, "w") as out:
                out.write(source)
            return (time_tulo(args.tulo, args.python_version, path, args.repeat, args.timeout),
                    time_cpython(python, path, args.repeat), len(source))

        def ratio(now, before):
            return "" if now is None or not before else f"{now / before:.2f}"

        print(f"target {args.python_version}; CPU seconds, the best of {args.repeat}; tulo includes its process start")
        print(f"{'input':<26} {'size':>8} {'bytes':>10} {'tulo s':>8} {'x2 ratio':>8} {'compile() s':>11} {'x2 ratio':>8}")
        for index, (label, make, *sizes) in enumerate(SIZED):
            if args.only and args.only not in label:
                continue
            previous = None
            smallest = max(1, round(sizes[0] * args.scale))
            for size in [smallest * (n // sizes[0]) for n in sizes]:  # each twice the one before
                (tulo_s, tulo_status), (cpy_s, cpy_status), length = run(f"s{index}-{size}", make(size))
                tulo_ratio = "" if previous is None else ratio(tulo_s, previous[0])
                cpy_ratio = "" if previous is None else ratio(cpy_s, previous[1])
                previous = (tulo_s, cpy_s)
                shown = "timeout" if tulo_s is None else f"{tulo_s:.3f}"
                same = tulo_status.split(":")[0] == cpy_status.split(":")[0]
                note = "" if tulo_status == cpy_status == "compiled" else (
                    f"  tulo {tulo_status.split(':')[0]}, CPython {cpy_status.split(':')[0]}"
                    + ("" if same else " (DIFFERENT VERDICT)"))
                print(f"{label:<26} {size:>8,} {length:>10,} {shown:>8} {tulo_ratio:>8} {cpy_s:>11.3f} {cpy_ratio:>8}{note}")
        for index, (label, make, limit, past) in enumerate(LIMITS):
            if args.only and args.only not in label:
                continue
            for depth in (limit, past):
                (tulo_s, tulo_status), (cpy_s, cpy_status), _ = run(f"l{index}-{depth}", make(depth))
                same = "same verdict" if tulo_status.split(":")[0] == cpy_status.split(":")[0] else "DIFFERENT VERDICT"
                shown = "timeout" if tulo_s is None else f"{tulo_s:.3f}s"
                print(f"{label:<26} {depth:>8} {shown:>8}  tulo {tulo_status.split(':')[0]}, CPython {cpy_status.split(':')[0]} ({same})")


if __name__ == "__main__":
    main()
