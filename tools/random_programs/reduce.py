#!/usr/bin/env python3
"""Shrink a program that tulo gets wrong to a minimal one with the same fault.

    reduce.py FILE --version 3.14 [--class differs --key co_linetable] [-j 4] [--out MIN.py]
              [--tulo build/release/tulo] [--max-time 900]

The fault is the (class, key) that run.py computes (check.py: judged against the target's
exact release; --judge both, for diagnosis only, the either-reference verdicts); without --class it is the
verdict on FILE itself. A for-reading program (the target's builds differ where no listed
change explains it) reduces as a fault does. Every candidate is checked with tulo and the
judge, many candidates in one run of each reference build (its start-up costs seconds), J runs
at a time; --source debian checks candidates with Debian's build alone (fast) and confirms the
best of each round with --judge. The edits are textual, on spans
that CPython's own syntax tree gives (`oracle VERSION ast`), so comments, strings and layout
elsewhere survive: delete statements and runs of statements, unwrap compound statements into
their bodies, replace bodies by `pass`, drop else/elif/except/finally/case parts, replace
expressions by a sub-expression or a constant, drop elements, arguments, keywords, decorators,
bases, parameters and annotations, shorten strings. Where CPython's parser refuses the file,
whole lines and runs of lines are deleted instead. Names are never renamed.

Writes the minimal program to --out (default FILE.min.py) and prints it with its verdict and
the oracle's detail.
"""
import argparse
import ast
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check  # noqa: E402


# ----- CPython's syntax tree, from the oracle's canonical text ------------------------------------
class Node:
    __slots__ = ("type", "pos", "fields")

    def __init__(self, type_, pos, fields):
        self.type, self.pos, self.fields = type_, pos, fields

    def __getitem__(self, k):
        return self.fields.get(k)


class TreeParser:
    """Reads astdump's form: Name[@l:c-el:ec](field=Value, ...); Value = Node | [..] | repr."""

    def __init__(self, text):
        self.s, self.i = text, 0

    def node(self):
        s = self.s
        m = re.compile(r"([A-Za-z_]\w*)(?:@(\d+):(\d+)-(\d+):(\d+))?\(").match(s, self.i)
        if not m:
            raise ValueError(f"node expected at {self.i}: {s[self.i:self.i + 40]!r}")
        self.i = m.end()
        pos = tuple(int(g) for g in m.groups()[1:]) if m.group(2) else None
        fields = {}
        while s[self.i] != ")":
            fm = re.compile(r"(\w+)=").match(s, self.i)
            if not fm:
                raise ValueError(f"field expected at {self.i}")
            self.i = fm.end()
            fields[fm.group(1)] = self.value()
            if s.startswith(", ", self.i):
                self.i += 2
        self.i += 1
        return Node(m.group(1), pos, fields)

    def value(self):
        s = self.s
        if s[self.i] == "[":
            self.i += 1
            out = []
            while s[self.i] != "]":
                out.append(self.value())
                if s.startswith(", ", self.i):
                    self.i += 2
            self.i += 1
            return out
        if re.compile(r"[A-Za-z_]\w*(?:@|\()").match(s, self.i) and not re.compile(r"(?:b|r|u|rb|br)?['\"]").match(s, self.i):
            return self.node()
        start = self.i
        depth = 0
        while self.i < len(s):
            c = s[self.i]
            if c in "'\"":
                q = c
                self.i += 1
                while s[self.i] != q:
                    self.i += 2 if s[self.i] == "\\" else 1
                self.i += 1
                continue
            if c in "([{":
                depth += 1
            elif c in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif c == "," and depth == 0:
                break
            self.i += 1
        return s[start:self.i]


def syntax_tree(oracle, version, path):
    """The Module node of CPython's tree of path, or None where CPython's parser refuses it."""
    check.releases.require_oracle(oracle)
    with tempfile.TemporaryFile() as fo:
        try:
            subprocess.run([oracle, version, "ast", path], stdout=fo, stderr=subprocess.DEVNULL, timeout=120)
        except subprocess.TimeoutExpired:
            return None
        fo.seek(0)
        out = fo.read().decode("utf-8", "replace").split("\n", 1)
    if len(out) < 2 or not out[1].startswith("Module("):
        return None
    try:
        return TreeParser(out[1].strip()).node()
    except (ValueError, IndexError):
        return None


def walk(node, parent=None, field=None):
    """(node, parent, field) for every node, outermost first."""
    yield node, parent, field
    for k, v in node.fields.items():
        for x in (v if isinstance(v, list) else [v]):
            if isinstance(x, Node):
                yield from walk(x, node, k)


# ----- text and edits ---------------------------------------------------------------------------------
class Text:
    """The program as bytes with line starts, for turning (line, byte column) into offsets."""

    def __init__(self, data):
        self.b = data
        self.starts = [0]
        for i, c in enumerate(data):
            if c == 10:
                self.starts.append(i + 1)

    def off(self, line, col):
        return self.starts[line - 1] + col if line - 1 < len(self.starts) else len(self.b)

    def line_start(self, line):
        return self.starts[line - 1] if line - 1 < len(self.starts) else len(self.b)

    def line_end(self, line):
        """Offset just past the newline of line."""
        return self.starts[line] if line < len(self.starts) else len(self.b)

    def indent_of(self, line):
        s = self.line_start(line)
        e = s
        while e < len(self.b) and self.b[e] in (32, 9):
            e += 1
        return self.b[s:e]

    def span(self, n):
        l, c, el, ec = n.pos
        return self.off(l, c), self.off(el, ec)

    def owns_lines(self, n, first_line=None):
        """Does node n stand alone on its lines (only blanks before it and after it)?"""
        l, c, el, ec = n.pos
        l = first_line or l
        before = self.b[self.line_start(l):self.off(n.pos[0], n.pos[1])] if first_line is None else b""
        after = self.b[self.off(el, ec):self.line_end(el)]
        return before.strip() == b"" and (after.strip() == b"" or after.strip().startswith(b"#"))


def apply(data, edits):
    out, last = [], 0
    for s, e, rep in sorted(edits):
        if s < last:
            return None
        out.append(data[last:s])
        out.append(rep)
        last = e
    out.append(data[last:])
    return b"".join(out)


def disjoint(edits_a, edits_b):
    for s1, e1, _ in edits_a:
        for s2, e2, _ in edits_b:
            if s1 < e2 and s2 < e1 or s1 == s2:
                return False
    return True


STMT_LISTS = ("body", "orelse", "finalbody")


def stmt_first_line(n):
    lines = [n.pos[0]] + [d.pos[0] for d in (n["decorator_list"] or []) if isinstance(d, Node) and d.pos]
    return min(lines)


def candidates_statements(t, tree):
    """Deleting statements, runs of statements, unwrapping and emptying blocks."""
    out = []
    blocks = []
    for node, parent, field in walk(tree):
        for f in STMT_LISTS + ("handlers", "cases"):
            v = node[f]
            if isinstance(v, list) and v and all(isinstance(x, Node) for x in v):
                blocks.append((node, f, v))

    def lines_of(stmts):
        first = stmt_first_line(stmts[0]) if stmts[0].pos else None
        last = stmts[-1].pos[2] if stmts[-1].pos else None
        return first, last

    for node, f, stmts in blocks:
        if f == "cases":
            # match cases have no position of their own: from the pattern's line to the body's end
            for i, case in enumerate(stmts):
                pat, body = case["pattern"], case["body"]
                if pat is not None and pat.pos and body and body[-1].pos:
                    s, e = t.line_start(pat.pos[0]), t.line_end(body[-1].pos[2])
                    out.append([(s, e, b"")])
            continue
        if any(x.pos is None for x in stmts):
            continue
        n = len(stmts)
        whole_block_pass = None
        first, last = lines_of(stmts)
        if f in ("body",) or node.type == "Module":
            ind = t.indent_of(stmts[0].pos[0])
            if t.owns_lines(stmts[0], stmt_first_line(stmts[0])) and t.owns_lines(stmts[-1]):
                whole_block_pass = (t.line_start(first), t.line_end(last), ind + b"pass\n")
        # runs of statements: halves, quarters, ... single statements
        size = n
        while size >= 1:
            for i in range(0, n, size):
                run = stmts[i:i + size]
                a, b = lines_of(run)
                if not (t.owns_lines(run[0], stmt_first_line(run[0])) and t.owns_lines(run[-1])):
                    if size == 1:
                        s, e = t.span(run[0])
                        out.append([(s, e, b"pass")])
                    continue
                s, e = t.line_start(a), t.line_end(b)
                if size == n:
                    if node.type == "Module":
                        out.append([(s, e, b"")])
                    elif whole_block_pass and f == "body":
                        out.append([whole_block_pass])
                    elif f in ("orelse", "finalbody", "handlers"):
                        pass  # dropped with their header below
                    continue
                out.append([(s, e, b"")])
            size //= 2
        # drop an else/elif/finally part with its header line
        if f in ("orelse", "finalbody") and node.pos:
            prev = node["body"] if f == "orelse" else (node["orelse"] or node["handlers"] or node["body"])
            if node.type == "Try" and f == "orelse":
                prev = node["handlers"] or node["body"]
            if prev and prev[-1].pos:
                s, e = t.line_end(prev[-1].pos[2]), t.line_end(last)
                if s < e:
                    out.append([(s, e, b"")])
        if f == "handlers":
            for h in stmts:
                if h.pos:
                    out.append([(t.line_start(h.pos[0]), t.line_end(h.pos[2]), b"")])
    # unwrap compound statements: the body (or another block) in place of the statement
    for node, parent, field in walk(tree):
        if node.type not in ("If", "For", "AsyncFor", "While", "With", "AsyncWith", "Try", "TryStar", "FunctionDef",
                             "AsyncFunctionDef", "ClassDef", "Match") or not node.pos:
            continue
        if not t.owns_lines(node, stmt_first_line(node)):
            continue
        ind = t.indent_of(node.pos[0])
        s, e = t.line_start(stmt_first_line(node)), t.line_end(node.pos[2])
        parts = [node[f] for f in ("body", "orelse", "finalbody")] + [h["body"] for h in (node["handlers"] or [])]
        parts += [c["body"] for c in (node["cases"] or [])]
        for body in parts:
            if not body or any(x.pos is None for x in body):
                continue
            a, b = stmt_first_line(body[0]), body[-1].pos[2]
            inner = t.indent_of(body[0].pos[0])
            if not inner.startswith(ind) or len(inner) == len(ind) or a <= node.pos[0]:
                continue
            k = len(inner) - len(ind)
            lines = t.b[t.line_start(a):t.line_end(b)].split(b"\n")
            ded = b"\n".join(l[k:] if l[:k].strip() == b"" else l for l in lines)
            if not ded.endswith(b"\n"):
                ded += b"\n"
            out.append([(s, e, ded)])
    return out


def elements(node):
    """Lists of child nodes whose elements can be dropped one at a time."""
    ty = node.type
    for f in ("elts", "args", "keywords", "decorator_list", "bases", "targets", "names", "items", "generators",
              "ifs", "type_params", "values", "comparators", "patterns", "kwd_patterns"):
        v = node[f]
        if isinstance(v, list) and len(v) > (0 if f in ("decorator_list", "keywords", "ifs", "type_params") else 1):
            if all(isinstance(x, Node) and x.pos for x in v):
                if ty in ("JoinedStr", "TemplateStr") or (ty == "BoolOp" and f == "values") or ty == "Compare":
                    continue
                yield f, v


def drop_element_edits(t, items, i):
    s, e = t.span(items[i])
    if i > 0:
        ps, pe = t.span(items[i - 1])
        return [(pe, e, b"")]
    if len(items) > 1:
        ns, ne = t.span(items[1])
        return [(s, ns, b"")]
    return [(s, e, b"")]


SIMPLE_NODES = ("Name", "Constant", "Pass", "Break", "Continue")


def candidates_expressions(t, tree):
    out = []
    for node, parent, field in walk(tree):
        if node.pos is None:
            continue
        s, e = t.span(node)
        ty = node.type
        inside_fstring = parent is not None and parent.type in ("JoinedStr", "TemplateStr", "FormattedValue", "Interpolation")
        # drop elements of lists
        for f, items in elements(node):
            for i in range(len(items)):
                if f == "decorator_list":
                    # the decorator's whole line, with its @
                    ds, de = t.span(items[i])
                    if t.b[t.line_start(items[i].pos[0]):ds].strip() == b"@" and \
                            t.b[de:t.line_end(items[i].pos[2])].strip() == b"":
                        out.append([(t.line_start(items[i].pos[0]), t.line_end(items[i].pos[2]), b"")])
                    continue
                out.append(drop_element_edits(t, items, i))
        # redundant brackets around an expression
        if s > 0 and e < len(t.b) and field is not None and node.type not in ("Tuple", "GeneratorExp"):
            a, b = s - 1, e
            while a > 0 and t.b[a] in b" \t":
                a -= 1
            while b < len(t.b) and t.b[b] in b" \t":
                b += 1
            if t.b[a:a + 1] == b"(" and t.b[b:b + 1] == b")":
                out.append([(a, s, b""), (e, b + 1, b"")])
        # dict items
        if ty == "Dict" and node["values"]:
            keys, vals = node["keys"], node["values"]
            for i in range(len(vals)):
                if not isinstance(vals[i], Node) or not vals[i].pos:
                    continue
                ks = t.span(keys[i])[0] if isinstance(keys[i], Node) and keys[i].pos else t.span(vals[i])[0] - 2
                ve = t.span(vals[i])[1]
                if i > 0 and isinstance(vals[i - 1], Node) and vals[i - 1].pos:
                    out.append([(t.span(vals[i - 1])[1], ve, b"")])
                elif len(vals) > 1 and isinstance(vals[1], Node) and vals[1].pos:
                    ns = t.span(keys[1])[0] if isinstance(keys[1], Node) and keys[1].pos else t.span(vals[1])[0] - 2
                    out.append([(ks, ns, b"")])
                else:
                    out.append([(ks, ve, b"")])
        # annotations
        if ty == "AnnAssign" and node["target"] is not None and node["target"].pos:
            ts, te = t.span(node["target"])
            if isinstance(node["value"], Node) and node["value"].pos:
                vs, ve = t.span(node["value"])
                out.append([(te, vs, b" = ")])
            else:
                out.append([(s, e, b"pass")])
        if ty == "arg" and isinstance(node["annotation"], Node) and node["annotation"].pos:
            name = node["arg"].strip("'\"").encode()
            out.append([(s + len(name), t.span(node["annotation"])[1], b"")])
        if ty in ("FunctionDef", "AsyncFunctionDef") and isinstance(node["returns"], Node) and node["returns"].pos:
            rs, re_ = t.span(node["returns"])
            arrow = t.b.rfind(b"->", s, rs)
            if arrow > 0:
                out.append([(arrow, re_, b"")])
        if ty in ("FunctionDef", "AsyncFunctionDef", "Lambda") and isinstance(node["args"], Node):
            a = node["args"]
            params = [x for f in ("posonlyargs", "args", "kwonlyargs") for x in (a[f] or []) if isinstance(x, Node) and x.pos]
            for p in params:
                ps, pe = t.span(p)
                nxt = t.b.find(b",", pe)
                close = t.b.find(b")" if ty != "Lambda" else b":", pe)
                if 0 <= nxt < close:
                    out.append([(ps, nxt + 1, b"")])
                else:
                    prv = t.b.rfind(b",", s, ps)
                    out.append([(prv if prv > 0 else ps, pe, b"")])
            for d in (a["defaults"] or []) + [x for x in (a["kw_defaults"] or []) if isinstance(x, Node)]:
                if isinstance(d, Node) and d.pos:
                    ds, de = t.span(d)
                    eq = t.b.rfind(b"=", s, ds)
                    if eq > 0:
                        out.append([(eq, de, b"")])
        if not isinstance(node, Node) or ty in SIMPLE_NODES or field in STMT_LISTS or field in ("handlers",):
            # statements are handled by candidates_statements; names and constants are minimal
            if ty == "Constant" and not inside_fstring:
                out += shorten_constant(t, node, s, e)
            continue
        if ty in ("arg", "keyword", "alias", "withitem", "comprehension", "arguments", "ExceptHandler", "match_case",
                  "TypeVar", "ParamSpec", "TypeVarTuple", "FormattedValue", "Interpolation") or ty.startswith("Match"):
            continue
        if t.b[s:e].count(b"\n") > 0 and ty in ("JoinedStr", "TemplateStr"):
            pass
        # an expression: one of its sub-expressions, or a constant
        if field is not None and parent is not None and ty not in ("Starred",):
            subs = [x for k, v in node.fields.items() for x in (v if isinstance(v, list) else [v])
                    if isinstance(x, Node) and x.pos and x.type not in ("keyword", "comprehension", "arguments",
                                                                          "withitem", "alias", "arg")]
            for x in subs:
                xs, xe = t.span(x)
                if (xs, xe) != (s, e) and s <= xs and xe <= e and b"\n" not in t.b[xs:xe]:
                    out.append([(s, e, b"(" + t.b[xs:xe] + b")")])
            if ty not in ("Name", "Constant"):
                ctx = node["ctx"]
                store = isinstance(ctx, Node) and ctx.type in ("Store", "Del")
                for rep in ([b"x"] if store else [b"0", b"x"]):
                    out.append([(s, e, rep)])
    return out


def shorten_constant(t, node, s, e):
    v = node["value"]
    if not isinstance(v, str) or not v[:1] in ("'", '"', "b"):
        if isinstance(v, str) and re.fullmatch(r"-?\d{3,}", v):
            return [[(s, e, b"1")]]
        return []
    try:
        val = ast.literal_eval(v)
    except (ValueError, SyntaxError):
        return []
    if not isinstance(val, (str, bytes)) or len(val) <= 1:
        return []
    out = [[(s, e, repr(val[:len(val) // 2]).encode("utf-8", "surrogatepass"))]]
    out.append([(s, e, repr(val[:1]).encode("utf-8", "surrogatepass"))])
    return out


def candidates_lines(t):
    """Without a syntax tree: delete runs of lines."""
    lines = len(t.starts)
    out = []
    size = lines
    while size >= 1:
        for i in range(1, lines + 1, size):
            out.append([(t.line_start(i), t.line_end(min(lines, i + size - 1)), b"")])
        size //= 2
    return out


# ----- the search ---------------------------------------------------------------------------------------
class Reducer:
    def __init__(self, args, target):
        self.a = args
        self.target = target  # (class, key)
        self.work = tempfile.mkdtemp(prefix="tulo-reduce-")
        self.n = 0
        self.checked = 0
        self.lock = threading.Lock()
        # the fast interpreter decides alone only where the target follows it (3.12: pyodide's
        # 3.12.7, 3.13: Debian's 3.13.15); elsewhere the best candidates of each round are
        # confirmed with both
        self.confirm_each = args.source != args.final and not (args.final == "release" and args.version == "3.13"
                                                                and args.source == "debian")

    def judge_many(self, texts, source=None):
        """[record] for each text (checked in parallel directories)."""
        if not texts:
            return []
        source = source or self.a.source
        chunks = max(1, min(self.a.jobs, (len(texts) + 19) // 20))
        groups = [list(range(i, len(texts), chunks)) for i in range(chunks)]
        results = [None] * len(texts)

        def run(group):
            with self.lock:
                self.n += 1
                d = os.path.join(self.work, f"r{self.n}")
            os.makedirs(d)
            paths = []
            for i in group:
                p = os.path.join(d, f"c{i:05d}.py")
                with open(p, "wb") as f:
                    f.write(texts[i])
                paths.append(p)
            recs, _ = check.judge(self.a.tulo, self.a.version, paths, oracle=self.a.oracle, timeout=self.a.timeout,
                                  oracle_needed=self.target[0] not in ("crash", "hang", "internal-error"),
                                  prefilter=self.prefilter, source=source)
            for i, p in zip(group, paths):
                results[i] = recs[p]
            shutil.rmtree(d, ignore_errors=True)

        with concurrent.futures.ThreadPoolExecutor(chunks) as ex:
            list(ex.map(run, groups))
        self.checked += len(texts)
        return results

    def prefilter(self, outcome, msg):
        """Does tulo's own outcome allow the fault? (Only those candidates go to the oracle.)"""
        cls, key = self.target
        if cls in ("differs", "tulo-accepts"):
            return outcome == "written"
        if cls == "tulo-refuses":
            return outcome == "refused" and check.normalise(msg) == key
        return True

    def keeps(self, rec):
        return (rec["cls"], rec["key"]) == self.target

    def round(self, data, cands):
        """The best text reached from data by the candidates, or None. Candidates are checked
        against the fast interpreter (--source); the few best that keep the fault are confirmed
        with the pair of reference interpreters in one run."""
        texts, edits = [], []
        seen = set()
        for c in cands:
            new = apply(data, c)
            if new is None or new == data or len(new) >= len(data) or new in seen:
                continue
            seen.add(new)
            texts.append(new)
            edits.append(c)
        if not texts:
            return None
        order = sorted(range(len(texts)), key=lambda i: len(texts[i]))
        step = max(self.a.jobs * 60, 60)
        for lo in range(0, len(order), step):
            idx = order[lo:lo + step]
            recs = self.judge_many([texts[i] for i in idx])
            good = sorted((i for i, r in zip(idx, recs) if self.keeps(r)), key=lambda i: len(texts[i]))
            if not good:
                if time.time() > self.deadline:
                    break
                continue
            # merge the successful edits that do not overlap
            chosen = []
            for i in good:
                if all(disjoint(edits[i], edits[j]) for j in chosen):
                    chosen.append(i)
            tries = []
            if len(chosen) > 1:
                merged = apply(data, [e for i in chosen for e in edits[i]])
                if merged is not None and len(merged) < len(texts[good[0]]):
                    tries.append(merged)
            tries += [texts[i] for i in good[:6]]
            if self.a.source == self.a.final and len(tries) == 1 + len(good[:6]) and len(chosen) > 1:
                # the merged text has not been seen by any interpreter yet
                if not self.keeps(self.judge_many([tries[0]])[0]):
                    tries = tries[1:]
                else:
                    return tries[0]
            if self.a.source != self.a.final and not self.confirm_each:
                return tries[0]
            if self.a.source != self.a.final:
                confirmed = self.judge_many(tries, source=self.a.final) if self.target[0] not in (
                    "crash", "hang", "internal-error") else [None] * len(tries)
                for text, r in zip(tries, confirmed):
                    if r is None or self.keeps(r):
                        return text
                continue
            return tries[0]
        return None

    def reduce(self, data):
        self.deadline = time.time() + self.a.max_time
        rounds = 0
        phase = "statements"
        stalls = 0
        while time.time() < self.deadline and rounds < self.a.max_rounds:
            rounds += 1
            path = os.path.join(self.work, "current.py")
            with open(path, "wb") as f:
                f.write(data)
            tree = syntax_tree(self.a.oracle, self.a.version, path)
            t = Text(data)
            if tree is None:
                cands = candidates_lines(t)
                phase = "lines"
            elif phase == "statements":
                cands = candidates_statements(t, tree)
            else:
                cands = candidates_expressions(t, tree)
            new = self.round(data, cands)
            if self.a.verbose:
                print(f"round {rounds} ({phase}): {len(cands)} candidates, "
                      f"{len(data)} -> {len(new) if new else len(data)} bytes", file=sys.stderr, flush=True)
            if new is None:
                stalls += 1
                if stalls >= 2 or phase == "lines":
                    if phase == "lines" and tree is None and stalls < 2:
                        phase = "statements"
                        continue
                    break
                phase = "expressions" if phase == "statements" else "statements"
                continue
            stalls = 0
            data = new
        return data

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


def verify(args, data, name="minimal.py"):
    d = tempfile.mkdtemp(prefix="tulo-reduce-v-")
    try:
        p = os.path.join(d, name)
        with open(p, "wb") as f:
            f.write(data)
        recs, note = check.judge(args.tulo, args.version, [p], oracle=args.oracle, timeout=args.timeout,
                                 source=args.final)
        return recs[p]
    finally:
        shutil.rmtree(d, ignore_errors=True)


def reduce_file(a, path, out, cls=None, key=None, report=sys.stdout):
    """Reduce one file; writes out and a .txt beside it. Returns (ok, record of the result)."""
    with open(path, "rb") as f:
        data = f.read()
    t0 = time.time()
    rec = verify(a, data, "original.py")
    target = (cls or rec["cls"], key if key is not None else rec["key"])
    if (rec["cls"], rec["key"]) != target:
        print(f"reduce: {path} gives {rec['cls']} {rec['key']!r}, not {target[0]} {target[1]!r}", file=sys.stderr)
        return False, rec
    if target[0] in ("same", "reference-disagreement"):
        print(f"reduce: {path}: {target[0]}; nothing to reduce", file=sys.stderr)
        return False, rec
    if a.verbose:
        print(f"reducing {path} ({len(data)} bytes): {target[0]} {target[1]!r}", file=sys.stderr, flush=True)
    r = Reducer(a, target)
    try:
        small = r.reduce(data)
        final = verify(a, small)
        ok = (final["cls"], final["key"]) == target
        if not ok and a.source != a.final:
            # the fast interpreter led astray: again, confirming each step with both
            print(f"reduce: the result gives {final['cls']} {final['key']!r} with both interpreters; "
                  "reducing again with each step confirmed", file=sys.stderr, flush=True)
            r.confirm_each = True
            small = r.reduce(data)
            final = verify(a, small)
            ok = (final["cls"], final["key"]) == target
    finally:
        r.close()
    with open(out, "wb") as f:
        f.write(small)
    head = f"{out}: {len(data)} -> {len(small)} bytes, {r.checked} candidates checked in {time.time() - t0:.0f} s"
    verdict = f"verdict: {final['cls']} {final['key']!r} ({'same fault' if ok else 'NOT the same fault'})"
    with open(re.sub(r"\.py$", "", out) + ".txt", "w", encoding="utf-8") as f:
        f.write(f"version {a.version}\nclass {final['cls']}\nkey {final['key']}\nfrom {path}\n")
        if final.get("tulo_message"):
            f.write(f"tulo message: {final['tulo_message']}\n")
        f.write("\n" + (final.get("detail") or "") + "\n")
    if report:
        print(f"# {head}", file=report)
        print(small.decode("utf-8", "replace"), end="" if small.endswith(b"\n") else "\n", file=report)
        print(f"# {verdict}", file=report)
        if final.get("tulo_message"):
            print(f"# tulo: {final['tulo_message']}", file=report)
        if final.get("detail"):
            print("\n".join("# " + l for l in final["detail"].splitlines()[:40]), file=report)
        report.flush()
    return ok, final


def reduce_fails(a):
    """Reduce the smallest --per-key programs of every class and key of a run.py output (its
    FAILS and its READING)."""
    root = os.path.join(a.fails, "FAILS")
    dest = os.path.join(a.fails, "REDUCED")
    dirs = [(cls, key, os.path.join(root, cls, key)) for cls in sorted(os.listdir(root))
            for key in sorted(os.listdir(os.path.join(root, cls)))] if os.path.isdir(root) else []
    reading = os.path.join(a.fails, "READING")  # the builds differ where no listed change explains it
    if os.path.isdir(reading):
        dirs += [("for-reading", key, os.path.join(reading, key)) for key in sorted(os.listdir(reading))]
    for cls, key, d in dirs:
        progs = sorted((os.path.getsize(os.path.join(d, f)), f) for f in os.listdir(d) if f.endswith(".py"))
        for _, name in progs[:a.per_key]:
            out_dir = os.path.join(dest, cls, key)
            out = os.path.join(out_dir, name)
            if os.path.exists(out):
                continue
            os.makedirs(out_dir, exist_ok=True)
            ok, final = reduce_file(a, os.path.join(d, name), out, report=None)
            size = os.path.getsize(out) if os.path.exists(out) else 0
            print(f"{cls}/{key}/{name}: {'ok' if ok else 'changed: ' + final['cls'] + ' ' + str(final['key'])}"
                  f", {size} bytes", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("file", nargs="?")
    ap.add_argument("--version", required=True, choices=("3.12", "3.13", "3.14", "3.15"))
    ap.add_argument("--class", dest="cls", default=None)
    ap.add_argument("--key", default=None)
    ap.add_argument("-j", "--jobs", type=int, default=4)
    ap.add_argument("--tulo", default=check.DEFAULT_TULO)
    ap.add_argument("--oracle", default=check.DEFAULT_ORACLE)
    ap.add_argument("--out", default=None)
    ap.add_argument("--fails", default=None, metavar="RUN_OUT",
                    help="reduce the smallest programs of every class and key that run.py kept in RUN_OUT/FAILS, "
                         "into RUN_OUT/REDUCED")
    ap.add_argument("--per-key", type=int, default=3)
    ap.add_argument("--max-time", type=int, default=900, help="seconds")
    ap.add_argument("--max-rounds", type=int, default=200)
    ap.add_argument("--timeout", type=int, default=60, help="seconds for tulo on one batch of candidates")
    ap.add_argument("--judge", dest="final", default="release", choices=("release", "both"),
                    help="what decides the fault: the target's exact release (default, check.py), or, for "
                         "diagnosis only, both reference interpreters through `oracle tree` (either passes)")
    ap.add_argument("--source", default=None,
                    help="how candidates are checked: release, or an ORACLE_SOURCE for `oracle tree` (debian, "
                         "pyodide, native, both); the result is verified with --judge (default: --judge's own)")
    ap.add_argument("-q", "--quiet", dest="verbose", action="store_false")
    a = ap.parse_args(argv)
    a.tulo = os.path.abspath(a.tulo)
    a.source = a.source or a.final
    if a.fails:
        reduce_fails(a)
        return 0
    if not a.file:
        ap.error("give a FILE or --fails RUN_OUT")
    out = a.out or re.sub(r"\.py$", "", a.file) + ".min.py"
    ok, _ = reduce_file(a, a.file, out, a.cls, a.key)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
