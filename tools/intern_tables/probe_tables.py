"""What the probe tables of this folder share (dead_code.py, folds.py, finally_copies.py,
made_names.py): their command line, their run over the targets, and their tables of outcomes per
dimension of a probe's key."""
import argparse
import concurrent.futures
import json
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARGETS = ("3.12", "3.13", "3.14", "3.15")
# The outcomes that count as tulo writing CPython's stream.
GOOD = ("same", "same-objects", "both-refuse")


def arguments(doc, key_parts, fixture=None, jobs=4):
    """The command line of a table whose probe keys are `key_parts` joined by "/", with a
    --fixture FILE option when the table writes one (`fixture`: its usual path)."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tulo", default=os.path.join(ROOT, "build", "release", "tulo"))
    ap.add_argument("--versions", default=",".join(TARGETS))
    ap.add_argument("--only", default=None, help=f"probes whose key ({key_parts}) matches")
    ap.add_argument("--json", default=None)
    ap.add_argument("--failures", action="store_true")
    ap.add_argument("-j", type=int, default=jobs)
    if fixture:
        ap.add_argument("--fixture", default=None, metavar="FILE", help=f"write the 3.12 fixture ({fixture}) and stop")
    return ap


def run_all(args, probes_of, runner):
    """The outcome of every probe of every target of args.versions, by key: `runner(version,
    probes, tulo)` over the probes whose key matches args.only, the -j jobs shared out over the
    targets (each target's probes in as many parts as it has jobs)."""
    versions = args.versions.split(",")
    tulo = os.path.abspath(args.tulo)
    parts = max(1, args.j // len(versions))
    with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
        jobs = {}
        for v in versions:
            probes = [p for p in probes_of(v) if not args.only or re.search(args.only, p.key())]
            size = max(1, -(-len(probes) // parts))
            jobs[v] = [pool.submit(runner, v, probes[i:i + size], tulo) for i in range(0, len(probes), size)]
        results = {}
        for v, submitted in jobs.items():
            results[v] = {}
            for job in submitted:
                results[v].update(job.result())
    return results


def print_tables(results, dimensions, good=GOOD):
    """A table per dimension (title, index of the key's part, its names, and optionally the
    function that gives a part's name, else the part itself): of each name, per target, how many
    probes tulo writes as CPython does (whose outcome is one of `good`); then each target's
    outcomes."""
    versions = list(results)
    for title, index, names, *named in dimensions:
        name_of = named[0] if named else (lambda part: part)
        print(f"| {title} | " + " | ".join(versions) + " |")
        print("|---|" + "---|" * len(versions))
        for name in names:
            cells = []
            for v in versions:
                mine = [r for k, r in results[v].items() if name_of(k.split("/")[index]) == name]
                cells.append(f"{sum(r['outcome'] in good for r in mine)}/{len(mine)}")
            print(f"| {name} | " + " | ".join(cells) + " |")
        print()
    for v in versions:
        counts = {}
        for r in results[v].values():
            counts[r["outcome"]] = counts.get(r["outcome"], 0) + 1
        print(f"{v}: {len(results[v])} probes: " + ", ".join(f"{k} {n}" for k, n in sorted(counts.items())))


def finish(args, results, good=GOOD):
    """Prints the probes that differ (--failures), writes --json, and gives the exit status: 0
    when every probe matches (its outcome is one of `good`)."""
    if args.failures:
        for v, mine in results.items():
            for k, r in mine.items():
                if r["outcome"] not in good:
                    print(f"\n{v} {k}: {r['outcome']}\n{r['source']}", end="")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1, ensure_ascii=False)
    return 0 if all(r["outcome"] in good for mine in results.values() for r in mine.values()) else 1


def main(doc, key_parts, probes_of, runner, dimensions, fixture=None, jobs=4):
    """A table's command: with --fixture FILE, `fixture` (its usual path, and the function of a
    path that writes it) writes it; else every probe is run over the targets, the tables of
    `dimensions` (print_tables's, or a function of the results that gives them) are printed, and
    the exit status is finish's."""
    args = arguments(doc, key_parts, fixture=fixture[0] if fixture else None, jobs=jobs).parse_args()
    if fixture and args.fixture:
        return fixture[1](args.fixture)
    results = run_all(args, probes_of, runner)
    print_tables(results, dimensions(results) if callable(dimensions) else dimensions)
    return finish(args, results)
