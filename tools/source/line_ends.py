#!/usr/bin/env python3
"""The coding declaration of sources with every kind of line end, against every reference build
and each target's exact release.

    python3 tools/source/line_ends.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                      [--only REGEX] [--failures] [--json OUT] [--out DIR] [-j 4]

A probe is one source: a declaration (DECLARATIONS: `# coding: NAME`, the editor styles, a
comment holding "encoding=" that is no codec) of a codec (CODECS: Latin-1, UTF-8 and an alias of
it, ASCII, cp1252, KOI8-R, Shift JIS, an unknown name) on line 1, 2 or 3, after lines of one kind
(BEFORE: blank, a comment, an interpreter line, spaces, a form feed, a statement), with or
without a UTF-8 byte-order mark, its lines ended in one way (FORMS: "\\n", "\\r\\n", a lone
"\\r", mixes of them, a "\\r" just before or after the declaration, "\\n" then "\\r"), followed
by an assignment of a string holding the UTF-8 bytes of "é" (which the declared codec reads as
its own characters) and a triple-quoted string that spans two lines. The key is
form/position/before/bom/codec/declaration.

Every probe is compiled by each reference build (../class_cells/table.py BUILDS: compiles,
refuses, raises SystemError or dies), and by tulo for each target; the release judge
(../release_judge/releases.py) compares tulo's .pyc with the target's exact release (code
objects, the strings among their constants, and Debian's bytes where they are the target's), and
a source the release refuses must be refused. The tables give per dimension and target how many
probes tulo gets right, then the probes on which the builds of one line disagree.
"""
import collections
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "intern_tables"))
sys.path.insert(0, os.path.join(ROOT, "tools", "mangled_names"))
sys.path.insert(0, os.path.join(ROOT, "tools", "release_judge"))
sys.path.append(os.path.join(ROOT, "tools", "class_cells"))  # after release_judge: both have an inside.py
import probe_tables  # noqa: E402
import releases  # noqa: E402
from places import tulo_outcomes, write_probes  # noqa: E402  (tools/mangled_names)
from table import BUILDS, compile_in_builds, probe_dirs, short  # noqa: E402  (tools/class_cells)

BOM = b"\xef\xbb\xbf"

# (label, the break after each line: a function of the line's index from 0 and the declaration's)
FORMS = [
    ("lf", lambda i, d: b"\n"),
    ("crlf", lambda i, d: b"\r\n"),
    ("cr", lambda i, d: b"\r"),
    ("cr-then-lf", lambda i, d: b"\r" if i <= d else b"\n"),
    ("lf-then-cr", lambda i, d: b"\n" if i <= d else b"\r"),
    ("crlf-then-cr", lambda i, d: b"\r\n" if i < d else b"\r"),
    ("cr-then-crlf", lambda i, d: b"\r" if i < d else b"\r\n"),
    ("alternate", lambda i, d: b"\r" if i % 2 == 0 else b"\n"),
    ("cr-before-declaration", lambda i, d: b"\r\r" if i == d - 1 else b"\r"),
    ("cr-after-declaration", lambda i, d: b"\r\r" if i == d else b"\r"),
    ("lf-then-cr-pair", lambda i, d: b"\n\r" if i == d - 1 else b"\n"),
]

# (label, the bytes of a line before the declaration)
BEFORE = [
    ("blank", b""),
    ("comment", b"# a module"),
    ("interpreter", b"#!/usr/bin/env python"),
    ("spaces", b"   "),
    ("form-feed", b"\x0c"),
    ("statement", b"x = 1"),
]

# (label, name as written)
CODECS = [("latin-1", "latin-1"), ("utf-8", "utf-8"), ("utf8", "utf8"), ("ascii", "ascii"),
          ("cp1252", "cp1252"), ("koi8-r", "koi8-r"), ("shift-jis", "shift_jis"), ("unknown", "klingon")]

# (label, template): $C is the codec's name.
DECLARATIONS = [
    ("plain", "# coding: $C"),
    ("emacs", "# -*- coding: $C -*-"),
    ("vim", "# vim: set fileencoding=$C :"),
    ("not-a-codec", "# Author: x, encoding=None, coding is $C"),
]

BODY = [b"s = '\xc3\xa9'", b"t = '''a", b"b'''"]


class Probe:
    def __init__(self, parts, source):
        self.parts, self.source = parts, source

    def key(self):
        return "/".join(self.parts)


KEY_PARTS = "form/position/before/bom/codec/declaration"


def build(form, position, before, bom, codec, declaration):
    """The source's bytes: `position` - 1 lines of `before`, the declaration, the body."""
    decl = declaration[1].replace("$C", codec[1]).encode("ascii")
    lines = [before[1]] * (position - 1) + [decl] + BODY
    d = position - 1
    out = bytearray(BOM if bom else b"")
    for i, line in enumerate(lines):
        out += line + form[1](i, d)
    return bytes(out)


def all_probes():
    out = []
    for form in FORMS:
        for position in (1, 2, 3):
            for before in BEFORE if position > 1 else BEFORE[:1]:
                for bom in (False, True):
                    for codec in CODECS:
                        for declaration in DECLARATIONS:
                            parts = (form[0], f"line-{position}", before[0] if position > 1 else "none",
                                     "bom" if bom else "no-bom", codec[0], declaration[0])
                            out.append(Probe(parts, build(form, position, before, bom, codec, declaration)))
    return out


def row(record, written):
    """tulo's outcome on one probe and target, from the judge's record."""
    cls = (record or {}).get("cls")
    if cls == "same":
        return "both-refuse" if written[0] != "written" else "same"
    return cls or "not-judged"


GOOD = ("same", "both-refuse")


def main():
    ap = probe_tables.arguments(__doc__, KEY_PARTS, jobs=4)
    ap.add_argument("--out", default=None, help="write the probes here and keep them")
    args = ap.parse_args()
    releases.require_oracle()
    versions = args.versions.split(",")
    probes = [p for p in all_probes() if not args.only or re.search(args.only, p.key())]
    with probe_dirs(args.out, "tulo-line-ends-") as (root, work):
        paths = write_probes(root, [p.source for p in probes])
        outcomes = compile_in_builds(paths, [12] * len(paths), work, args.j)
        results = {}
        for v in versions:
            written = tulo_outcomes(os.path.abspath(args.tulo), v, root, paths)
            records = releases.judge(v, paths, written, jobs=args.j)
            results[v] = {}
            for p, path in zip(probes, paths):
                r = records.get(path) or {}
                results[v][p.key()] = {"source": p.source.decode("latin-1"), "tulo": list(written[path]),
                                       "judge": r.get("cls"), "judge_key": r.get("key") or "",
                                       "detail": (r.get("detail") or "")[:400],
                                       "builds": {b: short(*o) for b, o in outcomes[path].items()},
                                       "outcome": row(r, written[path])}
            sys.stderr.write(f"{v}: {len(paths)} probes judged\n")
        dims = [("form", 0, [f[0] for f in FORMS]), ("position", 1, ["line-1", "line-2", "line-3"]),
                ("before", 2, ["none"] + [b[0] for b in BEFORE]), ("bom", 3, ["no-bom", "bom"]),
                ("codec", 4, [c[0] for c in CODECS]), ("declaration", 5, [d[0] for d in DECLARATIONS])]
        probe_tables.print_tables(results, dims, good=GOOD)
        # Where the builds of one line give other verdicts.
        split = collections.Counter()
        for p, path in zip(probes, paths):
            for minor in ("3.12", "3.13", "3.14", "3.15"):
                seen = {short(*outcomes[path][b[0]]) for b in BUILDS if b[2] == minor}
                if len(seen) > 1:
                    split[minor] += 1
        print("builds of one line that disagree: " +
              (", ".join(f"{m} {n}" for m, n in sorted(split.items())) or "none"))
        if args.failures:
            for v, rows in results.items():
                for k, r in rows.items():
                    if r["outcome"] not in GOOD:
                        print(f"\n{v} {k}: {r['outcome']} {r['judge_key']}\n  builds: {r['builds']}\n"
                              f"  tulo: {r['tulo'][0]} {r['tulo'][1]}\n  source: {r['source']!r}\n  {r['detail']}")
            args.failures = False
        return probe_tables.finish(args, results, good=GOOD)


if __name__ == "__main__":
    sys.exit(main())
