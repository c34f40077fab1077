#!/usr/bin/env python3
"""The table of regression programs: small whole modules that once compiled to other bytes
than CPython's (or were refused, or crashed), each with CPython's output for every target.

    generate.py                          refresh CPython's output of every program
    generate.py --add NAME FILE [--note TEXT]   add FILE's text as program NAME (or replace it)
    generate.py --only NAME...           refresh only these programs
    generate.py --check                  print what would change, write nothing

The table is tests/data/programs/regressions.txt (read by tests/cli/program_regressions_test.cpp):

    program NAME
    note WHY IT IS HERE
    source LENGTH
    TEXT
    3.12 structure HEX      the marshal stream after the 16-byte header, compared as code objects
    3.13 bytes HEX          ... compared byte for byte
    3.14 refused MESSAGE    CPython refuses the source

Each target's output comes from one reference interpreter in a fresh process per program
(3.12: pyodide's 3.12.7 through the oracle, whose marshal flags 3.12.14 need not share, so only
the code objects are compared; 3.13, 3.14, 3.15: Debian's builds, byte for byte). The bytes
of 3.13 to 3.15 are written by tools/marshal_fixtures/write_pyc.py, which interns nothing
beyond a normal start-up: which strings are interned, and so which frozensets the interpreter
rebuilds, depends on everything the writing process interned before, and the oracle's own
process has imported more (its `dis` interns "adaptive", for one). The oracle still gives
the refusals. A program on which the two reference interpreters of a target disagree
(`oracle V agree`, 3.13 to 3.15) is no regression case and is refused here.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TABLE = os.path.join(ROOT, "tests", "data", "programs", "regressions.txt")
ORACLE = os.environ.get("ORACLE") or next((p for p in (os.path.join(ROOT, "..", "shared", "oracle", "oracle"),
                                          "/work/shared/oracle/oracle") if os.path.exists(p)), "oracle")
WRITE_PYC = os.path.join(ROOT, "tools", "marshal_fixtures", "write_pyc.py")
sys.path.insert(0, os.path.join(ROOT, "tools", "intern_tables"))
from interpreters import debian  # noqa: E402

TARGETS = {  # version: (interpreter, comparison)
    "3.12": ("pyodide", "structure"),
    "3.13": ("debian", "bytes"),
    "3.14": ("debian", "bytes"),
    "3.15": ("debian", "bytes"),
}
HEADER = """\
# Regression programs: whole modules that once compiled to other output than CPython's, each
# with CPython's marshal stream (or its refusal) per target. Written by
# tools/program_regressions/generate.py; edit programs there (--add), not here.
"""


def read_table(path=TABLE):
    """[(name, note, source, {version: line})] in file order."""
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
        name, note, source, outputs = line[len("program "):], "", None, {}
        while i < len(lines) and not lines[i].startswith(b"program "):
            line = lines[i].decode("utf-8")
            i += 1
            if line.startswith("note "):
                note = line[len("note "):]
            elif line.startswith("source "):
                n = int(line[len("source "):])  # in bytes
                text = b"\n".join(lines[i:])[:n]
                source = text.decode("utf-8")
                i += text.count(b"\n") + 1  # the text and the newline that closes it
            elif line[:4] in TARGETS:
                outputs[line[:4]] = line[5:]
        programs.append((name, note, source, outputs))
    return programs


def write_table(programs, path=TABLE):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    out = [HEADER]
    for name, note, source, outputs in programs:
        out.append(f"\nprogram {name}\n")
        if note:
            out.append(f"note {note}\n")
        out.append(f"source {len(source.encode('utf-8'))}\n{source}\n")
        for v in TARGETS:
            if v in outputs:
                out.append(f"{v} {outputs[v]}\n")
    with open(path, "wb") as f:
        f.write("".join(out).encode("utf-8"))


def oracle(version, kind, *args, cwd):
    env = dict(os.environ, ORACLE_SOURCE=kind)
    return subprocess.run([ORACLE, version, *args], cwd=cwd, env=env, capture_output=True, text=True)


def reference(name, source, version):
    """The table line of one program on one target."""
    kind, comparison = TARGETS[version]
    with tempfile.TemporaryDirectory(prefix="tulo-regression-") as tmp:
        with open(os.path.join(tmp, f"{name}.py"), "wb") as f:
            f.write(source.encode("utf-8"))
        # 3.12's pair (3.12.1, 3.12.7) differs in locations on many programs; tulo follows 3.12.7.
        agree = oracle(version, "both", "agree", f"{name}.py", cwd=tmp) if version != "3.12" else None
        if agree and agree.returncode != 0:
            detail = (agree.stdout + agree.stderr).strip()
            if "one-rejects" in detail or "differs" in detail:
                raise SystemExit(f"{name}: the reference interpreters of {version} disagree:\n{detail}")
            raise SystemExit(f"{name}: oracle agree failed on {version}:\n{detail}")
        if comparison == "bytes":
            written = subprocess.run(debian(int(version.split(".")[1]))["command"] +
                                     ["-I", WRITE_PYC, f"{name}.py", "0", "0"],
                                     input=source.encode("utf-8"), cwd=tmp, capture_output=True)
            if written.returncode == 0:
                return f"bytes {written.stdout[16:].hex()}"
        made = oracle(version, kind, "ref", "out", f"{name}.py", cwd=tmp)
        if made.returncode != 0:
            message = made.stderr.strip().splitlines()[-1]
            message = re.sub(rf"^{re.escape(name)}\.py: ", "", message)
            return f"refused {message}"
        if comparison == "bytes":
            raise SystemExit(f"{name}: {version} compiles it in the oracle but not in write_pyc.py:\n"
                             f"{written.stderr.decode('utf-8', 'replace')}")
        tag = "cpython-" + version.replace(".", "")
        with open(os.path.join(tmp, "out", f"{name}.{tag}.pyc"), "rb") as f:
            data = f.read()
        return f"{comparison} {data[16:].hex()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--add", nargs=2, metavar=("NAME", "FILE"))
    parser.add_argument("--note", default="")
    parser.add_argument("--only", nargs="+", default=None)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()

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
        entry = (name, args.note, source, {})
        programs = [p for p in programs if p[0] != name]
        programs.append(entry)
        only = {name}

    todo = [(i, v) for i, p in enumerate(programs) for v in TARGETS if not only or p[0] in only]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        found = dict(zip(todo, pool.map(lambda job: reference(programs[job[0]][0], programs[job[0]][2], job[1]),
                                        todo)))
    changed = 0
    for (i, v), line in found.items():
        if programs[i][3].get(v) != line:
            changed += 1
            print(f"{programs[i][0]} {v}: {'new' if v not in programs[i][3] else 'changed'}: {line[:60]}")
            programs[i][3][v] = line
    if not args.check:
        write_table(programs)
    print(f"{len(programs)} programs, {changed} outputs {'would change' if args.check else 'written'}")
    return 1 if args.check and changed else 0


if __name__ == "__main__":
    sys.exit(main())
