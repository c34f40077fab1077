#!/usr/bin/env python3
"""Writes the compiler's stack model and its test table from CPython's measures.

  generate.py ROOT

Reads tools/compile_depth/measured_3.13.json, measured_3.14.json and measured_3.15.json
(calibrate.py --write, in Debian's builds) and writes under ROOT:
  src/target/compile_stack_generated.cpp   each release's budgets and the cost of every
                                           StackLink (src/target/compile_stack.h) per pass;
  tests/data/compile_depth/limits.txt      every shape measured in full compilation (a nest at
                                           its first depth), with the longest chain CPython
                                           compiles wherever its stack starts and the shortest
                                           it never does (limits(); 3.13's rows: its fixed limit,
                                           measured once in Debian's 3.13.15), and
                                           chains.txt, their chains.

How a measure becomes a cost (bytes). Within one group (one process, so one stack) the probe of
pass P (shapes.py) reaches N links on the reference `x = $`, and its link costs c_P: the
figure RecursionError reports (the stack it used) over N, to a multiple of 16 (every C frame is).
Then a chain's link costs c_P * N / N_chain; one level of a nest costs c_P * (N_k1 - N_k2) /
(k2 - k1); a context costs c_P * (N - N_context) more than the reference. Each is the median
over groups and runs, to a multiple of 16. A pass's budget is (N + 1/2) * c_P over every
group and run, the median: tulo refuses a module where a path spends more.
"""
import json
import math
import os
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import shapes  # noqa: E402

TARGETS = {"3.14": "3_14_5", "3.15": "3_15_0rc2"}
PASSES = ("pre", "st", "cg")
PASS_MODE = {p: shapes.PROBE_MODES[p] for p in PASSES}
HEADER = "src/target/compile_stack.h"
USED = re.compile(r"^Stack overflow \(used (\d+) kB\) ")


# ---- the measures ----

class Measures:
    def __init__(self, version, rows=None):
        """The measures of measured_V.json, or the given rows of the same form."""
        if rows is None:
            with open(os.path.join(HERE, "measured_%s.json" % version)) as f:
                rows = json.load(f)
        self.rows = rows
        self.version = version
        self.groups = []
        for row in self.rows:
            found = {(n, k, c, m): (v, msg) for n, k, c, m, v, msg in row["measures"]}
            probes = {}
            for p in PASSES:
                v, msg = found[("assign", 0, shapes.PROBES[p], PASS_MODE[p])]
                used = int(USED.match(msg).group(1)) * 1024
                probes[p] = (v, 16 * round(used / v / 16))
            self.groups.append((found, probes))

    def per_group(self, fn):
        """The median over groups of fn(found, probes) per pass, where it is defined."""
        out = {}
        for p in PASSES:
            values = [fn(found, probes, p) for found, probes in self.groups]
            values = [v for v in values if v is not None]
            out[p] = statistics.median(values) if values else None
        return out

    def chain(self, name):
        def one(found, probes, p):
            m = found.get(("assign", 0, name, PASS_MODE[p]))
            if m is None or not isinstance(m[0], int) or m[1] == "accepted":
                return 0 if m is not None and m[1] == "accepted" else None
            n, c = probes[p]
            return c * n / m[0]
        return self.per_group(one)

    def nest(self, name):
        (k1, k2), _ = shapes.NESTS[name]

        def one(found, probes, p):
            a = found.get((name, k1, shapes.PROBES[p], PASS_MODE[p]))
            b = found.get((name, k2, shapes.PROBES[p], PASS_MODE[p]))
            if a is None or b is None or not isinstance(a[0], int) or not isinstance(b[0], int):
                return None
            if "accepted" in (a[1], b[1]):
                return None
            return probes[p][1] * (a[0] - b[0]) / (k2 - k1)
        return self.per_group(one)

    def context(self, name):
        def one(found, probes, p):
            m = found.get((name, 0, shapes.PROBES[p], PASS_MODE[p]))
            if m is None or not isinstance(m[0], int) or m[1] == "accepted":
                return None
            n, c = probes[p]
            return c * (n - m[0])
        return self.per_group(one)

    def offsets(self):
        """Where each group's stack started, in bytes from the median start: the same in the
        three probes of one process (to the resolution of a link)."""
        costs = {p: statistics.median(probes[p][1] for _, probes in self.groups) for p in PASSES}
        middle = {p: statistics.median(probes[p][0] for _, probes in self.groups) for p in PASSES}
        return [statistics.mean((probes[p][0] - middle[p]) * costs[p] for p in PASSES) for _, probes in self.groups]

    def budgets(self):
        return {p: statistics.median((probes[p][0] + 0.5) * probes[p][1] for _, probes in self.groups)
                for p in PASSES}

    def message(self):
        texts = [msg for found, _ in self.groups for (n, k, c, m), (v, msg) in found.items()
                 if n == "assign" and USED.match(msg or "")]
        used = statistics.mode(USED.match(t).group(1) for t in texts)
        return "Stack overflow (used %s kB) during compilation" % used


# ---- the links ----

def rounded(costs):
    return {p: None if v is None else 16 * round(v / 16) for p, v in costs.items()}


def minus(a, b):
    return {p: None if a[p] is None or b[p] is None else a[p] - b[p] for p in PASSES}


def fallback(a, b):
    """a where measured, else b (patterns hold no subscript for the first two probes)."""
    return {p: b[p] if a[p] is None else a[p] for p in PASSES}


def mean(costs):
    return {p: statistics.mean(c[p] for c in costs) for p in PASSES}


def cg_only(costs):
    return {"pre": 0, "st": 0, "cg": costs["cg"]}


def half(costs):
    return {p: costs[p] / 2 for p in PASSES}


def passes(pre_st, cg):
    return {"pre": pre_st["pre"], "st": pre_st["st"], "cg": cg["cg"]}


def links(m):
    """{link name: {pass: bytes}}; links named by others come first."""
    chain, nest, context = m.chain, m.nest, m.context
    L = {}
    L["AttributeValue"] = chain("attr")
    L["CallFunc"] = chain("call")
    L["MethodReceiver"] = chain("method")
    L["CallArgument"] = nest("call_first_arg")
    L["MethodArgument"] = nest("method_arg")
    # The code generator stops subscript chains on 3.15 only after the preprocessing has.
    L["SubscriptValue"] = passes(chain("sub"), minus(chain("attr_sub"), chain("attr")))
    L["SubscriptIndex"] = nest("subscript_index")
    L["SliceBound"] = minus(nest("slice_lower"), L["SubscriptIndex"])
    L["SlicePart"] = minus(nest("slice3_lower"), L["SubscriptIndex"])
    L["SliceStep"] = minus(nest("slice_step"), L["SubscriptIndex"])
    L["BinOpLeft"] = chain("sum")
    L["BinOpRight"] = nest("binop_right")
    L["UnaryOperand"] = nest("unary_neg")
    L["CompareOperand"] = nest("compare_right")
    L["BoolOpValue"] = nest("and_last")
    L["ConditionValue"] = context("condition")
    L["ConditionNot"] = nest("not_in_condition")
    L["ConditionBoolOpValue"] = nest("and_in_condition")
    L["ConditionIfExpTest"] = nest("ifexp_test")
    L["ConditionIfExpBody"] = nest("ifexp_body_in_condition")
    L["ConditionIfExpOrElse"] = nest("ifexp_orelse_in_condition")
    L["IfExpTest"] = L["ConditionIfExpTest"]
    L["IfExpBody"] = nest("ifexp_body")
    L["IfExpOrElse"] = nest("ifexp_orelse")
    L["LambdaBody"] = nest("lambda_body")
    L["LambdaDefault"] = nest("lambda_default")
    L["TupleElement"] = nest("tuple_item")
    L["ListElement"] = nest("list_item")
    L["SetElement"] = nest("set_item")
    L["DictKey"] = nest("dict_key")
    L["DictValue"] = nest("dict_value")
    L["DictUnpack"] = nest("dict_unpack")
    L["StoreElement"] = nest("tuple_store")
    L["StarredValue"] = minus(nest("list_starred"), L["ListElement"])
    L["NamedValue"] = nest("named_value")
    L["AwaitValue"] = nest("await_value")
    L["YieldValue"] = nest("yield_value")
    L["YieldFromValue"] = nest("yield_from_value")
    L["FormattedValue"] = nest("fstring_field")
    L["FormatSpecValue"] = minus(nest("fstring_in_spec"), L["FormattedValue"])
    L["GenexpElement"] = nest("genexp_element")
    L["GenexpFirstIter"] = nest("genexp_first_iter")
    L["GenexpNext"] = chain("generators_genexp")
    L["GenexpIter"] = minus(nest("genexp_second_iter"), L["GenexpNext"])
    L["GenexpCondition"] = minus(nest("genexp_condition"), L["ConditionValue"])
    L["ComprehensionElement"] = nest("listcomp_element")
    L["ComprehensionFirstIter"] = nest("listcomp_first_iter")
    L["ComprehensionNext"] = chain("generators")
    L["ComprehensionIter"] = minus(nest("listcomp_second_iter"), L["ComprehensionNext"])
    L["ComprehensionCondition"] = minus(nest("listcomp_condition"), L["ConditionValue"])
    L["DictComprehensionKey"] = nest("dictcomp_key")
    L["PatternValue"] = fallback(context("case_value"), L["AttributeValue"])
    L["CasePattern"] = {p: 0 for p in PASSES}
    L["PatternElement"] = fallback(nest("pattern_sequence"), L["TupleElement"])
    L["IfBody"] = nest("if_body")
    L["WhileBody"] = nest("while_body")
    L["ForBody"] = nest("for_body")
    L["AsyncForBody"] = nest("async_for_body")
    L["WithBody"] = nest("with_body")
    L["AsyncWithBody"] = nest("async_with_body")
    L["WithNextItem"] = nest("with_items")
    L["TryBody"] = nest("try_body")
    L["TryFinallyBody"] = nest("try_finally_body")
    L["ExceptBody"] = nest("except_body")
    L["ExceptAsBody"] = nest("except_as_body")
    L["FinallyBody"] = nest("finally_body")
    L["FunctionBody"] = nest("def_body")
    L["AsyncFunctionBody"] = nest("async_def_body")
    L["ClassBody"] = nest("class_body")
    L["TypeParameterScope"] = minus(nest("generic_def_body"), L["FunctionBody"])
    L["CaseBody"] = nest("match_case_body")
    L["ExprStatementValue"] = context("expression")
    L["AssignValue"] = {p: 0 for p in PASSES}
    L["AssignTarget"] = context("store")
    L["AugAssignTarget"] = context("augmented")
    L["AnnAssignTarget"] = context("annotated_target")
    L["AugAssignValue"] = context("augmented_value")
    L["AnnAssignValue"] = context("annotated_value")
    L["Annotation"] = context("annotation")
    L["ParameterAnnotation"] = context("parameter_annotation")
    L["ReturnValue"] = minus(context("return"), L["FunctionBody"])
    L["RaiseValue"] = context("raise")
    L["AssertValue"] = context("assert_message")
    L["ForIter"] = context("for_iter")
    L["WithItem"] = context("with_item")
    L["MatchSubject"] = context("match_subject")
    L["ExceptType"] = context("except_type")
    L["Decorator"] = context("decorator")
    L["Default"] = context("default")
    L["ClassArgument"] = context("class_base")
    L["TypeAliasValue"] = context("type_alias")
    L["TypeParameterBound"] = context("type_bound")
    # Only the code generator compiles a finally body again.
    L["FinallyReplay"] = cg_only(minus(minus(context("finally_return"), L["FunctionBody"]),
                                       L["TryFinallyBody"]))
    # Each shape leaves one block per level (an except handler two), at a resolution of some
    # 30 bytes: their mean.
    L["UnwindBlock"] = cg_only(mean([minus(nest("return_in_with"), L["WithBody"]),
                                     minus(nest("return_in_for"), L["ForBody"]),
                                     minus(nest("return_in_try"), L["TryFinallyBody"]),
                                     half(minus(nest("return_in_except"), L["ExceptBody"]))]))
    return {name: rounded(costs) for name, costs in L.items()}


def link_names():
    with open(os.path.join(REPO, HEADER)) as f:
        text = f.read()
    body = text[text.index("// stack-links:begin"):text.index("// stack-links:end")]
    return re.findall(r"^\s+([A-Z]\w*),", body, re.M)


# ---- writing ----

def cpp(models):
    names = link_names()
    out = ["// Written by tools/compile_depth/generate.py from tools/compile_depth/measured_*.json: do not edit.",
           "// Each release's budgets and link costs (bytes; src/target/compile_stack.h), measured on",
           "// Debian's builds.",
           '#include "target/compile_stack.h"', "", "namespace tulo::target {", ""]
    for version, (costs, budgets, message) in models.items():
        missing = [n for n in names if n not in costs]
        extra = [n for n in costs if n not in names]
        if missing or extra:
            raise SystemExit("generate.py: links missing %s, unknown %s" % (missing, extra))
        out.append("const CompileStack kCompileStack_%s = {" % TARGETS[version])
        out.append("    .budget = {%s}," % ", ".join(str(round(budgets[p])) for p in PASSES))
        out.append("    .cost =")
        out.append("        {")
        for n in names:
            values = costs[n]
            bad = [p for p in PASSES if values[p] is None]
            if bad:
                raise SystemExit("generate.py: %s %s: no measure for %s" % (version, n, bad))
            out.append("            {{%s}},  // %s" % (", ".join(str(values[p]) for p in PASSES), n))
        out.append("        },")
        out.append('    .message = "%s",' % message)
        out.append("};")
        out.append("")
    out.append("}  // namespace tulo::target")
    return "\n".join(out) + "\n"


def spans(m):
    """{(name, k, chain): [low, high]}: the range of CPython's limit on every shape measured in
    full compilation. A measure of n links in a process whose stack started o bytes from the
    median moves by n / B links per byte (B the stack a pass has) where the stack starts
    elsewhere: the range is that of every measure moved to the lowest and the highest start any
    process of the calibration showed."""
    out = {}
    offsets = m.offsets()
    low, high = min(offsets), max(offsets)
    budget = statistics.median(m.budgets().values())
    for (found, _), offset in zip(m.groups, offsets):
        for (name, k, c, mode), (v, msg) in found.items():
            if mode != "full" or not isinstance(v, int) or not USED.match(msg or ""):
                continue
            per_byte = v / budget
            span = out.setdefault((name, k, c), [v, v])
            span[0] = min(span[0], v, math.floor(v + (low - offset) * per_byte))
            span[1] = max(span[1], v, math.ceil(v + (high - offset) * per_byte))
    return out


def limits(measures, fixed):
    """The test table: every chain, then every shape (nests at their first depth) with the
    range of CPython's limit on it (spans()), per target and chain."""
    ranges = {}
    for version, m in measures.items():
        for (name, k, c), span in spans(m).items():
            if not k or k == shapes.NESTS[name][0][0]:
                ranges.setdefault((name, k), {})[(version, c)] = span
    for version, rows in fixed.items():
        for name, k, c, n in rows:
            if (name, k) in ranges:
                ranges[(name, k)][(version, c)] = [n, n]
    chains = ["# Written by tools/compile_depth/generate.py from tools/compile_depth/shapes.py: do not",
              "# edit. The chains of limits.txt: a head, the link repeated, what closes the chain.", ""]
    for c in sorted({c for by in ranges.values() for (_, c) in by}):
        head, link, tail = shapes.CHAINS[c]
        chains += ["chain " + c] + text_section("head", head) + text_section("link", link) + text_section("tail", tail)
        chains.append("")
    out = ["# Written by tools/compile_depth/generate.py from tools/compile_depth/measured_*.json: do",
           "# not edit. Each shape (`$` where a chain of chains.txt goes) with, per target and chain,",
           "# the longest chain CPython compiles wherever its stack starts and the shortest it never",
           "# does (from 3.14 where CPython stops moves by a few dozen links with where the stack",
           "# starts, over the starts the calibration's processes showed; 3.13 stops at one length).",
           ""]
    for (name, k), by in sorted(ranges.items()):
        text = shapes.NESTS[name][1](k) if k else shapes.CONTEXTS[name]
        out += ["shape %s/%d" % (name, k)] + text_section("source", text)
        for (version, c), ns in sorted(by.items()):
            out.append("limit %s %s %d %d" % (version, c, ns[0], ns[1] + 1))
        out.append("")
    return "\n".join(chains) + "\n", "\n".join(out) + "\n"


def text_section(key, text):
    return ["%s %d" % (key, len(text.encode())), text]


def fixed_limits():
    """3.13's rows, from measured_3.13.json (one run of Debian's 3.13.15, the target itself; no
    build of 3.12 here counts as 3.12.14 does: pyenv's 3.12.1 has a lower limit, pyodide's
    runs out of the WebAssembly engine's stack first)."""
    path = os.path.join(HERE, "measured_3.13.json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        rows = json.load(f)
    found = sorted({(n, k, c, v) for row in rows for n, k, c, m, v, msg in row["measures"]
                    if m == "full" and isinstance(v, int)})
    return {"3.13": found}


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    root = sys.argv[1]
    models, measures = {}, {}
    for version in TARGETS:
        m = Measures(version)
        measures[version] = m
        models[version] = (links(m), m.budgets(), m.message())
    path = os.path.join(root, "src/target/compile_stack_generated.cpp")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(cpp(models))
    directory = os.path.join(root, "tests/data/compile_depth")
    os.makedirs(directory, exist_ok=True)
    for name, text in zip(("chains.txt", "limits.txt"), limits(measures, fixed_limits())):
        with open(os.path.join(directory, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
