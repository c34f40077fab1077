#!/usr/bin/env python3
"""Judge the .pyc files tulo wrote for a tree against the exact CPython release of the target.

    judge.py VERSION ROOT [PATH...] [-j 4] [--sample N] [--no-bytes] [--log FILE] [--messages FILE]

Every ROOT/**/x.py (or each PATH) is judged by its ROOT/**/__pycache__/x.cpython-3NN.pyc (none:
tulo refused it) against the build the exact release follows there (releases.py): 3.12.14 is
pyodide's 3.12.7 with the 3.12.9/3.12.10 fixes, 3.13.15 Debian's own build (bytes), 3.14.5
pyodide's 3.14.2 with the 3.14.3/3.14.4 changes, 3.15.0rc2 pyodide's rc1 with the folding of
long constant displays; Debian's marshal bytes where its code objects are the target's. Prints
one block per file that fails or whose builds disagree (to --log, default standard output),
then a summary: files per verdict, per rule they pass by, per fault, and per reason the two
builds disagree, closing with a line "N passed, M failed" (M counts the faults: differs,
wrong-release, tulo-refuses, tulo-accepts). A file on which the builds differ where no listed
change explains it is "for reading" (not a pass, not a fault: it must be read); one the
reference builds themselves fail on is a reference disagreement. Exit status 0 when every file
passes, 1 otherwise. --messages reads tulo's error lines (its standard error) for the messages of
the files it refused, which some verdicts look at.
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import releases  # noqa: E402

FAULTS = ("differs", "tulo-refuses", "tulo-accepts", "wrong-release")


def verdict(r):
    """The verdict of a record: its class, or for-reading where the builds differ where no listed
    change explains it and tulo matches one of them."""
    if set(r.get("reasons") or []) & set(releases.FOR_READING) and r["cls"] in ("same", "wrong-release"):
        return "for-reading"
    return r["cls"]


def sources(root, paths):
    if paths:
        return [p for p in paths if p.endswith(".py")]
    out = []
    for d, dirs, files in os.walk(root):
        dirs[:] = sorted(x for x in dirs if x != "__pycache__")
        out += [os.path.join(d, f) for f in sorted(files) if f.endswith(".py")]
    return out


def messages(path):
    """{source: message} from tulo's lines `tulo: failed to compile PATH: MESSAGE`."""
    out = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"tulo: failed to compile (.+?\.py): (.*)$", line.rstrip("\n"))
            if m:
                out[m.group(1)] = m.group(2)
    return out


def summary(version, records, counts_only=False):
    t = releases.TARGETS[version]
    n = len(records)
    by_cls, by_rule, by_key, by_reason = {}, {}, {}, {}
    primary = sum(1 for r in records.values() if r.get("primary", True))
    for r in records.values():
        v = verdict(r)
        by_cls[v] = by_cls.get(v, 0) + 1
        if v == "same":
            by_rule[r.get("rule") or "?"] = by_rule.get(r.get("rule") or "?", 0) + 1
        else:
            key = r.get("key") or ""
            if v == "for-reading":
                key = "; ".join(releases.REASONS[x] for x in r["reasons"] if x in releases.FOR_READING)
            k = (v, key)
            by_key[k] = by_key.get(k, 0) + 1
        for why in r.get("reasons") or []:
            by_reason[why] = by_reason.get(why, 0) + 1
    ok = by_cls.get("same", 0)
    faults = sum(by_cls.get(c, 0) for c in FAULTS)
    alone = n - primary
    lines = [f"{t.exact}: {n} files, {ok} pass, {n - ok} do not"
             + (f" ({primary} judged with both builds, {alone} by {releases.build_name(version, 'debian')} alone"
                + (": the builds may differ there unseen" if alone else "") + ")"
                if t.byte_judge and t.other else ""),
             "  " + ", ".join(f"{c} {by_cls.get(c, 0)}" for c in ("same",) + FAULTS + ("for-reading", "reference-disagreement"))]
    for rule, c in sorted(by_rule.items(), key=lambda x: -x[1]):
        lines.append(f"  pass {c:6}  {rule}")
    for (cls, key), c in sorted(by_key.items(), key=lambda x: (-x[1], x[0])):
        lines.append(f"  {cls:22} {c:6}  {key}")
    if by_reason:
        lines.append("files on which the builds disagree, per reason:")
        for why, c in sorted(by_reason.items(), key=lambda x: -x[1]):
            lines.append(f"  {c:6}  {releases.reason_text(version, why)}")
    lines.append(f"{ok} passed, {faults} failed")
    return "\n".join(lines) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("version", choices=sorted(releases.TARGETS))
    ap.add_argument("root")
    ap.add_argument("paths", nargs="*")
    ap.add_argument("-j", "--jobs", type=int, default=4)
    ap.add_argument("--sample", type=int, default=1,
                    help="3.14/3.15: 1 (default) sends every file to both builds; N > 1 sends only the files "
                         "Debian's build does not settle and every N-th other one to the pyodide build, the rest "
                         "judged by Debian's build alone (counted in the summary); 0: none")
    ap.add_argument("--primary-all", action="store_true", help="send every file to the pyodide build (--sample 1)")
    ap.add_argument("--no-bytes", action="store_true", help="compare code objects only, not Debian's marshal bytes")
    ap.add_argument("--log", default=None, help="write the per-file blocks here")
    ap.add_argument("--messages", default=None, help="tulo's standard error, for the messages of what it refused")
    a = ap.parse_args(argv)
    files = sources(a.root, a.paths)
    if not files:
        ap.error(f"no .py files under {a.root}")
    said = messages(a.messages) if a.messages else {}
    tulo = {f: ("written", "") if os.path.exists(releases.pyc_path(f, a.version)) else ("refused", said.get(f, ""))
            for f in files}
    records = releases.judge(a.version, files, tulo, sample=1 if a.primary_all else a.sample,
                             byte_check=not a.no_bytes, jobs=a.jobs)
    log = open(a.log, "w", encoding="utf-8") if a.log else sys.stdout
    for f in files:
        r = records[f]
        if verdict(r) == "same" and not r.get("reading"):
            continue
        reasons = "; ".join(releases.reason_text(a.version, x) for x in r.get("reasons") or [])
        log.write(f"--- {f}: {verdict(r)}" + (f" {r['key']}" if r.get("key") else "")
                  + (f"\nbuilds disagree: {reasons}" if reasons else "") + "\n" + (r.get("detail") or "") + "\n"
                  + (f"where the builds differ:\n{r['reading']}\n" if r.get("reading") else "") + "\n")
    text = summary(a.version, records)
    if a.log:
        log.write(text)
        log.close()
    print(text, end="")
    return 0 if all(r["cls"] == "same" for r in records.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
