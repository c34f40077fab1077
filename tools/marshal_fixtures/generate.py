"""Writes the marshal fixtures: CPython's own .pyc files of small modules, for every target.

    python3 generate.py OUTDIR        (normally tests/data/marshal)

For each target interpreter (tools/intern_tables/interpreters.py) and each source (the
handcrafted modules in sources/, and a few standard-library modules of that interpreter's
own library), OUTDIR/<target>/<name>.pyc is CPython's cache file, written by write_pyc.py in
a fresh process whose intern state is that of a normal start-up, and OUTDIR/<target>/
<name>.facts lists what facts.py finds (facts the compile pipeline would record). A source
whose first line is "# versions: 3.14 3.15" is compiled only for those targets.
The test reads each cache file back into code-object records and writes it again: the
bytes must be identical.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "intern_tables"))
from interpreters import interpreters  # noqa: E402

STDLIB = ["keyword", "colorsys", "bisect", "fnmatch", "heapq", "textwrap", "shlex"]


def run(interp, script, name, source):
    return subprocess.run(interp["command"] + ["-I", os.path.join(HERE, script), name, "0", "0"],
                          input=source, check=True, capture_output=True).stdout


def main():
    out = sys.argv[1]
    sources = []
    for f in sorted(os.listdir(os.path.join(HERE, "sources"))):
        with open(os.path.join(HERE, "sources", f), "rb") as fh:
            sources.append((f[:-3], fh.read()))
    for version, interp in interpreters().items():
        target = os.path.join(out, version)
        os.makedirs(target, exist_ok=True)
        lib = subprocess.run(interp["command"] + ["-I", "-c", "import os; print(os.path.dirname(os.__file__))"],
                             check=True, capture_output=True, text=True).stdout.strip()
        todo = list(sources)
        for m in STDLIB:
            with open(os.path.join(lib, m + ".py"), "rb") as fh:
                todo.append(("stdlib_" + m, fh.read()))
        for name, source in todo:
            first = source.split(b"\n", 1)[0]
            if first.startswith(b"# versions:") and version.encode() not in first.split():
                continue
            pyc = run(interp, "write_pyc.py", name + ".py", source)
            with open(os.path.join(target, name + ".pyc"), "wb") as fh:
                fh.write(pyc)
            facts = run(interp, "facts.py", name + ".py", source)
            facts_path = os.path.join(target, name + ".facts")
            if facts:
                with open(facts_path, "wb") as fh:
                    fh.write(facts)
            elif os.path.exists(facts_path):
                os.remove(facts_path)
        print(f"{version}: {len(os.listdir(target))} files in {target}")


if __name__ == "__main__":
    main()
