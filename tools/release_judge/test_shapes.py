#!/usr/bin/env python3
"""Self-test of the shape detectors (inside.py, SHAPES) that tell the listed release-note changes
apart: each source snippet must show the shapes it names and must not show those it rules out.

    test_shapes.py [--agree] [-v]

Each snippet is detected inside Debian's build of every version it lists (3.13 stands for the
3.12 fixes, whose shapes the 3.12 judge finds there; t-strings need 3.14), as the judge does.
--agree also asks the oracle (`oracle VERSION agree`) whether the target's two builds differ on
the snippets that say so, and checks that they do (or do not): that the shape is where the
builds part, and only there. Exit status 0 when every check holds.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import releases  # noqa: E402
TARGET_PYTHON = releases.TARGET_PYTHON

L31 = ", ".join(str(i) for i in range(31))
L30 = ", ".join(str(i) for i in range(30))
T, F, S = "3.14 3.15", "3.13 3.14 3.15", "3.14"  # where t-strings parse; everywhere; 3.14 only

# (name, versions, source, shapes it must show, shapes it must not show, do the builds differ
# on 3.14/3.15: {version: bool} or None where not checked). A shape where the builds agree is
# harmless (3.15's two builds both fold a long display a comprehension iterates).
CASES = [
    # a 31+-item constant display under for/in
    ("for over a 31-list", F, f"for x in [{L31}]: pass\n", ["long-constant-display"], [],
     {"3.14": True, "3.15": True}),
    ("for over a 30-list", F, f"for x in [{L30}]: pass\n", [], ["long-constant-display"],
     {"3.14": False, "3.15": False}),
    ("in a 31-set", F, f"y = 1 in {{{L31}}}\n", ["long-constant-display"], [], {"3.14": True, "3.15": True}),
    ("not in a 31-list", F, f"y = 1 not in [{L31}]\n", ["long-constant-display"], [], {"3.14": True, "3.15": True}),
    ("comprehension over a 31-list", F, f"y = [x for x in [{L31}]]\n", ["long-constant-display"], [],
     {"3.14": True, "3.15": False}),
    ("for over a 31-tuple", F, f"for x in ({L31}): pass\n", ["long-constant-display"], [],
     {"3.14": True, "3.15": True}),
    ("comprehension over a 31-tuple", F, f"y = [x for x in ({L31})]\n", ["long-constant-display"], [],
     {"3.14": True, "3.15": False}),
    ("in a 31-tuple", F, f"y = 1 in ({L31})\n", [], ["long-constant-display"], {"3.14": False, "3.15": False}),
    # `yield from` starts with GET_ITER on 3.15 (not 3.14): its long displays fold there alone
    ("yield from a 31-list", F, f"def g():\n    yield from [{L31}]\n", [], [], {"3.14": False, "3.15": True}),
    ("yield from a 31-list (3.15)", "3.15", f"def g():\n    yield from [{L31}]\n", ["long-constant-display"], [],
     None),
    ("yield from a 31-list (3.14)", "3.14", f"def g():\n    yield from [{L31}]\n", [], ["long-constant-display"],
     None),
    ("yield from a 31-tuple of strings in a lambda", "3.15",
     "f = lambda: (yield from (" + ", ".join(repr(str(i)) for i in range(31)) + "))\n", ["long-constant-display"],
     [], {"3.15": True}),
    ("yield from a 31-set, nested", "3.15", f"def g():\n    x = yield from (yield from {{{L31}}})\n",
     ["long-constant-display"], [], {"3.15": True}),
    ("a 31-list starred in a generator expression", "3.15", f"g = (*[{L31}] for x in y)\n",
     ["long-constant-display"], [], {"3.15": True}),
    ("a 31-set starred in a generator expression in a function", "3.15",
     f"def f(y):\n    return (*{{{L31}}} for x in y)\n", ["long-constant-display"], [], {"3.15": True}),
    ("a 31-list starred in a list or set comprehension", "3.15",
     f"a = [*[{L31}] for x in y]\nb = {{*({L31}) for x in y}}\n", [], ["long-constant-display"], {"3.15": False}),
    ("a 30-list starred in a generator expression", "3.15", f"g = (*[{L30}] for x in y)\n", [],
     ["long-constant-display"], {"3.15": False}),
    ("yield from a 30-list", F, f"def g():\n    yield from [{L30}]\n", [], ["long-constant-display"],
     {"3.14": False, "3.15": False}),
    ("yield from a 31-list of lists", F, "def g():\n    yield from [" + ", ".join(f"[{i}]" for i in range(31)) + "]\n",
     [], ["long-constant-display"], {"3.14": False, "3.15": False}),
    # the same display anywhere else is built as it was: no GET_ITER or CONTAINS_OP follows it
    ("31-list unpacked into a display or a call", F,
     f"x = [*[{L31}]]\ny = {{*[{L31}]}}\nz = (*[{L31}],)\nf(*[{L31}])\nf(*{{{L31}}})\n", [],
     ["long-constant-display"], {"3.14": False, "3.15": False}),
    ("31-dict unpacked", F, "x = {**{" + ", ".join(f"{i}: {i}" for i in range(31)) + "}}\n"
     "f(**{" + ", ".join(f"'k{i}': {i}" for i in range(31)) + "})\n", [], ["long-constant-display"],
     {"3.14": False, "3.15": False}),
    ("31-list unpacked in a for iterable", F, f"for x in [*[{L31}]]: pass\nfor x in (0, *[{L31}]): pass\n", [],
     ["long-constant-display"], {"3.14": False, "3.15": False}),
    ("31-list under iter, async for, await, with, match", F,
     f"i = iter([{L31}])\nasync def h():\n    async for x in [{L31}]: pass\n    await [{L31}]\n"
     f"with [{L31}]: pass\nmatch [{L31}]:\n    case _: pass\na, *b = [{L31}]\n", [], ["long-constant-display"],
     {"3.14": False, "3.15": False}),
    ("async comprehension over a 31-list", F, f"async def h():\n    return [x async for x in [{L31}]]\n", [],
     ["long-constant-display"], {"3.14": False, "3.15": False}),
    ("async comprehension, then a comprehension over a 31-list", F,
     f"async def h():\n    return [x async for x in y for z in [{L31}]]\n", ["long-constant-display"], [],
     {"3.14": True, "3.15": True}),
    ("31-list in dead code", F, f"def g():\n    return\n    yield from [{L31}]\n    for x in [{L31}]: pass\n",
     [], [], {"3.14": False, "3.15": False}),
    ("31-list with a name", F, f"for x in [{L31}, z]: pass\n", [], ["long-constant-display"],
     {"3.14": False, "3.15": False}),
    ("31-list assigned", F, f"x = [{L31}]\n", [], ["long-constant-display"], {"3.14": False, "3.15": False}),
    ("31-list of negative numbers and tuples", F, "for x in [" + ", ".join(f"-{i}" for i in range(30)) + ", (1, 2)]: pass\n",
     ["long-constant-display"], [], {"3.14": True, "3.15": True}),
    # a t-string field with trailing blanks
    ("t-string field with a trailing blank", T, 'x = 1\ny = t"{x }"\n', ["tstring-trailing-blank"], [],
     {"3.14": True, "3.15": True}),
    ("t-string debug field with a blank before =", T, 'x = 1\ny = t"{x =}"\n', ["tstring-trailing-blank"], [],
     {"3.14": True, "3.15": True}),
    ("t-string field with a tab before the spec", T, 'x = 1\ny = t"{x\t:>3}"\n', ["tstring-trailing-blank"], [],
     {"3.14": True, "3.15": True}),
    ("t-string debug field with a conversion", T, 'x = 1\ny = t"{x =!r}"\n', ["tstring-trailing-blank"], [],
     {"3.14": True, "3.15": True}),
    ("t-string debug field ended by a line continuation", T, 'x = 1\ny = t"{x =\\\n}"\n',
     ["tstring-trailing-blank"], [], {"3.14": True, "3.15": True}),
    ("t-string debug field with a blank after =", T, 'x = 1\ny = t"{x= }"\n', [], ["tstring-trailing-blank"],
     {"3.14": False, "3.15": False}),
    ("t-string field without blanks", T, 'x = 1\ny = t"{x}{x!r:>3}"\n', [], ["tstring-trailing-blank"],
     {"3.14": False, "3.15": False}),
    ("f-string field with a trailing blank", T, 'x = 1\ny = f"{x }"\n', [], ["tstring-trailing-blank"],
     {"3.14": False, "3.15": False}),
    ("t-string field holding an f-string, then a newline", T, 'x = 1\ny = t"""{\n    f"{x!a:}"\n}"""\n',
     ["tstring-trailing-blank"], [], {"3.14": True, "3.15": True}),
    ("t-string field holding an f-string", T, 'x = 1\ny = t"""{f"{x!a:}"}"""\n', [], ["tstring-trailing-blank"],
     {"3.14": False, "3.15": False}),
    ("t-string field with a trailing comment", T, 'x = 1\ny = t"""{x # c\n}"""\n', ["tstring-trailing-blank"], [], None),
    # a `+` in a pattern
    ("unary + in a value pattern", "3.15", "match x:\n    case +1:\n        pass\n", ["pattern-unary-plus"], [],
     {"3.15": True}),
    ("unary + in a mapping key", "3.15", "match x:\n    case {+1: y}:\n        pass\n", ["pattern-unary-plus"], [],
     None),
    ("unary - and complex in patterns", F, "match x:\n    case -1 | 1+2j | -1-2j:\n        pass\n", [],
     ["pattern-unary-plus"], {"3.14": False, "3.15": False}),
    ("unary + outside a pattern", F, "match +x:\n    case 1:\n        y = +x\n", [], ["pattern-unary-plus"],
     {"3.14": False, "3.15": False}),
    # a `!=` debug field with a spec
    ("!= debug field with a spec", F, 'a = b = 1\ny = f"{a!=b=:>5}"\n', ["debug-noteq-spec", "debug-noteq"], [],
     {"3.14": True, "3.15": True}),
    ("!= debug field without a spec", F, 'a = b = 1\ny = f"{a!=b=}"\n', ["debug-noteq"], ["debug-noteq-spec"],
     {"3.14": False, "3.15": False}),
    ("!= debug field with a conversion and spec", F, 'a = b = 1\ny = f"{a!=b=!r:>5}"\n', ["debug-noteq"],
     ["debug-noteq-spec"], None),
    ("!= in brackets of a debug field", F, 'a = b = 1\ny = f"{(a!=b)=:>5}"\n', [], ["debug-noteq-spec", "debug-noteq"],
     {"3.14": False, "3.15": False}),
    ("!= in a field that is not debug", F, 'a = b = 1\ny = f"{a!=b:>5}"\n', [], ["debug-noteq-spec", "debug-noteq"],
     {"3.14": False, "3.15": False}),
    ("!= debug field of a t-string with a spec", T, 'a = b = 1\ny = t"{a!=b=:>5}"\n', ["debug-noteq-spec"],
     ["debug-noteq"], None),
    ("!= in a t-string field with a spec", T, 'a = b = 1\ny = t"{a!=b:>5}"\n', ["debug-noteq-spec"], [],
     {"3.14": True, "3.15": True}),
    ("!= in a t-string field without a spec", T, 'a = b = 1\ny = t"{a!=b}{a!=b!r:>5}"\n', [], ["debug-noteq-spec"],
     {"3.14": False, "3.15": False}),
    ("t-string debug field in an implicit concatenation, in a method", T,
     'class C:\n    def f(self):\n        while t"""{1}\n""" t\'{1 =!s: s}\': pass\n', ["tstring-trailing-blank"], [],
     {"3.14": True, "3.15": True}),
    # wasm32's 32-bit sizes (not a release-note change: the 64-bit build decides)
    ("repetition past 2**31-1", F, 'x = "" * 2147483648\ny = (1,) * -4294967296 * 0\n', ["wasm32-size"], [],
     {"3.14": True, "3.15": True}),
    ("repetition by a folded count past 2**31-1", F, 'x = (1 << 31) * ""\ny = (2147483648 if 1 else w) * ()\n',
     ["wasm32-size"], [], {"3.14": True, "3.15": True}),
    ("repetition by a folded power or quotient past 2**31-1", F, 'x = 10 ** 10 * ""\ny = (2 ** 40 // 3) * b""\n',
     ["wasm32-size"], [], {"3.14": True, "3.15": True}),
    ("repetition within 2**31-1", F, 'x = "" * 2147483647\n', [], ["wasm32-size"], {"3.14": False, "3.15": False}),
    ("power of a complex constant by infinity", F, 'x = 1.5j ** 1e400\n', ["libm-pow"], [],
     {"3.14": True, "3.15": True}),
    ("power of integer constants", F, 'x = 2 ** 10\n', [], ["libm-pow"], {"3.14": False, "3.15": False}),
    # the 3.12.9/3.12.10 fixes (detected in 3.13, as the 3.12 judge does)
    ("debug text with an escape", F, "y = f\"{'\\n'=}\"\n", ["debug-escape"], [], None),
    ("debug text with an escape in a string the tokenize module fails on", F,
     'c = f"""{(lambda e: int)}{f"""\\101\\n\n""" =!r:,+>10}{a:e.2f}"""\n', ["debug-escape"], [], None),
    ("raw debug text with a backslash", F, "y = rf\"{'\\n'=}\"\n", [], ["debug-escape"], None),
    ("debug field without a backslash", F, 'x = 1\ny = f"{x=}"\n', [], ["debug-escape", "debug-noteq"], None),
    ("__classdict__ as a type parameter", F, "def f[__classdict__](): pass\nclass C[T, *__classdict__]: pass\n",
     ["classdict-type-param"], [], None),
    ("other type parameters", F, "def f[T, *Ts, **P](): pass\n__classdict__ = 1\n", [], ["classdict-type-param"], None),
    ("barry_as_FLUFL imported", F, "from __future__ import barry_as_FLUFL\ny = 1 <> 2\n", ["barry"], [], None),
    ("barry_as_FLUFL only named", F, "# from __future__ import barry_as_FLUFL\ny = 'barry_as_FLUFL'\n", [], ["barry"],
     None),
    # the 3.14.3/3.14.4 changes and 3.14.8's depth limit
    ("class-scope comprehension naming __classdict__", S, "class C:\n    x = [__classdict__ for _ in ()]\n",
     ["classdict-comprehension"], [], None),
    ("class-scope comprehension", S, "class C:\n    x = [y for y in ()]\n", [], ["classdict-comprehension"], None),
    ("lower-case CJK name", S, 'y = "\\N{cjk unified ideograph-4e00}"\n', ["named-escape-lowercase"], [], None),
    ("lower-case Latin name", S, 'y = "\\N{latin small letter a}"\n', [], ["named-escape-lowercase"], None),
    ("comprehensions 12 deep", S, "y = " + "[" * 12 + "x" + " for x in ()]" * 12 + "\n", ["nested-comprehensions"], [],
     None),
    ("comprehensions 11 deep", S, "y = " + "[" * 11 + "x" + " for x in ()]" * 11 + "\n", [], ["nested-comprehensions"],
     None),
]

DETECT = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import inside
out = {}
for p in sys.argv[3:]:
    with open(p, 'rb') as f:
        out[p] = sorted({s['kind'] for s in inside.detect(f.read(), p)})
with open(sys.argv[2], 'w') as f:
    json.dump(out, f)
"""


def detect_all(version, paths, work):
    script = os.path.join(work, "detect.py")
    out = os.path.join(work, f"detect-{version}.json")
    with open(script, "w") as f:
        f.write(DETECT)
    p = subprocess.run([TARGET_PYTHON, version, script, HERE, out] + paths, env=dict(os.environ, KIND="debian"),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        sys.exit(f"detection in Debian's {version} failed: {p.stderr.decode()[-500:]}")
    with open(out) as f:
        return json.load(f)


def builds_differ(version, paths):
    """{path: do the target's two builds differ on it} (one `oracle agree` run)."""
    p = subprocess.run([releases.require_oracle(releases.ORACLE), version, "agree"] + paths, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = p.stdout.decode("utf-8", "replace")
    if not re.search(r"^\d+ agree, \d+ disagree", text, re.M):
        sys.exit(f"oracle {version} agree failed: {text[-500:]}")
    differ = set(re.findall(r"^--- (.*?): ", text, re.M))
    return {q: q in differ for q in paths}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agree", action="store_true", help="also check with the oracle where the builds differ")
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args()
    failures, checks = [], 0
    with tempfile.TemporaryDirectory(prefix="tulo-shapes-") as work:
        paths = {}
        for i, case in enumerate(CASES):
            p = os.path.join(work, f"case{i:02d}.py")
            with open(p, "w", encoding="utf-8") as f:
                f.write(case[2])
            paths[i] = p
        for version in ("3.13", "3.14", "3.15"):
            idx = [i for i, c in enumerate(CASES) if version in c[1].split()]
            found = detect_all(version, [paths[i] for i in idx], work)
            for i in idx:
                name, _, _, must, must_not, _ = CASES[i]
                got = set(found[paths[i]])
                checks += 1
                bad = [f"lacks {k}" for k in must if k not in got] + [f"shows {k}" for k in must_not if k in got]
                if bad:
                    failures.append(f"{version} {name}: {', '.join(bad)} (found {sorted(got)})")
                elif a.verbose:
                    print(f"ok {version} {name}: {sorted(got)}")
        if a.agree:
            for version in ("3.14", "3.15"):
                idx = [i for i, c in enumerate(CASES) if version in (c[5] or {})]
                got = builds_differ(version, [paths[i] for i in idx])
                for i in idx:
                    name, want = CASES[i][0], CASES[i][5][version]
                    checks += 1
                    if got[paths[i]] != want:
                        failures.append(f"{version} {name}: the builds {'differ' if got[paths[i]] else 'agree'}, "
                                        f"expected them to {'differ' if want else 'agree'}")
                    elif a.verbose:
                        print(f"ok {version} {name}: builds {'differ' if want else 'agree'}")
    for f in failures:
        print("FAIL " + f)
    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
