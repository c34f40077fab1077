#!/usr/bin/env python3
"""Where `tulo compile` spends its instructions: the share of each stage of the pipeline.

  bench/compile/stages.py [--tulo PATH] [--python-version V] [--debian] [--perf] [--samples N]
                          [--keep DIR] [TREE]

Runs `tulo compile -q -j1` under callgrind over a fresh copy of TREE (its .py files only, so
every file is compiled and every cache file written) and attributes the instructions to the
stages by the inclusive cost of the function that enters each stage: decode, lexer, parser,
validation, scope analysis, code generation, flow-graph passes, final layout, marshal
(recording the module's facts, writing the bytes), file I/O (reading the
source, writing the cache file), then what is left inside the per-file driver (mostly freeing
the module's trees) and outside it (start, discovery, batching). Nested stages are taken out
of the stage that calls them: the lexer out of the parser, the flow graph and the final layout
out of the code generator. The system calls themselves cost no instructions here: --perf adds
a run under `perf stat` for the CPU time, user and system.

Instructions are not time: what is left after the cheap instructions went waits on memory and
on the kernel. --samples N adds a column with each stage's share of the CPU time, user and
kernel, from N runs pinned to one core under `perf record` (cpu-clock samples with call graphs
unwound from the stack): a sample belongs to the innermost stage whose entry function is on its
stack, so nesting needs no subtraction. A run in which many stacks do not unwind to the
program's start or a thread's is taken again (up to three times as many runs in all).

TREE defaults to the target's standard library: pyenv's CPython 3.12/3.13, or with --debian
Debian's build (3.13, 3.14, 3.15) as the oracle unpacked it. Prints a Markdown table.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import add_target_arguments, chosen_python, copy_sources, default_tree  # noqa: E402

# (stage, functions whose inclusive cost it takes, stages or functions nested inside it to take
# out).
# A function is named by a prefix of its demangled name up to the parameter list.
STAGES = [
    ("decode", ["tulo::source::decode_source", "tulo::python::offsets_inside_comments"], []),
    ("lexer", ["tulo::python::Lexer::tokenize"], []),
    ("parser", ["tulo::python::parse"], ["lexer"]),
    # Validation builds the symbol table (scope analysis) and raises its errors as it goes.
    ("validation", ["tulo::compiler::syntax::validate_and_analyze"], ["scope analysis"]),
    ("scope analysis", ["tulo::compiler::scope::analyze_module"], []),
    ("code generation", ["tulo::compiler::codegen::Codegen::compile_module"], ["flow-graph passes", "final layout"]),
    # compile_code_unit runs both back-end stages, the final layout through assemble_input.
    ("flow-graph passes", ["tulo::assembler::optimize_code_unit", "tulo::assembler::compile_code_unit"],
     ["tulo::assembler::assemble::assemble_input"]),
    ("final layout", ["tulo::assembler::assemble_code_unit", "tulo::assembler::assemble_shared_code_unit",
                      "tulo::assembler::assemble::assemble_input"], []),
    ("marshal", ["tulo::pipeline::(anonymous namespace)::record_module", "tulo::marshal::write_module"], []),
    ("file I/O", ["tulo::cli::(anonymous namespace)::read_whole_file", "tulo::cli::write_cache_file"], []),
]
PER_FILE = "tulo::cli::compile_file"


def function_key(name):
    """The demangled name without its parameter list and clone suffixes."""
    depth = 0
    for i, c in enumerate(name):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0 and not name.startswith("(anonymous", i):
            return name[:i]
    return name


def read_callgrind(path):
    """Total Ir and the inclusive Ir of every function (the calls into it from other functions)."""
    names = {}
    inclusive = {}
    total = 0
    current = None
    callee = None
    pending_call = False
    compressed = re.compile(r"\((\d+)\)(?: (.*))?")

    def name_of(text):
        m = compressed.fullmatch(text)
        if not m:
            return text
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), text)

    events = None
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if pending_call:
                pending_call = False
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if callee != current:
                    key = function_key(callee)
                    inclusive[key] = inclusive.get(key, 0) + cost
                continue
            if line.startswith("fn="):
                current = name_of(line[3:])
            elif line.startswith("cfn="):
                callee = name_of(line[4:])
            elif line.startswith("calls="):
                pending_call = True
            elif line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = max(total, int(line.split()[1]))
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                parts = line.split()
                if len(parts) > 1 and current is not None:
                    total_self = int(parts[1])
                    inclusive.setdefault("__self_total__", 0)
                    inclusive["__self_total__"] += total_self
    if events and events[0] != "Ir":
        sys.exit(f"{path}: expected Ir as the first event, found {events}")
    return total or inclusive.get("__self_total__", 0), inclusive


def attribute(total, inclusive):
    def cost(functions):
        return sum(inclusive.get(f, 0) for f in functions)

    raw = {stage: cost(functions) for stage, functions, _ in STAGES}
    # A nested entry is a function (its inclusive cost is taken out) or a stage (its share is).
    own = {stage: raw[stage] - sum(inclusive.get(n, 0) for n in nested if n not in raw)
           for stage, _, nested in STAGES}
    shares = {}
    for stage, _, nested in STAGES:
        shares[stage] = own[stage] - sum(own[n] for n in nested if n in raw)
    per_file = inclusive.get(PER_FILE, 0)
    shares["rest in the per-file driver"] = per_file - sum(shares.values())
    shares["rest outside (start, discovery)"] = total - per_file
    return shares


STACK_BOTTOMS = ("_start", "clone3", "clone", "start_thread")
# perf's unwinder loses its way in the C library's string and write functions in some address
# layouts (about one run in three here, and every run with randomisation off): a run in which
# more than this share of the stacks stop short is taken again, since dropping its short
# stacks would take most of the file I/O out of the shares.
MAX_SHORT_SHARE = 0.05


def stage_counts(script, entries):
    """Samples per stage of one run's `perf script` text, and the samples whose stacks stop
    short of the program's start or a thread's."""
    counts = {}
    short = 0
    for sample in script.split("\n\n"):
        frames = [line.split(None, 1)[1] for line in sample.strip().splitlines() if len(line.split(None, 1)) == 2]
        if not frames:
            continue
        if not frames[-1].startswith(STACK_BOTTOMS):
            short += 1
            continue
        stage = next((stage for frame in frames for function, stage in entries if frame.startswith(function)), None)
        if stage is None:
            in_file = any(frame.startswith(PER_FILE) for frame in frames)
            stage = "rest in the per-file driver" if in_file else "rest outside (start, discovery)"
        counts[stage] = counts.get(stage, 0) + 1
    return counts, short


def sampled_shares(command, copy, tree, runs, core):
    """Each stage's share of the CPU samples of `runs` pinned runs whose stacks unwound, the
    number of those samples, and the number of short stacks left out of the runs kept."""
    entries = [(function, stage) for stage, functions, _ in STAGES for function in functions]
    counts = {}
    kept = short_kept = 0
    with tempfile.TemporaryDirectory(prefix="tulo-samples-") as scratch:
        data = os.path.join(scratch, "perf.data")
        for _ in range(3 * runs):
            if kept == runs:
                break
            shutil.rmtree(copy, ignore_errors=True)  # every cache file new, as in the first run
            copy_sources(tree, copy)
            subprocess.run(["perf", "record", "-q", "-F", "15000", "-e", "cpu-clock", "--call-graph", "dwarf,32768",
                            "-o", data, "taskset", "-c", str(core)] + command,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            script = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym"], capture_output=True,
                                    text=True, errors="replace").stdout
            run_counts, short = stage_counts(script, entries)
            if short > MAX_SHORT_SHARE * (short + sum(run_counts.values())):
                continue
            kept += 1
            short_kept += short
            for stage, count in run_counts.items():
                counts[stage] = counts.get(stage, 0) + count
    if kept < runs:
        print(f"only {kept} of {runs} sampled runs unwound their stacks", file=sys.stderr)
    samples = sum(counts.values())
    return {stage: count / max(samples, 1) for stage, count in counts.items()}, samples, short_kept


def table(title, total, files, shares, perf=None, cpu=None):
    lines = [f"### {title}", ""]
    lines.append(f"{files} files, {total / 1e9:.2f} G instructions ({total / max(files, 1) / 1e6:.2f} M per file)"
                 + (f"; {perf}" if perf else ""))
    lines.append("")
    if cpu:
        lines += [f"CPU shares from {cpu[1]:,} samples ({cpu[2]:,} more whose stacks did not unwind left out)", ""]
    lines.append("| stage | Ir (M) | share |" + (" CPU share |" if cpu else ""))
    lines.append("| --- | ---: | ---: |" + (" ---: |" if cpu else ""))
    for stage, value in list(shares.items()) + [("total", total)]:
        row = f"| {stage} | {value / 1e6:,.0f} | {100 * value / total:.1f}% |"
        if cpu:
            row += f" {100 * (cpu[0].get(stage, 0) if stage != 'total' else 1):.1f}% |"
        lines.append(row)
    return "\n".join(lines)


def perf_stat(command):
    out = subprocess.run(["perf", "stat", "-x", ",", "-e", "task-clock,user_time,system_time"] + command,
                         capture_output=True, text=True)
    values = {}
    for line in out.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].replace(".", "").isdigit():
            values[fields[2].split(":")[0]] = float(fields[0])
    if "user_time" in values:
        return f"perf: {values['user_time'] / 1e9:.2f} s user, {values.get('system_time', 0) / 1e9:.2f} s system"
    if "task-clock" in values:
        return f"perf: {values['task-clock'] / 1e3:.2f} s task clock"
    return "perf: no figures"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_target_arguments(parser, "3.14")
    parser.add_argument("--perf", action="store_true", help="also time a run under perf stat")
    parser.add_argument("--samples", type=int, default=0, metavar="N",
                        help="also sample N pinned runs with perf record for each stage's share of the CPU time")
    parser.add_argument("--core", type=int, default=2, help="the core --samples pins its runs to")
    parser.add_argument("--keep", help="keep the callgrind output in this directory")
    parser.add_argument("tree", nargs="?")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tulo-stages-") as scratch:
        tree = args.tree or default_tree(chosen_python(args, scratch))
        copy = os.path.join(scratch, "tree")
        files, _ = copy_sources(tree, copy)
        command = [args.tulo, "compile", "-q", "-j1", "--python-version", args.python_version, copy]
        out_dir = args.keep or scratch
        os.makedirs(out_dir, exist_ok=True)
        out = os.path.join(out_dir, f"callgrind.{args.python_version}.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + command,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        perf = None
        if args.perf:
            subprocess.run(["find", copy, "-name", "__pycache__", "-prune", "-exec", "rm", "-rf", "{}", "+"],
                           check=True)
            perf = perf_stat(command)
        cpu = sampled_shares(command, copy, tree, args.samples, args.core) if args.samples else None
        total, inclusive = read_callgrind(out)
        print(table(f"{args.python_version}: {tree}", total, files, attribute(total, inclusive), perf, cpu))


if __name__ == "__main__":
    main()
