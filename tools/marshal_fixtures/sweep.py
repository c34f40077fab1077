"""Round-trips every standard-library module of the target interpreters through the reader
and the marshal writer (the check of tests/marshal/remarshal_fixtures_test.cpp, on every
source of the library instead of a few committed ones).

    python3 sweep.py REMARSHAL_BINARY WORKDIR [VERSION...]

writes CPython's .pyc of each library source (write_pyc.py, a fresh process per file, four at
a time) under WORKDIR/<version>/ with the facts of facts.py, runs the remarshal tool on them
and prints, per target, how many files came back byte-identical and the ones that did not.
"""
import concurrent.futures
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "intern_tables"))
from interpreters import interpreters  # noqa: E402


def compile_one(interp, lib, rel, out_dir):
    try:
        with open(os.path.join(lib, rel), "rb") as f:
            source = f.read()
    except OSError:  # a dangling link of the installation
        return
    base = os.path.join(out_dir, rel.replace("/", "_")[:-3])
    run = lambda script: subprocess.run(interp["command"] + ["-I", os.path.join(HERE, script), rel, "0", "0"],
                                        input=source, capture_output=True)
    pyc = run("write_pyc.py")
    if pyc.returncode != 0:
        return
    with open(base + ".pyc", "wb") as f:
        f.write(pyc.stdout)
    facts = run("facts.py")
    if facts.returncode == 0 and facts.stdout:
        with open(base + ".facts", "wb") as f:
            f.write(facts.stdout)


def main():
    remarshal, work = sys.argv[1], sys.argv[2]
    table = interpreters()
    for version in sys.argv[3:] or list(table):
        interp = table[version]
        lib = subprocess.run(interp["command"] + ["-I", "-c", "import os; print(os.path.dirname(os.__file__))"],
                             check=True, capture_output=True, text=True).stdout.strip()
        out_dir = os.path.join(work, version)
        os.makedirs(out_dir, exist_ok=True)
        sources = []
        for dirpath, dirnames, filenames in os.walk(lib):
            dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "dist-packages", "__pycache__"))
            sources += [os.path.relpath(os.path.join(dirpath, f), lib) for f in sorted(filenames) if f.endswith(".py")]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda rel: compile_one(interp, lib, rel, out_dir), sources))
        pycs = sorted(os.path.join(out_dir, f) for f in os.listdir(out_dir) if f.endswith(".pyc"))
        result = subprocess.run([remarshal] + pycs, capture_output=True, text=True).stdout.splitlines()
        same = sum(1 for line in result if line.endswith(": same"))
        print(f"{version}: {same} of {len(pycs)} library modules round-trip byte for byte")
        for line in result:
            if not line.endswith(": same"):
                print("  " + line)


if __name__ == "__main__":
    main()
