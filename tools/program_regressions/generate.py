#!/usr/bin/env python3
"""The table of regression programs: small whole modules that once compiled to other bytes
than CPython's (or were refused, or crashed), each with the output of every target's exact
release.

    generate.py                          refresh the expected output of every program
    generate.py --add NAME FILE [--note TEXT] [--from V=BUILD ...]
                                         add FILE's text as program NAME (or replace it)
    generate.py --only NAME... [--from V=BUILD ...]   refresh only these programs
    generate.py --check                  print what would change, write nothing

The table is tests/data/programs/regressions.txt (read by tests/cli/program_regressions_test.cpp):

    program NAME
    note WHY IT IS HERE
    source LENGTH
    TEXT
    3.12 structure HEX      the marshal stream after the 16-byte header, compared as code objects
    3.13 bytes HEX          ... compared byte for byte
    3.14 refused MESSAGE    CPython refuses the source
    origin 3.15 TEXT        which build an output was taken from, and why (only where the
                            target's reference builds differ, a fix applies, or --from chose)

Each target's output is its exact release's (tools/release_judge/releases.py, expected_output;
decisions.md, "The exact release decides"), taken in a fresh process per program:
  3.13  Debian's 3.13.15, the target itself: bytes (tools/marshal_fixtures/write_pyc.py, which
        interns nothing beyond a normal start-up, so the frozensets and interned strings are
        those of a fresh process).
  3.14, 3.15  where pyodide's build (3.14.2, 3.15.0rc1) and Debian's (3.14.8, 3.15.0) agree,
        Debian's bytes. Where they differ, the shape of a listed release-note change in the
        code object that differs decides the side: the target follows Debian (bytes) for a
        change it has (3.15.0rc2: constant lists/sets over 30 items under for/in/yield from folded; 3.14.5:
        the 3.14.3/3.14.4 changes), pyodide (structure: its marshal flags are not CPython's
        native ones) for one it lacks (t-string trailing blanks, `f"{a!=b=:>5}"` texts, unary +
        in patterns, ...). Where the primary build crashes, Debian's. A difference no listed
        change explains is refused: read it, then give --from.
  3.12  pyodide's 3.12.7 (structure). A program with the shape of a 3.12.9/3.12.10 fix takes the
        fix: debug texts (`f'{a!=b=}'`, `f'{a!=b=:>5}'`, `f"{'\n'=}"`) are the texts of
        pyodide's 3.13.2 (released with 3.12.9; 3.13.15 cuts the spec form again) patched into
        3.12.7's constants (refused when 3.12.7's texts and 3.13.2's do not pair one to one,
        3.13.2 does not parse the program, or 3.12.7's text is also a constant of its own);
        `__classdict__` as a type parameter, and `!=` under `from __future__ import
        barry_as_FLUFL`, are refused with Debian's 3.13.15's message (3.13.2 has neither fix);
        `<>` under it is 3.12.7's compile of the source with `<>` written `!=` (the same length,
        so the same positions).
  3.12, 3.13  where that build raises SystemError, the release refuses the file: refused with
        its text (no later release of the line compiles it).
Every output taken otherwise than by the builds' agreement gets an `origin` line saying how.

--from V=BUILD (repeatable) takes target V's output from BUILD instead of the automatic choice:
debian (3.13 to 3.15: Debian's bytes), pyodide (the pyodide build's structure), fixed (3.12:
3.12.7 with the fixes), auto. The choice is kept at the end of the origin line ("; chosen with
--from V=BUILD") and used again by later refreshes; --from V=auto drops it.
"""
import argparse
import concurrent.futures
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TABLE = os.path.join(ROOT, "tests", "data", "programs", "regressions.txt")
sys.path.insert(0, os.path.join(ROOT, "tools", "release_judge"))
import releases  # noqa: E402

TARGETS = ("3.12", "3.13", "3.14", "3.15")
CHOSEN = "; chosen with --from"
HEADER = """\
# Regression programs: whole modules that once compiled to other output than CPython's, each
# with CPython's marshal stream (or its refusal) per target. Written by
# tools/program_regressions/generate.py; edit programs there (--add), not here.
"""


class Program:
    def __init__(self, name, note="", source=None):
        self.name, self.note, self.source = name, note, source
        self.outputs = {}  # version: "bytes HEX" | "structure HEX" | "refused MESSAGE"
        self.origins = {}  # version: origin text


def read_table(path=TABLE):
    """[Program] in file order."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    programs, i = [], 0
    lines = data.split(b"\n")
    while i < len(lines):
        line = lines[i].decode("utf-8")
        i += 1
        if not line.startswith("program "):
            continue
        p = Program(line[len("program "):])
        while i < len(lines) and not lines[i].startswith(b"program "):
            line = lines[i].decode("utf-8")
            i += 1
            if line.startswith("note "):
                p.note = line[len("note "):]
            elif line.startswith("source "):
                n = int(line[len("source "):])  # in bytes
                text = b"\n".join(lines[i:])[:n]
                p.source = text.decode("utf-8")
                i += text.count(b"\n") + 1  # the text and the newline that closes it
            elif line[:4] in TARGETS:
                p.outputs[line[:4]] = line[5:]
            elif line.startswith("origin ") and line[7:11] in TARGETS:
                p.origins[line[7:11]] = line[12:]
        programs.append(p)
    return programs


def write_table(programs, path=TABLE):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    out = [HEADER]
    for p in programs:
        out.append(f"\nprogram {p.name}\n")
        if p.note:
            out.append(f"note {p.note}\n")
        out.append(f"source {len(p.source.encode('utf-8'))}\n{p.source}\n")
        for v in TARGETS:
            if v in p.outputs:
                out.append(f"{v} {p.outputs[v]}\n")
        for v in TARGETS:
            if p.origins.get(v):
                out.append(f"origin {v} {p.origins[v]}\n")
    with open(path, "wb") as f:
        f.write("".join(out).encode("utf-8"))


def choice_of(origin, version):
    """The build a kept --from choice names, or 'auto'."""
    m = re.search(rf"{re.escape(CHOSEN)} {re.escape(version)}=(\w+)$", origin or "")
    return m.group(1) if m else "auto"


def reference(name, source, version, choice):
    """(table line, origin) of one program on one target."""
    with tempfile.TemporaryDirectory(prefix="tulo-regression-") as tmp:
        with open(os.path.join(tmp, f"{name}.py"), "wb") as f:
            f.write(source.encode("utf-8"))
        try:
            kind, payload, origin = releases.expected_output(version, f"{name}.py", tmp, choice)
        except releases.Unsettled as e:
            # 3.12 and 3.13: a SystemError of the line's build is the release refusing the file
            # (3.13.15 is the target itself; no later 3.12 release compiles what 3.12.7 fails on).
            failure = re.match(r"(pyodide 3\.12\.7|debian 3\.13\.15) fails on it: (SystemError: .*)", str(e), re.S)
            if version not in ("3.12", "3.13") or choice != "auto" or not failure:
                raise SystemExit(f"{name} on {version}: {e}")
            return f"refused {failure.group(2).splitlines()[0]}", f"{failure.group(1)} raises SystemError"
        if choice != "auto":
            origin = f"{origin or releases.build_name(version, choice)}{CHOSEN} {version}={choice}"
        if kind == "refused":
            return f"refused {payload.splitlines()[-1] if payload else ''}", origin
        return f"{kind} {payload.hex()}", origin


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--add", nargs=2, metavar=("NAME", "FILE"))
    parser.add_argument("--note", default="")
    parser.add_argument("--only", nargs="+", default=None)
    parser.add_argument("--from", dest="choices", action="append", default=[], metavar="V=BUILD",
                        help="take target V's output from BUILD: " + ", ".join(releases.CHOICES))
    parser.add_argument("--check", action="store_true")
    parser.add_argument("-j", "--jobs", type=int, default=4)
    args = parser.parse_args()

    chosen = {}
    for c in args.choices:
        v, _, build = c.partition("=")
        if v not in TARGETS or build not in releases.CHOICES:
            parser.error(f"--from {c}: expected V=BUILD, V one of {', '.join(TARGETS)}, "
                         f"BUILD one of {', '.join(releases.CHOICES)}")
        chosen[v] = build
    programs = read_table()
    only = set(args.only or [])
    if args.add:
        name, path = args.add
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            raise SystemExit(f"program names are identifiers: {name!r}")
        with open(path, "rb") as f:
            source = f.read().decode("utf-8")
        if not source.endswith("\n"):
            source += "\n"
        programs = [p for p in programs if p.name != name]
        programs.append(Program(name, args.note, source))
        only = {name}
    if chosen and not only:
        parser.error("--from applies to the programs of --add or --only")
    unknown = only - {p.name for p in programs}
    if unknown:
        parser.error(f"no program {', '.join(sorted(unknown))} in the table")

    todo = [(i, v) for i, p in enumerate(programs) for v in TARGETS if not only or p.name in only]

    def job(j):
        p, v = programs[j[0]], j[1]
        return reference(p.name, p.source, v, chosen.get(v) or choice_of(p.origins.get(v), v))

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        found = dict(zip(todo, pool.map(job, todo)))
    changed = 0
    for (i, v), (line, origin) in found.items():
        p = programs[i]
        if p.outputs.get(v) != line or p.origins.get(v) != origin:
            changed += 1
            print(f"{p.name} {v}: {'new' if v not in p.outputs else 'changed'}: {line[:60]}"
                  + (f"\n    origin {origin}" if origin else ""))
            p.outputs[v] = line
            if origin:
                p.origins[v] = origin
            else:
                p.origins.pop(v, None)
    if not args.check:
        write_table(programs)
    print(f"{len(programs)} programs, {changed} outputs {'would change' if args.check else 'written'}")
    return 1 if args.check and changed else 0


if __name__ == "__main__":
    sys.exit(main())
