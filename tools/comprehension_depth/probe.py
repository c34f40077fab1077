"""Runs inside a reference build: compiles cases of cases.py at growing depths.

  probe.py CASE LO HI

prints, per depth from LO to HI, a line "try CASE N" before compiling and one JSON line after:
[CASE, N, "ok"] or [CASE, N, "SyntaxError", msg, lineno, offset, end_lineno, end_offset] (or
another exception's name and text). A build that crashes dies after its "try" line, which tells
the caller where. It stops after the first refusal (every deeper nest is refused too).
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402


def main(argv):
    name, lo, hi = argv[0], int(argv[1]), int(argv[2])
    for n in range(lo, hi + 1):
        print("try", name, n, flush=True)
        try:
            compile(cases.source(name, n), "<case>", "exec")
            out = [name, n, "ok"]
        except SyntaxError as e:
            out = [name, n, "SyntaxError", e.msg, e.lineno, e.offset, e.end_lineno, e.end_offset]
        except Exception as e:  # noqa: BLE001 - any other verdict is reported as it is
            out = [name, n, type(e).__name__, str(e)[:200]]
        print(json.dumps(out), flush=True)
        if out[2] != "ok":
            break
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
