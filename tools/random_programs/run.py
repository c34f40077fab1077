#!/usr/bin/env python3
"""Differential test of tulo against CPython on generated programs.

    run.py --version 3.14 --count 2000 [--seed 1] [-j 4] [--batch 100] [--out DIR]
           [--tulo build/release/tulo] [--invalid-rate 0.05] [--keep-passing] [--messages]
           [--source release|both|debian|pyodide|native] [--sample 1]

Generates the programs (generate.py) into batch directories, compiles each batch with tulo
(`tulo compile -q -j 1`; a crash, hang or internal error is narrowed to its files by compiling
the rest one by one), judges every file against the exact CPython release of the target
(tools/release_judge/releases.py; Debian's native build compiles every file and finds the
shapes of the listed release-note changes, and every file goes to the pyodide build too, or with
--sample N > 1 only the files it does not settle, those with a listed change's shape and every
N-th other one) and
classifies it (see check.py). --source both (or debian, pyodide, native) is for diagnosis only:
`ORACLE_SOURCE=both oracle VERSION tree DIR`, where a file passes that matches either reference,
whichever the exact release follows; its counts are no verdict on the target.

Failing programs are kept under OUT/FAILS/<class>/<key>/<name>.py with a .txt beside each
(tulo's output and the judge's detail; at most --max-examples per key, the smallest ones);
programs on which the builds differ where no listed change explains it under
OUT/READING/<key>/, programs the reference builds fail on under OUT/REFERENCE/. Each finished
batch leaves OUT/results/bNNNNN.json, so a run that stops can be started again with the same
arguments and goes on where it stopped. The summary (also in OUT/summary.txt) counts every
class and key, the files on which the target's two builds differ per reason (a listed change,
pyodide's libm, a build's crash; "for reading" where none explains it), the share of
valid-mode programs CPython accepts, and throughput.
    run.py --out DIR --summary     print the summary of what DIR holds
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check  # noqa: E402
import releases  # noqa: E402  (tools/release_judge, which check.py puts on the path)
import generate  # noqa: E402

LOCK = threading.Lock()


def batch_files(args, b):
    """Write batch b's programs into its work directory; {path: invalid kind or None}."""
    d = os.path.join(args.out, "work", f"b{b:05d}")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    files = {}
    lo = args.start + b * args.batch
    hi = min(args.start + args.count, lo + args.batch)
    for i in range(lo, hi):
        stem, text, kind = generate.generate(args.version, args.seed, i, args.invalid_rate, args.avoid_known)
        p = os.path.join(d, stem + ".py")
        with open(p, "w", encoding="utf-8") as f:
            f.write(text)
        files[p] = kind
    return d, files


def keep_example(args, rec, path, text):
    """Store a failing program under FAILS (or REFERENCE), keeping the smallest examples per key."""
    top = {"reference-disagreement": "REFERENCE", "for-reading": "READING"}.get(rec["cls"]) or \
        os.path.join("FAILS", rec["cls"])
    d = os.path.join(args.out, top, check.slug(rec["key"]))
    name = os.path.basename(path)
    detail = f"version {args.version}\nclass {rec['cls']}\nkey {rec['key']}\ntulo {rec['tulo']}\n"
    if rec.get("tulo_message"):
        detail += f"tulo message: {rec['tulo_message']}\n"
    if rec.get("status"):
        detail += f"judge: {rec['status']}\n"
    detail += "\n" + (rec.get("detail") or "") + "\n"
    with LOCK:
        releases.keep_smallest(d, name, text, detail, args.max_examples)


def run_batch(args, b):
    t0 = time.time()
    d, files = batch_files(args, b)
    paths = sorted(files)
    records, note = check.judge(args.tulo, args.version, paths, oracle=args.oracle, messages=args.messages,
                                timeout=args.timeout, source=args.source, sample=args.sample)
    out = {"batch": b, "note": note, "seconds": 0.0, "files": {}}
    for p in paths:
        rec = records[p]
        name = os.path.basename(p)
        entry = {k: rec.get(k) for k in ("cls", "key", "tulo", "cpython_accepts", "same_message")}
        if rec.get("reasons"):
            entry["reasons"] = rec["reasons"]
        if rec.get("primary") is False:
            entry["debian_only"] = True
        entry["invalid"] = files[p]
        if rec.get("cls") == "reference-disagreement" and rec.get("key") == "oracle failed":
            entry["cls"] = "reference-disagreement"
        out["files"][name] = entry
        if rec["cls"] != "same":
            with open(p, encoding="utf-8") as f:
                keep_example(args, rec, p, f.read())
    if args.keep_passing:
        dest = os.path.join(args.out, "PASSING", f"b{b:05d}")
        os.makedirs(dest, exist_ok=True)
        for p in paths:
            if records[p]["cls"] == "same":
                shutil.copy(p, dest)
    shutil.rmtree(d, ignore_errors=True)
    out["seconds"] = time.time() - t0
    tmp = os.path.join(args.out, "results", f"b{b:05d}.json.tmp")
    with open(tmp, "w") as f:
        json.dump(out, f)
    os.replace(tmp, tmp[:-4])
    return out


def load_results(out_dir):
    res = []
    d = os.path.join(out_dir, "results")
    if os.path.isdir(d):
        for f in sorted(os.listdir(d)):
            if f.endswith(".json"):
                with open(os.path.join(d, f)) as fh:
                    res.append(json.load(fh))
    return res


def exact(params):
    return check.releases.TARGETS[params["version"]].exact


def reason_lines(params, files):
    """Files on which the target's two builds differ, per reason, with how many of them pass."""
    by = {}
    for e in files:
        for r in e.get("reasons") or []:
            n, ok = by.get(r, (0, 0))
            by[r] = (n + 1, ok + (e["cls"] == "same"))
    if not by:
        return []
    out = [f"files on which the builds of {exact(params)} differ, per reason (a file may have several):"]
    for r, (n, ok) in sorted(by.items(), key=lambda x: (x[0] in check.releases.FOR_READING, -x[1][0])):
        tag = "for reading: " if r in check.releases.FOR_READING else ""
        out.append(f"  {n:6} ({ok} same)  {tag}{check.releases.reason_text(params['version'], r)}")
    return out


def summary(out_dir, params, results, wall=None):
    files = [e for r in results for e in r["files"].values()]
    n = len(files)
    lines = [f"tulo random programs: target {params['version']}, seed {params['seed']}, "
             f"{len(results)} batches of {params['batch']}"]
    by = {}
    for e in files:
        by.setdefault(e["cls"], {}).setdefault(e["key"] or "", 0)
        by[e["cls"]][e["key"] or ""] += 1
    valid = [e for e in files if not e.get("invalid")]
    invalid = [e for e in files if e.get("invalid")]
    acc = sum(1 for e in valid if e.get("cpython_accepts"))
    known = sum(1 for e in valid if e.get("cpython_accepts") is not None)
    rej = sum(1 for e in invalid if e.get("cpython_accepts") is False)
    cnt = lambda c: sum(by.get(c, {}).values())  # noqa: E731
    lines.append(f"programs {n}: same {cnt('same')}, differs {cnt('differs')}, wrong-release {cnt('wrong-release')}, "
                 f"refused {cnt('tulo-refuses')}, accepted-invalid {cnt('tulo-accepts')}, crash {cnt('crash')}, "
                 f"internal-error {cnt('internal-error')}, hang {cnt('hang')}, for reading {cnt('for-reading')}, "
                 f"reference disagreements {cnt('reference-disagreement')}")
    faults = sum(cnt(c) for c in check.FAIL_CLASSES)
    source = params.get("source", "both")
    judged = f"against {exact(params)}" if source == "release" else \
        f"with ORACLE_SOURCE={source} (diagnosis only: not against {exact(params)})"
    if source == "release" and params["version"] in ("3.14", "3.15"):
        alone = sum(1 for e in files if e.get('debian_only'))
        judged += f", {alone} judged by Debian's build alone" + (" (the builds may differ there unseen)" if alone else "")
    lines.append(f"faults {faults}; judged {judged}")
    if known:
        lines.append(f"valid-mode programs CPython accepts: {acc}/{known} ({100.0 * acc / known:.1f}%); "
                     f"invalid-mode programs CPython refuses: {rej}/{len(invalid)}")
    br = [e for e in files if e["cls"] == "same" and e.get("tulo") == "refused"]
    sm = [e for e in br if e.get("same_message") is not None]
    if br:
        lines.append(f"both refuse: {len(br)}" + (f"; tulo's message equals CPython's for {sum(1 for e in sm if e['same_message'])}"
                                                 f" of {len(sm)} compared" if sm else ""))
    lines += reason_lines(params, files)
    one = by.get("same", {}).get("one reference", 0)
    if one:
        lines.append(f"same as one reference interpreter only: {one}")
    notes = [r["note"] for r in results if r.get("note")]
    if notes:
        lines.append(f"batches whose two reference interpreters ran apart (one failed on a file): {len(notes)}")
    secs = sum(r["seconds"] for r in results)
    if secs:
        lines.append(f"batch time {secs:.0f} s" + (f", wall {wall:.0f} s, {60.0 * n / wall:.0f} programs/minute"
                                                   if wall else f", {60.0 * n / secs:.0f} programs/minute per worker"))
    lines.append("")
    lines.append(f"{'class':24} {'count':>6}  key")
    rows = [(c, k, v) for c, ks in by.items() if c != "same" for k, v in ks.items()]
    order = {c: i for i, c in enumerate(check.FAIL_CLASSES + check.OTHER_CLASSES)}
    rows.sort(key=lambda r: (order.get(r[0], 99), -r[2], r[1]))
    for c, k, v in rows:
        lines.append(f"{c:24} {v:6}  {k}")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out_dir, "summary.txt"), "w") as f:
        f.write(text)
    return text


def markdown(out_dir, params, results):
    """The fault table of a run as Markdown: counts per class and key, with the smallest reduced
    program of each key that reduce.py --fails left in OUT/REDUCED."""
    files = [e for r in results for e in r["files"].values()]
    by = {}
    for e in files:
        by.setdefault(e["cls"], {}).setdefault(e["key"] or "", 0)
        by[e["cls"]][e["key"] or ""] += 1
    cnt = lambda c: sum(by.get(c, {}).values())  # noqa: E731
    lines = [f"### {params['version']}: {len(files)} programs (seed {params['seed']}"
             + (", --avoid-known" if params.get("avoid_known") else "") + ")", "",
             f"same {cnt('same')}, differs {cnt('differs')}, wrong-release {cnt('wrong-release')}, "
             f"refused {cnt('tulo-refuses')}, accepted-invalid {cnt('tulo-accepts')}, crash {cnt('crash')}, "
             f"internal-error {cnt('internal-error')}, hang {cnt('hang')}, for reading {cnt('for-reading')}, "
             f"reference disagreements {cnt('reference-disagreement')}", ""] + reason_lines(params, files) + ["",
             "| class | key | count |", "|---|---|---|"]
    order = {c: i for i, c in enumerate(check.FAIL_CLASSES + check.OTHER_CLASSES)}
    rows = sorted(((c, k, v) for c, ks in by.items() if c != "same" for k, v in ks.items()),
                  key=lambda r: (order.get(r[0], 99), -r[2], r[1]))
    for c, k, v in rows:
        lines.append(f"| {c} | `{k}` | {v} |")
    for c, k, v in rows:
        d = os.path.join(out_dir, "REDUCED", c, check.slug(k))
        if not os.path.isdir(d):
            continue
        progs = sorted((os.path.getsize(os.path.join(d, f)), f) for f in os.listdir(d) if f.endswith(".py"))
        if not progs:
            continue
        lines += ["", f"{c} `{k}` ({v}), reduced examples:"]
        for _, f in progs:
            with open(os.path.join(d, f), encoding="utf-8", errors="replace") as fh:
                text = fh.read()
            detail = ""
            t = os.path.join(d, f[:-3] + ".txt")
            if os.path.exists(t):
                with open(t, encoding="utf-8", errors="replace") as fh:
                    body = fh.read().split("\n\n", 1)
                detail = " ".join(body[1].split("\n")[:3]).strip()[:300] if len(body) > 1 else ""
            lines += ["```python", text.rstrip("\n"), "```"] + ([f"oracle: {detail}"] if detail else [])
    return "\n".join(lines) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--version", choices=generate.VERSIONS)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--start", type=int, default=0, help="index of the first program")
    ap.add_argument("-j", "--jobs", type=int, default=4)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--tulo", default=check.DEFAULT_TULO)
    ap.add_argument("--oracle", default=check.DEFAULT_ORACLE)
    ap.add_argument("--out", default=None, help="default /tmp/tulo-random-VERSION-sSEED")
    ap.add_argument("--invalid-rate", type=float, default=0.05)
    ap.add_argument("--avoid-known", action="store_true", help="generate.py --avoid-known: leave out known faults' shapes")
    ap.add_argument("--keep-passing", action="store_true", help="also keep the programs that pass")
    ap.add_argument("--messages", action="store_true",
                    help="for programs both refuse, compare tulo's message with CPython's (one more oracle run per batch)")
    ap.add_argument("--max-examples", type=int, default=20, help="programs kept per class and key")
    ap.add_argument("--timeout", type=int, default=120, help="seconds for tulo on one batch")
    ap.add_argument("--source", default="release", choices=("release", "both", "debian", "pyodide", "native"),
                    help="release: judge against the target's exact release (default); the others are for "
                         "diagnosis only, no verdict on the target: `oracle tree` with that ORACLE_SOURCE "
                         "(both: either reference passes)")
    ap.add_argument("--sample", type=int, default=1,
                    help="release judging, 3.14/3.15: 1 (default) sends every file to both builds; N > 1 only the "
                         "files Debian's build does not settle and every N-th other one, the rest judged by Debian's "
                         "build alone (counted in the summary); 0: none")
    ap.add_argument("--summary", action="store_true", help="only print the summary of OUT")
    ap.add_argument("--markdown", action="store_true",
                    help="only print OUT's fault table as Markdown, with the reduced programs of OUT/REDUCED")
    ap.add_argument("--fresh", action="store_true", help="delete OUT first")
    a = ap.parse_args(argv)
    if a.summary or a.markdown:
        if not a.out:
            ap.error("--summary and --markdown need --out")
        with open(os.path.join(a.out, "params.json")) as f:
            params = json.load(f)
        results = load_results(a.out)
        print(markdown(a.out, params, results) if a.markdown else summary(a.out, params, results), end="")
        return 0
    if not a.version:
        ap.error("--version is required")
    a.out = a.out or f"/tmp/tulo-random-{a.version}-s{a.seed}"
    a.tulo = os.path.abspath(a.tulo)
    if not os.access(a.tulo, os.X_OK):
        ap.error(f"no tulo at {a.tulo} (build it, or give --tulo)")
    if a.fresh:
        shutil.rmtree(a.out, ignore_errors=True)
    os.makedirs(os.path.join(a.out, "results"), exist_ok=True)
    params = {"version": a.version, "seed": a.seed, "start": a.start, "batch": a.batch,
              "invalid_rate": a.invalid_rate, "avoid_known": a.avoid_known, "source": a.source}
    pf = os.path.join(a.out, "params.json")
    if os.path.exists(pf):
        with open(pf) as f:
            old = json.load(f)
        old.setdefault("avoid_known", False)
        old.setdefault("source", "both")  # runs from before release judging
        if old != params:
            ap.error(f"{a.out} holds a run with other parameters {old}; use another --out or --fresh")
    with open(pf, "w") as f:
        json.dump(params, f)
    nb = (a.count + a.batch - 1) // a.batch
    done = {r["batch"] for r in load_results(a.out)}
    todo = [b for b in range(nb) if b not in done]
    print(f"{a.version}: {a.count} programs in {nb} batches ({len(done)} done before), {a.jobs} workers, out {a.out}",
          flush=True)
    t0 = time.time()
    finished = 0
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
        futs = {ex.submit(run_batch, a, b): b for b in todo}
        for fut in concurrent.futures.as_completed(futs):
            r = fut.result()
            finished += 1
            bad = sum(1 for e in r["files"].values() if e["cls"] != "same")
            print(f"batch {r['batch']}: {len(r['files'])} programs, {bad} not same, {r['seconds']:.1f} s"
                  + (f" ({r['note']})" if r["note"] else "") + f"  [{finished}/{len(todo)}]", flush=True)
    wall = time.time() - t0
    results = [r for r in load_results(a.out) if r["batch"] < nb]
    text = summary(a.out, params, results, wall if todo and len(todo) == nb else None)
    if todo and len(todo) < nb:
        n_new = sum(len(r["files"]) for r in results if r["batch"] in set(todo))
        text += f"\nthis run: {n_new} programs in {wall:.0f} s, {60.0 * n_new / max(wall, 1e-9):.0f} programs/minute\n"
    print(text, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
