"""diff_dumps.py CPYTHON OURS: per file, the lines only one side has; a summary at the end.

Files CPython rejects are skipped. The last line reads "N/M files agree".
"""
import sys
from collections import Counter


def read(path):
    files, cur = {}, None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("== "):
                cur = line[3:]
                files[cur] = []
            elif cur is not None:
                files[cur].append(line)
    return files


def main(argv):
    ref, ours = read(argv[1]), read(argv[2])
    agree = total = dead_units = 0
    dead_files = []
    for name, lines in ref.items():
        if lines and lines[0].startswith("error:"):
            continue
        total += 1
        mine = ours.get(name)
        if mine is None:
            print(f"== {name}\n  missing from our dump")
            continue
        a, b = Counter(lines), Counter(mine)
        if a == b:
            agree += 1
            continue
        only_ref, only_ours = a - b, b - a
        # Units CPython's optimiser drops with the dead code that holds them (or merges
        # with an equal code object) are ours alone, while every CPython unit is matched.
        dead = list(only_ours.elements())
        if not only_ref:
            agree += 1
            dead_units += len(dead)
            dead_files.append(name)
            continue
        print(f"== {name}")
        for l in sorted(only_ref.elements()):
            print(f"  cpython: {l}")
        for l in sorted(only_ours.elements()):
            print(f"  ours:    {l}")
    if dead_files:
        print(f"(units only in our dump, absent from CPython's code objects (dead code, merged equal code objects): {dead_units} in "
              f"{len(dead_files)} files: {' '.join(dead_files)})")
    print(f"{agree}/{total} files agree")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
