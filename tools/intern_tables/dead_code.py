#!/usr/bin/env python3
"""What the code CPython compiles and then drops leaves in the module's interning: a table of
kinds of dead code, kinds of holder of a text inside it and shapes of an equal live constant,
each probed in a fresh process of every target and compared with tulo.

    python3 tools/intern_tables/dead_code.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                             [--only REGEX] [--failures] [--json OUT] [-j 4]
    python3 tools/intern_tables/dead_code.py --fixture tests/data/marshal/dead_code_312.txt

CPython compiles the bodies of `if 0:`, `while 0:`, `if not __debug__:`, the `else` of `if 1:`,
the code after `return`, `raise`, `break`, `continue` and an endless loop, and the dead
operands of `and`, `or` and conditional expressions; it builds their code objects and drops
them (and their constants) only later. Building them interns their names, local names and
name-character constants, and their tuples go through the module's constant cache like any
other, so a live constant of the same text can be written otherwise than without the dead code:
interned, sharing a tuple, or as a frozenset of its own. Each probe is a module holding a text
in one holder (a parameter, a local, a global, a closure variable, a dotted import, a
constant, a class attribute, a type alias or parameter, a lambda, a generator expression, ...)
inside one kind of dead code, beside one shape of live constant of that text (a constant set
display in two class bodies, a tuple constant, a string constant, ...) before or after it (or
between the two class bodies).

CPython's side: Debian's 3.13.15, 3.14.8 and 3.15.0 and pyenv's native 3.12.1, each writing
every probe in a fresh process (../release_judge/fresh.py). 3.13 to 3.15 are compared byte for
byte. On 3.12, whose native build differs from the target in its bytecode and location tables
here and there, a probe counts as matching where the streams are equal once the bytes of
co_code, the location and exception tables and the first line numbers are set aside (the
strings, tuples, frozensets, their types, reference flags and back-references stay).
"""
import os
import re
import shutil
import sys
import tempfile

import probe_tables
from probe_streams import fresh_streams, tulo_streams, write_probe_fixture
from probe_tables import GOOD, ROOT, TARGETS  # noqa: F401 (the tables beside import them from here)

sys.path.insert(0, os.path.join(ROOT, "tools", "marshal_fixtures"))
from mdump import Reader  # noqa: E402


def indent(text, levels=1):
    return "\n".join("    " * levels + line if line else line for line in text.split("\n"))


# Kinds of dead code: a statement body (`stmt`) or an expression (`expr`) put where CPython
# compiles it and then drops it.
DEAD = {
    "if-0": ("stmt", lambda b: "if 0:\n" + indent(b)),
    "if-false": ("stmt", lambda b: "if False:\n" + indent(b)),
    "while-0": ("stmt", lambda b: "while 0:\n" + indent(b)),
    "not-debug": ("stmt", lambda b: "if not __debug__:\n" + indent(b)),
    "else-of-true": ("stmt", lambda b: "if 1:\n    pass\nelse:\n" + indent(b)),
    "after-return": ("stmt", lambda b: "def h():\n    return\n" + indent(b)),
    "after-raise": ("stmt", lambda b: "def h():\n    raise E\n" + indent(b)),
    "after-break": ("stmt", lambda b: "for q in r:\n    break\n" + indent(b)),
    "after-continue": ("stmt", lambda b: "while r:\n    continue\n" + indent(b)),
    "after-endless-loop": ("stmt", lambda b: "def h():\n    while 1:\n        pass\n" + indent(b)),
    "if-0-in-function": ("stmt", lambda b: "def h():\n    if 0:\n" + indent(b, 2)),
    "if-0-in-class": ("stmt", lambda b: "class H:\n    if 0:\n" + indent(b, 2)),
    "while-1-else": ("stmt", lambda b: "while 1:\n    pass\nelse:\n" + indent(b)),
    "if-empty-tuple": ("stmt", lambda b: "if ():\n" + indent(b)),
    "after-return-beside-string": ("stmt", lambda b: "def h():\n    y = '$W'\n    return\n" + indent(b)),
    "after-return-beside-tuple": ("stmt", lambda b: "def h():\n    y = ('$W',)\n    return\n" + indent(b)),
    "after-returned-string": ("stmt", lambda b: "def h():\n    return '$W'\n" + indent(b)),
    "if-0-in-class-beside-string": ("stmt", lambda b: "class H:\n    y = '$W'\n    if 0:\n" + indent(b, 2)),
    "and": ("expr", lambda e: "x = 0 and (" + e + ")"),
    "or": ("expr", lambda e: "x = 1 or (" + e + ")"),
    "if-expression-body": ("expr", lambda e: "x = (" + e + ") if 0 else 1"),
    "if-expression-else": ("expr", lambda e: "x = 1 if 1 else (" + e + ")"),
}

# Holders of the text $T: a statement, or an expression (which stands as a statement too).
HOLDERS = {
    "parameter": ("stmt", "def g($T):\n    pass"),
    "keyword-only": ("stmt", "def g(*, $T):\n    pass"),
    "two-parameters": ("stmt", "def g($T, $U):\n    pass"),
    "local": ("stmt", "def g():\n    $T = 1"),
    "global-load": ("stmt", "def g():\n    return $T"),
    "global-declared": ("stmt", "def g():\n    global $T\n    $T = 1"),
    "closure": ("stmt", "def g():\n    $T = 1\n    def k():\n        return $T\n    return k"),
    "string-constant": ("stmt", "def g():\n    return '$T'"),
    "tuple-constant": ("stmt", "def g():\n    return ('$T',)"),
    "set-constant": ("stmt", "def g():\n    return {'$T', 'c.', 'd.'}"),
    "dotted-import": ("stmt", "def g():\n    import $T.b"),
    "class-attribute": ("stmt", "class G:\n    $T = 1"),
    "class-method": ("stmt", "class G:\n    def $T(self):\n        pass"),
    "annotation": ("stmt", "def g(a: $T):\n    pass"),
    "type-alias": ("stmt", "type G = $T"),
    "type-parameter": ("stmt", "def g[$T]():\n    pass"),
    "unit-string": ("stmt", "y = '$T'"),
    "unit-tuple": ("stmt", "y = ('$T',)"),
    "unit-keyword": ("stmt", "f($T=1)"),
    "from-import": ("stmt", "def g():\n    from a import $T"),
    "call-keyword": ("stmt", "def g():\n    f($T=1)"),
    "attribute": ("stmt", "def g():\n    return x.$T"),
    "nested-class": ("stmt", "class G:\n    class $T:\n        pass"),
    "class-in-function": ("stmt", "def g():\n    class $T:\n        pass"),
    "generic-class": ("stmt", "class G[$T]:\n    pass"),
    "lambda-parameter": ("expr", "lambda $T: 0"),
    "lambda-default": ("expr", "lambda a=$T: 0"),
    "lambda-name": ("expr", "lambda: $T"),
    "lambda-constant": ("expr", "lambda: '$T'"),
    "generator": ("expr", "($T for $T in z)"),
    "comprehension": ("expr", "[$T for $T in z]"),
}

# The live constants of the text, and what their text is made of ($T, or the dotted name).
WITNESSES = {
    "sets": "class A: {'$W', 'c.', 'd.'}\nclass B: {'$W', 'c.', 'd.'}",
    "tuple-sets": "class A: {('$W',), 'c.', 'd.'}\nclass B: {('$W',), 'c.', 'd.'}",
    "function-tuple": "def f():\n    return ('$W',)",
    "function-two-tuple": "def f():\n    return ('$W', '$U')",
    "function-string": "def f():\n    return '$W'",
    "module-string": "y = '$W'",
    "module-tuple": "y = ('$W',)",
}

# Texts: a fresh name of name characters, and one that is not (a non-ASCII name).
TEXTS = {"ascii": ("rust", "iron"), "non-ascii": ("\u00f1ame", "\u00f1ew"), "latin1-char": ("\u00e9", "\u00fc")}

# The text of the live constants, where the holder makes another of $T: an imported module's
# dotted name, a nested class's qualified name.
WITNESS_TEXT = {"dotted-import": "$T.b", "nested-class": "G.$T", "class-in-function": "g.<locals>.$T"}


class Probe:
    # `around`: a function of the dead code's statements giving the statements that stand in its
    # place (finally_copies.py puts them in a `finally` body), and the key's part that says so.
    def __init__(self, dead, holder, text, witness, position, around=None, around_key=None):
        self.dead, self.holder, self.text, self.witness, self.position = dead, holder, text, witness, position
        self.around_key = around_key
        t, u = TEXTS[text]
        kind, wrap = DEAD[dead]
        _, body = HOLDERS[holder]
        body = body.replace("$T", t).replace("$U", u)
        w = WITNESS_TEXT.get(holder, "$T").replace("$T", t)
        live = WITNESSES[witness].replace("$W", w).replace("$U", u)
        dead_code = wrap(body).replace("$W", w)
        if around is not None:
            dead_code = around(dead_code)
        if position == "between":
            first, second = live.split("\n", 1)
            parts = [first, dead_code, second]
        else:
            parts = [live, dead_code] if position == "before" else [dead_code, live]
        self.source = "\n".join(parts) + "\n"

    def key(self):
        parts = [self.dead, self.holder, self.text, self.witness, self.position]
        return "/".join(parts + ([self.around_key] if self.around_key else []))


def probes_of(version):
    minor = int(version.split(".")[1])
    out = []
    for dead, (dkind, _) in DEAD.items():
        for holder, (hkind, _) in HOLDERS.items():
            if dkind == "expr" and hkind != "expr":
                continue
            if holder in ("type-alias", "type-parameter", "generic-class") and minor < 12:
                continue
            for text in TEXTS:
                for witness in WITNESSES:
                    if witness == "sets" and text == "non-ascii":
                        continue  # a set's member interning replaces only name characters
                    for position in ("before", "after") + (("between",) if witness in ("sets", "tuple-sets") else ()):
                        out.append(Probe(dead, holder, text, witness, position))
    return out


def normalized(stream):
    """The stream as a listing without the bytes that 3.12.1's code generator gives otherwise
    than the target: co_code, the location and exception tables, the first line numbers and the
    code objects' argument words (their stack size)."""
    out = []
    Reader(stream, out).obj(0)
    lines = []
    for line in out:
        line = line[7:]  # the offset
        line = re.sub(r"^(\s*)(code|linetable|exceptiontable): (s\*?)( ref#\d+)? .*$", r"\1\2: \3\4", line)
        line = re.sub(r"^(\s*)firstlineno: .*$", r"\1firstlineno", line)
        line = re.sub(r" args=\(.*\)$", "", line)
        lines.append(line)
    return "\n".join(lines)


def run_target(version, probes, tulo, keep_streams=False):
    work = tempfile.mkdtemp(prefix=f"dead-code-{version}-")
    names = [f"p{i:05d}.py" for i in range(len(probes))]
    sources = [probe.source.encode() for probe in probes]
    results = {}
    for probe, ours, theirs in zip(probes, tulo_streams(tulo, version, work, names, sources),
                                   fresh_streams(version, names, sources)):
        if ours is None or theirs is None:
            outcome = "both-refuse" if ours is None and theirs is None else (
                "cpython-refuses" if theirs is None else "tulo-refuses")
        elif ours == theirs:
            outcome = "same"
        elif version == "3.12" and normalized(ours) == normalized(theirs):
            outcome = "same-objects"
        else:
            outcome = "differs"
        results[probe.key()] = {"source": probe.source, "outcome": outcome}
        if keep_streams and outcome == "differs":
            results[probe.key()]["streams"] = (ours, theirs)
    shutil.rmtree(work)
    return results



# The 3.12 probes kept as the fixture of tests/pipeline/pipeline_test.cpp (3.12's regression
# programs compare code objects alone): each one whose stream 3.12.1 writes as the target does
# (no loop, `with`, `assert` or comprehension, whose locations it gives otherwise).
FIXTURE_312 = [
    "if-0/parameter/non-ascii/function-tuple/after",
    "after-return/dotted-import/ascii/tuple-sets/before",
    "and/lambda-parameter/non-ascii/module-tuple/after",
    "while-0/type-alias/non-ascii/function-tuple/before",
    "if-0-in-class/global-load/non-ascii/module-tuple/after",
    "else-of-true/keyword-only/non-ascii/tuple-sets/before",
]
FIXTURE_HEADER = """\
# The marshal streams pyenv's native 3.12.1 writes in a fresh process for modules that hold a
# text in code that CPython builds and then drops (dead code) beside a live constant of that
# text: the dropped unit's name tuple is the object of the equal tuple constant. Written by
# tools/intern_tables/dead_code.py --fixture.
"""


def write_fixture(path):
    write_probe_fixture(path, FIXTURE_HEADER, probes_of("3.12"), FIXTURE_312)


def main():
    return probe_tables.main(__doc__, "dead/holder/text/witness/position", probes_of, run_target,
                             [("dead code", 0, DEAD), ("holder", 1, HOLDERS)],
                             fixture=("tests/data/marshal/dead_code_312.txt", write_fixture))


if __name__ == "__main__":
    sys.exit(main())
