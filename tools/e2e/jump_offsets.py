#!/usr/bin/env python3
"""Writes a tree of functions whose jumps land on the EXTENDED_ARG edges, for tree.sh.

    jump_offsets.py OUT_DIR [--large]
    tools/e2e/tree.sh 3.12 OUT_DIR

A backward jump of 255 code units without a prefix is as consistent as one of 256 with it, so
where a jump lands on that edge the output depends on where the sizing starts (3.12: the label
number the jump holds; later releases: its target's instruction index). Each function puts
many labels ahead (if statements, boolean tests, try statements of several shapes) and then
a loop or a branch whose length is swept across 255/256 units in steps of one, for loops,
while loops, continue, nested and async loops, forward branches, loop exits and handlers.
--large adds bodies across 65,535/65,536 units behind more than 65,536 labels (some 70 MB of
source). Sources get a whole-second modification time (pyodide's file times are rounded to
milliseconds and would shift a fraction .9995 to the next second).
"""
import argparse
import os

HEAD = "def f(x, g, it, i, y, e):"
AHEAD = "async def f(x, g, it, i, y, e):"
TRIES = [
    ["try:", "    g({k})", "except E:", "    pass"],
    ["try:", "    g({k})", "except E as e:", "    if x: g(e)"],
    ["try:", "    g({k})", "except E:", "    g(1)", "except F:", "    g(2)"],
    ["try:", "    g({k})", "finally:", "    g(3)"],
    ["with g({k}):", "    g(1)"],
]


def pad(a, b, ind):
    """About 5a + 2b code units: `i += 1` and `y = i` statements."""
    return [f"{ind}i += 1"] * a + [f"{ind}y = i"] * b


def ifs(n, ind, kind=0):
    form = ["if x: g({k})", "if x and y: g({k})", "if x:\n    g({k})\nelse:\n    g(-{k})"][kind]
    return [ind + line for k in range(n) for line in form.format(k=k).split("\n")]


def tries(n, shape, ind):
    return [ind + line.format(k=k) for k in range(n) for line in TRIES[shape]]


def programs(large):
    for n in (0, 120, 127, 128, 129, 200, 255, 256, 300):
        for kind in (0, 1, 2) if n in (128, 300) else (0,):
            for a in (0, 1):
                for b in range(98, 138):
                    tag, ahead = f"{n}_{kind}_{a}_{b}", ifs(n, "    ", kind)
                    body = pad(a, b, "        ")
                    yield f"for_{tag}", [HEAD, *ahead, "    for i in it:", *body]
                    if kind:
                        continue
                    yield f"while_{tag}", [HEAD, *ahead, "    while x:", *body]
                    yield f"continue_{tag}", [HEAD, *ahead, "    for i in it:", "        if y: continue", *body]
                    yield f"nested_{tag}", [HEAD, *ahead, "    for i in it:", "        for e in y:", "            g(e)", *body]
                    yield f"if_{tag}", [HEAD, *ahead, "    if x:", *body, "    g(1)"]
                    yield f"exit_{tag}", [HEAD, *ahead, "    for i in it:", "        if x: break", *body, "    g(1)"]
                    yield f"handler_{tag}", [HEAD, *ahead, "    try:", "        g(0)", "    except E:", *body, "    g(1)"]
                    if n in (128, 300):
                        yield f"async_{tag}", [AHEAD, *ahead, "    async for i in it:", *body]
                        yield f"module_{tag}", [*ifs(n, ""), "for i in it:", *pad(a, b, "    ")]
    for shape in range(len(TRIES)):
        for n in (30, 50, 64, 80, 100):
            for a in (0, 1):
                for b in range(100, 136):
                    body = pad(a, b, "            ")
                    yield f"tries_{shape}_{n}_{a}_{b}", [HEAD, *tries(n, shape, "    "), "    if x:",
                                                         "        for i in it:", *body, "    g(0)"]
    if large:
        for n in (0, 33000, 66000):
            for b in range(32754, 32774, 3) if n != 33000 else (32760, 32766):
                for a in (0, 1):
                    tag, body = f"{n}_{a}_{b}", pad(a, b, "        ")
                    yield f"large_for_{tag}", [HEAD, *ifs(n, "    "), "    for i in it:", *body]
                    yield f"large_if_{tag}", [HEAD, *ifs(n, "    "), "    if x:", *body, "    g(1)"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--large", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    count = 0
    for name, lines in programs(args.large):
        path = os.path.join(args.out, name + ".py")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.utime(path, (1_700_000_000, 1_700_000_000))
        count += 1
    print(f"{count} files in {args.out}")


if __name__ == "__main__":
    main()
