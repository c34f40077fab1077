#!/usr/bin/env python3
"""Lines up our verdicts (syntax_verdicts) with CPython's (tools/pyast/compile_verdicts.py).

  compare.py CPYTHON.jsonl OURS.jsonl [--show N] [--filter TEXT]

Counts, per file: same verdict, and for errors CPython raises after parsing (ast.parse accepts
the file) the same message and the same position. Prints the mismatches.
"""
import json
import sys


def main(argv):
    show = 40
    filt = None
    args = []
    i = 1
    while i < len(argv):
        if argv[i] == "--show":
            show = int(argv[i + 1]); i += 2
        elif argv[i] == "--filter":
            filt = argv[i + 1]; i += 2
        else:
            args.append(argv[i]); i += 1
    ref = {}
    for line in open(args[0]):
        path, parse, comp = json.loads(line)
        ref[path] = (parse, comp)
    counts = {"files": 0, "verdict_ok": 0, "verdict_bad": 0, "post_parse": 0, "message_ok": 0, "position_ok": 0}
    bad = []
    for line in open(args[1]):
        path, ours = json.loads(line)
        if path not in ref:
            continue
        parse, comp = ref[path]
        counts["files"] += 1
        cp_ok = comp == "a"
        our_ok = ours == "a"
        if cp_ok != our_ok:
            counts["verdict_bad"] += 1
            bad.append(("VERDICT", path, comp, ours))
            continue
        counts["verdict_ok"] += 1
        if cp_ok or parse != "a" or ours[0] in ("Parse", "Unsupported", "Decode"):
            continue
        counts["post_parse"] += 1
        msg_ok = comp[1] == ours[1]
        counts["message_ok"] += msg_ok
        if comp[0] == "SyntaxError":
            pos = comp[2:6]
            if comp[5] is None:  # CPython gave no end
                pos_ok = pos[:2] == ours[2:4]
            else:
                pos_ok = pos == ours[2:6]
        else:
            pos_ok = True  # no position (UnicodeEncodeError)
        counts["position_ok"] += pos_ok
        if not (msg_ok and pos_ok):
            bad.append(("MESSAGE" if not msg_ok else "POSITION", path, comp, ours))
    print(counts)
    shown = 0
    for kind, path, comp, ours in bad:
        if filt and filt not in json.dumps([comp, ours]) and filt not in kind:
            continue
        if shown >= show:
            break
        shown += 1
        src = open(path, encoding="utf-8", errors="replace").read()
        print(f"--- {kind} {path}\n{src[:400]}\n  cpython: {comp}\n  ours:    {ours}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
