#!/usr/bin/env python3
"""Dead code in a `finally` body: a table of every kind of dead code of dead_code.py, every holder
of a text inside it and every way out of the `try` that compiles the body once more, beside a
live constant of the text, each probed in a fresh process of every target and compared with tulo.

    python3 tools/intern_tables/finally_copies.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                                  [--only REGEX] [--failures] [--json OUT] [-j 12]
    python3 tools/intern_tables/finally_copies.py --fixture tests/data/marshal/finally_copies_312.txt

CPython compiles a `finally` body once for each way out of its `try`: the normal path, the
handler of the exceptional path, and each `return`, `break` or `continue` that leaves through it
(through every `finally` between it and its target). Each copy builds the code objects of the
dead code in it, which go through the module's constant cache and interning like those of dead
code anywhere (dead_code.py). Each probe is a dead_code.py probe (a kind of dead code holding a
text in one holder, beside a live constant of the text) whose dead code stands in a `finally`
body, in one of the WAYS. The live constants are those of dead_code.py that show the holders
(SHAPES): a module's tuple before the `try`, a function's tuple of two names after it, and the
frozensets of two class bodies around it.

CPython's side as in dead_code.py: Debian's 3.13.15, 3.14.8 and 3.15.0 and pyenv's native 3.12.1,
each writing every probe in a fresh process; on 3.12 a probe counts as matching where the
streams are equal but for the bytes 3.12.1's code generator gives otherwise than the target
(folds.py, `objects`). A run of the four targets takes about five minutes at -j 12. --fixture
writes 3.12.1's streams of a few probes for the unit test of 3.12 (tests/pipeline/pipeline_test.cpp),
whose regression programs compare code objects alone.
"""
import sys

import probe_tables
from dead_code import DEAD, HOLDERS, TEXTS, Probe, indent, probes_of
from folds import run
from probe_streams import write_probe_fixture

# Ways out of a `try` whose `finally` body is $F (a line of its own, indented where it stands).
WAYS = {
    "normal": "try:\n    pass\nfinally:\n    $F",
    "exception": "try:\n    f()\nfinally:\n    $F",
    "return": "def w():\n    try:\n        return 1\n    finally:\n        $F",
    "return-none": "def w():\n    try:\n        return\n    finally:\n        $F",
    "break": "for q in r:\n    try:\n        break\n    finally:\n        $F",
    "continue": "for q in r:\n    try:\n        continue\n    finally:\n        $F",
    "break-and-continue": "while r:\n    try:\n        if q:\n            break\n        continue\n    finally:\n        $F",
    "nested-try-inner": "def w():\n    try:\n        try:\n            return\n        finally:\n            $F\n    finally:\n        pass",
    "nested-try-outer": "def w():\n    try:\n        try:\n            return\n        finally:\n            pass\n    finally:\n        $F",
    "with-inside": "def w():\n    try:\n        with c:\n            return\n    finally:\n        $F",
    "inside-with": "def w():\n    with c:\n        try:\n            return\n        finally:\n            $F",
    "except-beside": "try:\n    pass\nexcept E:\n    pass\nfinally:\n    $F",
    "except-star-beside": "try:\n    pass\nexcept* E:\n    pass\nfinally:\n    $F",
    "else-beside": "try:\n    pass\nexcept E:\n    pass\nelse:\n    pass\nfinally:\n    $F",
    "finally-in-finally": "try:\n    pass\nfinally:\n    try:\n        pass\n    finally:\n        $F",
    "generator": "def w():\n    try:\n        yield\n    finally:\n        $F",
}

# The live constants and their places (dead_code.py's WITNESSES and positions) that the table keeps.
SHAPES = (("module-tuple", "before"), ("function-two-tuple", "after"), ("tuple-sets", "between"), ("sets", "between"))


def in_way(way, code):
    """The dead code `code` (statements at column 0) as the `finally` body of the way."""
    lines = WAYS[way].split("\n")
    at = next(i for i, line in enumerate(lines) if line.strip() == "$F")
    depth = (len(lines[at]) - len(lines[at].lstrip())) // 4
    return "\n".join(lines[:at] + [indent(code, depth)] + lines[at + 1:])


def finally_probes(version):
    minor = int(version.split(".")[1])
    out = []
    for probe in probes_of(version):
        if (probe.witness, probe.position) not in SHAPES:
            continue
        for way in WAYS:
            if way == "except-star-beside" and minor < 11:
                continue
            out.append(Probe(probe.dead, probe.holder, probe.text, probe.witness, probe.position,
                             around=lambda code, way=way: in_way(way, code), around_key=way))
    return out


# The 3.12 probes kept as the fixture of tests/pipeline/pipeline_test.cpp: a holder of each kind
# and every way out, each one whose stream 3.12.1 writes as the target does.
FIXTURE_312 = [
    "if-0/lambda-name/non-ascii/module-tuple/before/normal",
    "if-0/dotted-import/ascii/tuple-sets/between/exception",
    "if-0/parameter/non-ascii/tuple-sets/between/return",
    "while-0/local/non-ascii/module-tuple/before/return-none",
    "after-continue/closure/non-ascii/tuple-sets/between/break-and-continue",
    "if-0/keyword-only/non-ascii/module-tuple/before/nested-try-inner",
    "not-debug/global-load/non-ascii/module-tuple/before/nested-try-outer",
    "if-0/from-import/non-ascii/tuple-sets/between/except-beside",
    "if-0/type-alias/non-ascii/module-tuple/before/except-star-beside",
    "else-of-true/global-declared/non-ascii/module-tuple/before/else-beside",
    "and/lambda-parameter/non-ascii/module-tuple/before/finally-in-finally",
    "if-0/two-parameters/non-ascii/function-two-tuple/after/generator",
]
FIXTURE_HEADER = """\
# The marshal streams pyenv's native 3.12.1 writes in a fresh process for modules that hold a
# text in dead code inside a `finally` body, compiled once for each way out of its `try`, beside
# a live constant of that text: each copy's dropped unit takes part in the constant cache.
# Written by tools/intern_tables/finally_copies.py --fixture.
"""


def write_fixture(path):
    write_probe_fixture(path, FIXTURE_HEADER, finally_probes("3.12"), FIXTURE_312)


def main():
    return probe_tables.main(__doc__, "dead/holder/text/witness/position/way", finally_probes, run,
                             [("way", 5, WAYS), ("dead code", 0, DEAD), ("holder", 1, HOLDERS), ("text", 2, TEXTS)],
                             fixture=("tests/data/marshal/finally_copies_312.txt", write_fixture), jobs=12)


if __name__ == "__main__":
    sys.exit(main())
