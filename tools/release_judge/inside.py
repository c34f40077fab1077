"""The half of the release judge that runs inside a reference interpreter (3.12 or later, native,
Debian's or pyodide's; started by tools/target_python.sh). The host half is releases.py.

    inside.py save OUT PROGRESS LIST [--fstrings]
        compile every source of LIST (one path a line; "PATH<TAB>OTHER" compiles OTHER's bytes
        under the name PATH) and append (path, outcome, pyc bytes or message, f-string texts)
        to OUT with marshal, one record at a time, naming each finished path in PROGRESS: a
        build that dies on one file (pyodide's stack) loses nothing before it
    inside.py shapes LIST OUT.json [--release-fix]
        the source shapes of the release-note changes (see SHAPES), with their source ranges;
        --release-fix adds, for the files with a 3.12 fix shape, this interpreter's verdict, its
        f-string texts, its string constants and a stand-in source (`<>` written `!=`)
    inside.py texts LIST OUT.json
        this interpreter's f-string texts and string constants of each source of LIST
        ("PATH<TAB>OTHER" reads OTHER's bytes under the name PATH); "parsed" false where its
        parser does not take the source
    inside.py compare SPEC.json OUT.json
        tulo's .pyc files against the saved references, code object by code object
    inside.py patch REFS NAME MAP.json OUT
        NAME's saved .pyc with the string constants MAP names ({old: new}) replaced

A source range is [line, column, end line, end column], columns in UTF-8 bytes as in the
location table. A code object "holds" a shape when one of its instructions lies inside the
shape's range in a reference's compile.
"""
import ast
import io
import itertools
import json
import marshal
import os
import re
import sys
import tokenize
import unicodedata

EMSCRIPTEN = sys.platform == "emscripten"
REFUSALS = (SyntaxError, ValueError, RecursionError, OverflowError)
FIELDS = ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_stacksize",
          "co_flags", "co_firstlineno", "co_name", "co_qualname", "co_filename",
          "co_names", "co_varnames", "co_cellvars", "co_freevars",
          "co_code", "co_linetable", "co_exceptiontable", "co_consts")


def host(p):
    return "/host" + p if EMSCRIPTEN and os.path.isabs(p) else p


def read_list(path):
    with open(host(path), encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def read_bytes(path):
    with open(host(path), "rb") as f:
        return f.read()


def write_json(path, obj):
    """JSON that keeps lone surrogates as they are: a `\\ud800\\udfff` escape would come back as
    one astral character (a debug text of `'\\ud800\\udfff'` holds the two surrogates), so
    strings are written as they are, surrogates passed through UTF-8."""
    with open(host(path), "w", encoding="utf-8", errors="surrogatepass") as f:
        json.dump(obj, f, ensure_ascii=False)


def read_json(path):
    with open(host(path), encoding="utf-8", errors="surrogatepass") as f:
        return json.load(f)


# ----- compiling --------------------------------------------------------------------------------
def compile_one(name, data):
    """('compiled', pyc bytes) | ('refused', message) | ('crash', message)."""
    import importlib._bootstrap_external as bx
    try:
        code = compile(data, name, "exec", dont_inherit=True, optimize=-1)
    except REFUSALS as e:
        return "refused", f"{type(e).__name__}: {e}"
    except MemoryError as e:
        if not EMSCRIPTEN and "Parser stack overflowed" in str(e):
            # the parser's own limit on nesting, the same in every native build: a refusal (the
            # wasm builds have a smaller stack, so there it is the build failing)
            return "refused", f"{type(e).__name__}: {e}"
        return "crash", f"{type(e).__name__}: {e}"
    except Exception as e:  # SystemError, MemoryError, ...: the build fails on the file
        return "crash", f"{type(e).__name__}: {e}"
    try:
        st = os.stat(host(name))
        mtime, size = st.st_mtime, st.st_size
    except OSError:
        mtime, size = 0, len(data)
    try:
        return "compiled", bytes(bx._code_to_timestamp_pyc(code, mtime, size))
    except ValueError as e:
        # marshal's nesting limit, as py_compile meets it: 2,000 levels in the native builds
        # (and pyodide's 3.12.7); the wasm builds of 3.13 and later stop at 1,500, so there it
        # is the build failing
        if EMSCRIPTEN and sys.version_info >= (3, 13):
            return "crash", f"{type(e).__name__}: {e}"
        return "refused", f"{type(e).__name__}: {e}"


def fstring_texts(data, name):
    """{"line:col": [text or None per part]} of every f-string (JoinedStr) of the source, as this
    interpreter's parser writes its literal parts (the debug text of `{x=}` among them)."""
    try:
        tree = ast.parse(data, name)
    except Exception:
        return {}
    out = {}
    for n in ast.walk(tree):
        if type(n).__name__ == "JoinedStr":
            out[f"{n.lineno}:{n.col_offset}"] = [v.value if isinstance(v, ast.Constant) else None for v in n.values]
    return out


def cmd_save(args):
    out, progress, listfile = args[:3]
    want_fstrings = "--fstrings" in args[3:]
    with open(host(out), "ab") as f, open(host(progress), "a", encoding="utf-8") as pr:
        for entry in read_list(listfile):
            name = entry[0]
            data = read_bytes(entry[1] if len(entry) > 1 else name)
            outcome, value = compile_one(name, data)
            texts = fstring_texts(data, name) if want_fstrings else None
            marshal.dump((name, outcome, value, texts), f)
            f.flush()
            pr.write(name + "\n")
            pr.flush()
    return 0


# ----- shapes of the release-note changes ------------------------------------------------------
# kind: what it finds (the changes themselves are named per target in releases.py)
SHAPES = {
    "long-constant-display": "a list or set display of over 30 constants iterated by `for` or "
                             "right of `in`/`not in`, or such a tuple display iterated by `for`; "
                             "from 3.15 on, such a list, set or tuple display under `yield from` or starred as the "
                             "element of a generator expression (which yields from it)",
    "tstring-trailing-blank": "a t-string field whose expression is followed by blanks",
    "debug-comment-escape": "a debug field of an f-string, or any field of a t-string, whose expression holds a "
                            "comment and a backslash (its text is rebuilt without the comments)",
    "debug-noteq-spec": "a field `{a!=b=:spec}` (`!=` outside brackets, a format spec, no conversion), a debug "
                        "field or any field of a t-string (whose expression text is kept as a debug text is)",
    "pattern-unary-plus": "a unary `+` in a pattern",
    "nested-comprehensions": "a comprehension 12 or more deep in the comprehensions and statement blocks around it "
                             "in its function",
    "async-genexp-call": "`tuple`, `all` or `any` called on one asynchronous generator expression (an `async for` "
                         "or an `await` outside its first iterable)",
    "classdict-comprehension": "a class-scope comprehension naming __classdict__ or __conditional_annotations__",
    "classdict-annotation": "a class body that binds or declares __classdict__ (a comprehension's target in it "
                            "too) and holds an annotated assignment (outside its nested scopes)",
    "class-cell-closure": "a lambda or generator expression in an inlined class-scope comprehension that reads "
                          "__class__ (or super) where the comprehension does not bind it",
    "named-escape-lowercase": "a `\\N{...}` escape with a lower-case CJK, Hangul or Tangut name",
    "codec-newlines": "a source in a codec other than UTF-8 with carriage returns or no final newline, in its"
                      " bytes or in the text the codec decodes",
    "iana-codec-names": "a coding declaration naming a codec by an IANA name with leading zeros (ibm00858, ...)",
    "debug-noteq": "a debug field `{a!=b=}` in an f-string (`!=` outside brackets)",
    "wasm32-size": "a constant multiplied by an integer constant past 2**31-1 (a size wasm32 cannot hold)",
    "libm-pow": "a power of numeric constants with a float or complex operand (libm decides whether it folds)",
    "debug-escape": "a debug field of a non-raw f-string whose expression holds a backslash",
    "debug-kwarg-stretch": "a debug field of an f-string whose expression has a `:`, `!=` or `}` one "
                           "bracket deep after a keyword argument's `=` (and no `{` opened at its "
                           "top level after it)",
    "classdict-type-param": "a type parameter named __classdict__",
    "barry": "`from __future__ import barry_as_FLUFL`",
}
GENERATED_NAMES = ("CJK UNIFIED IDEOGRAPH-", "CJK COMPATIBILITY IDEOGRAPH-", "HANGUL SYLLABLE ", "TANGUT IDEOGRAPH-",
                   "TANGUT COMPONENT-", "KHITAN SMALL SCRIPT CHARACTER-", "NUSHU CHARACTER-")


def node_range(n):
    return [n.lineno, n.col_offset, n.end_lineno, n.end_col_offset]


def is_constant(n):
    if isinstance(n, ast.Constant):
        return True
    if isinstance(n, ast.UnaryOp):
        return is_constant(n.operand)
    if isinstance(n, ast.BinOp):
        return is_constant(n.left) and is_constant(n.right)
    if isinstance(n, ast.Tuple):
        return all(is_constant(e) for e in n.elts)
    return False


def int_value(n, depth=0):
    """The value of a constant integer expression the compiler folds (a number, unary -/+/~,
    + - * // % ** << >> & | ^ of such, a conditional with a constant test), or None."""
    if depth > 50:
        return None
    if isinstance(n, ast.Constant):
        return n.value if type(n.value) is int else None
    if isinstance(n, ast.UnaryOp) and isinstance(n.op, (ast.USub, ast.UAdd, ast.Invert)):
        v = int_value(n.operand, depth + 1)
        return None if v is None else -v if isinstance(n.op, ast.USub) else ~v if isinstance(n.op, ast.Invert) else v
    if isinstance(n, ast.IfExp) and isinstance(n.test, ast.Constant):
        return int_value(n.body if n.test.value else n.orelse, depth + 1)
    if isinstance(n, ast.BinOp):
        a, b = int_value(n.left, depth + 1), int_value(n.right, depth + 1)
        if a is None or b is None or max(abs(a), abs(b)).bit_length() > 4096:
            return None
        op = type(n.op)
        if op in (ast.LShift, ast.RShift) and not 0 <= b <= 4096:
            return None
        if op is ast.Pow:  # folded while the result stays within 128 bits
            return a ** b if b >= 0 and max(a.bit_length(), 1) * b <= 128 else None
        if op in (ast.FloorDiv, ast.Mod) and b == 0:
            return None
        f = {ast.Add: lambda: a + b, ast.Sub: lambda: a - b, ast.Mult: lambda: a * b, ast.LShift: lambda: a << b,
             ast.RShift: lambda: a >> b, ast.BitAnd: lambda: a & b, ast.BitOr: lambda: a | b,
             ast.BitXor: lambda: a ^ b, ast.FloorDiv: lambda: a // b, ast.Mod: lambda: a % b}.get(op)
        return f() if f else None
    return None


def big_int(n):
    """A constant integer expression past what a 32-bit Py_ssize_t holds."""
    v = int_value(n)
    return v is not None and abs(v) > 2 ** 31 - 1


def long_constant(n, tuples=False):
    """A display of over 30 constants: a list or set (a tuple too where `tuples`: one iterated by
    `for` is built as a list, so the same folding applies to it)."""
    kinds = (ast.List, ast.Set, ast.Tuple) if tuples else (ast.List, ast.Set)
    return isinstance(n, kinds) and len(n.elts) > 30 and all(is_constant(e) for e in n.elts)


YIELD_FROM_ITER = sys.version_info >= (3, 15)  # `yield from` iterates its operand with GET_ITER


INLINED_CALLS = ("tuple", "all", "any")  # 3.14 inlines these calls of a generator expression into a loop


def asynchronous_genexp(n):
    """A generator expression that is asynchronous: an `async for`, or an `await` anywhere but
    its first iterable (which the enclosing scope evaluates)."""
    if not isinstance(n, ast.GeneratorExp):
        return False
    first = n.generators[0].iter
    todo = [n.elt] + [c for i, g in enumerate(n.generators) for c in ([g.target] + g.ifs + ([g.iter] if i else []))]
    while todo:
        m = todo.pop()
        if isinstance(m, ast.Await) or isinstance(m, ast.comprehension) and m.is_async:
            return True
        if m is not first:
            todo.extend(ast.iter_child_nodes(m))
    return any(g.is_async for g in n.generators)


COMPREHENSIONS = (ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)
# Statements that open blocks of the code generator (3.14.8 counts them with the inlined
# comprehensions around a comprehension; every release's flow graph crashes past 22 handlers)
BLOCKS = (ast.For, ast.AsyncFor, ast.While, ast.Try, ast.With, ast.AsyncWith, ast.ExceptHandler) + \
    ((ast.TryStar,) if hasattr(ast, "TryStar") else ())
UNITS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef)


def comprehension_depth(n, around=0):
    """The deepest comprehension's count of the comprehensions and blocks around it (itself
    included) in its function, class body or module; 0 where there is none."""
    best = 0
    for child in ast.iter_child_nodes(n):
        if isinstance(child, UNITS):
            best = max(best, comprehension_depth(child, 0))
        elif isinstance(child, COMPREHENSIONS):
            best = max(best, around + 1, comprehension_depth(child, around + 1))
        else:
            best = max(best, comprehension_depth(child, around + isinstance(child, BLOCKS)))
    return best


CLASSDICT = "__classdict__"


def own_scope_nodes(body):
    """The nodes of a class body's own scope: not those of the functions, classes, lambdas and
    comprehensions in it, whose decorators, defaults, bases and keywords are the class body's."""
    todo = list(body)
    while todo:
        n = todo.pop()
        yield n
        if isinstance(n, (ast.Lambda, ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
            continue
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)):
            todo.extend(n.decorator_list + n.args.defaults + [d for d in n.args.kw_defaults if d])
            continue
        if isinstance(n, ast.ClassDef):
            todo.extend(n.decorator_list + n.bases + n.keywords)
            continue
        todo.extend(ast.iter_child_nodes(n))


# The names by which a closure reads the class's `__class__` cell. A closure's read of
# `__classdict__` or `__conditional_annotations__` in a class-scope comprehension differs between
# the builds where gh-145701 (3.14.4) made the comprehension read the name as a global, so that
# change's shape places it: where the class has no cell of the name 3.14.5 fails there (as
# 3.13.15, which has that fix and not gh-150700, does) and the later release's form is the
# target's; where the class has its implicit cell, gh-150700 adds nothing.
CLASS_CELL_NAMES = ("__class__", "super")
INLINED = (ast.ListComp, ast.SetComp, ast.DictComp)
COMPREHENSIONS_AND_GENERATORS = INLINED + (ast.GeneratorExp,)


def targets_of(node):
    return {x.id for x in ast.walk(node) if isinstance(x, ast.Name)}


def comprehension_parts(node):
    """The parts of a comprehension evaluated inside it (all but its first iterable)."""
    # (3.15's `{**m for x in y}` is a DictComp with no value)
    parts = [p for p in (node.key, node.value) if p is not None] if isinstance(node, ast.DictComp) else [node.elt]
    return parts + [g.iter for g in node.generators[1:]] + [c for g in node.generators for c in g.ifs]


def free_reads(node, names, bound=frozenset(), closure=False):
    """The loads of `names` in node that no comprehension target or lambda parameter inside node
    binds: (name, whether a lambda or generator expression inside node holds the load)."""
    if isinstance(node, ast.Name):
        if node.id in names and isinstance(node.ctx, ast.Load) and node.id not in bound:
            yield node.id, closure
        return
    if isinstance(node, COMPREHENSIONS_AND_GENERATORS):
        yield from free_reads(node.generators[0].iter, names, bound, closure)  # evaluated outside it
        inner = bound | {t for g in node.generators for t in targets_of(g.target)}
        inside = closure or isinstance(node, ast.GeneratorExp)
        for part in comprehension_parts(node):
            yield from free_reads(part, names, inner, inside)
        return
    if isinstance(node, ast.Lambda):
        a = node.args
        for d in a.defaults + [d for d in a.kw_defaults if d]:
            yield from free_reads(d, names, bound, closure)
        params = {x.arg for x in a.posonlyargs + a.args + a.kwonlyargs + [a.vararg, a.kwarg] if x}
        yield from free_reads(node.body, names, bound | params, True)
        return
    for child in ast.iter_child_nodes(node):
        yield from free_reads(child, names, bound, closure)


def outermost_comprehensions(node):
    """The comprehensions and generator expressions of node that no other one in it holds, but for
    those in the annotations of targets other than a plain name, which 3.14 never compiles
    (`a.b: X`, `a[0]: X = 1`, `(a): X`)."""
    todo = [node]
    while todo:
        n = todo.pop()
        if isinstance(n, COMPREHENSIONS_AND_GENERATORS):
            yield n
            continue
        todo.extend(c for c in ast.iter_child_nodes(n)
                    if not (isinstance(n, ast.AnnAssign) and not n.simple and c is n.annotation))


def inlined_targets(node):
    """The names the targets of an inlined comprehension bind, with those of the comprehensions
    inlined into it (not those of a lambda or generator expression in it)."""
    if not isinstance(node, INLINED):
        return set()
    names = {t for g in node.generators for t in targets_of(g.target)}
    todo = comprehension_parts(node)
    while todo:
        n = todo.pop()
        if isinstance(n, INLINED):
            names |= inlined_targets(n)
        elif not isinstance(n, (ast.Lambda, ast.GeneratorExp)):
            todo.extend(ast.iter_child_nodes(n))
    return names


def class_cell_closure(comprehension):
    """Does a lambda or generator expression in an inlined comprehension of a class body read the
    class's `__class__` where the comprehension does not bind it? 3.14.6 (gh-150700) gives the
    class the cell such a closure takes."""
    return isinstance(comprehension, INLINED) and any(
        inside for _, inside in free_reads(comprehension, CLASS_CELL_NAMES))


def classdict_annotation(n):
    """Does the class body bind `__classdict__` (or declare it global) and hold an annotated
    assignment? 3.14.6 (gh-149805) gives such a class a `__classdict__` cell of its own. An inlined
    comprehension's target binds the name in the class too."""
    binds = annotated = False
    for m in own_scope_nodes(n.body):
        annotated = annotated or isinstance(m, ast.AnnAssign)
        binds = binds or (
            isinstance(m, ast.Name) and m.id == CLASSDICT and not isinstance(m.ctx, ast.Load) or
            isinstance(m, ast.alias) and (m.asname or m.name.split(".")[0]) == CLASSDICT or
            isinstance(m, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and m.name == CLASSDICT or
            isinstance(m, (ast.Global, ast.Nonlocal)) and CLASSDICT in m.names or
            isinstance(m, (ast.ExceptHandler, ast.MatchAs, ast.MatchStar)) and m.name == CLASSDICT or
            isinstance(m, ast.MatchMapping) and m.rest == CLASSDICT)
    # a target of an inlined comprehension of the class body binds the name in the class too
    binds = binds or any(CLASSDICT in inlined_targets(c) for c in own_scope_nodes(n.body))
    return binds and annotated


def ast_shapes(tree):
    found = []
    for n in ast.walk(tree):
        if (isinstance(n, ast.For) or isinstance(n, ast.comprehension) and not n.is_async) and \
                long_constant(n.iter, tuples=True):  # (`async for` starts with GET_AITER)
            found.append(("long-constant-display", node_range(n.iter)))
        elif isinstance(n, ast.YieldFrom) and YIELD_FROM_ITER and long_constant(n.value, tuples=True):
            # 3.15 starts `yield from` with GET_ITER, as `for` does: the display folds alike
            found.append(("long-constant-display", node_range(n.value)))
        elif isinstance(n, ast.GeneratorExp) and YIELD_FROM_ITER and isinstance(n.elt, ast.Starred) and \
                long_constant(n.elt.value, tuples=True):
            # `(*display for x in y)` yields from the display
            found.append(("long-constant-display", node_range(n.elt.value)))
        elif isinstance(n, ast.Compare):
            for op, right in zip(n.ops, n.comparators):
                if isinstance(op, (ast.In, ast.NotIn)) and long_constant(right):
                    found.append(("long-constant-display", node_range(right)))
        elif isinstance(n, ast.match_case):
            if any(isinstance(m, ast.UnaryOp) and isinstance(m.op, ast.UAdd) for m in ast.walk(n.pattern)):
                found.append(("pattern-unary-plus", node_range(n.pattern)))
        elif isinstance(n, ast.ClassDef):
            if classdict_annotation(n):
                # the class body's own code differs (its cells, its names): placed at the
                # `class` keyword, which only that code object's instructions span
                found.append(("classdict-annotation", [n.lineno, n.col_offset, n.lineno, n.col_offset]))
            reads = [m for stmt in n.body for m in outermost_comprehensions(stmt)
                     if any(free_reads(m, ("__classdict__", "__conditional_annotations__")))]
            found.extend(("classdict-comprehension", node_range(m)) for m in reads)
            if reads:
                # the unit around builds the class, whose closure may take the name (3.14.2: a
                # cell of a function around): its instructions stand at the whole statement
                found.append(("classdict-comprehension", node_range(n)))
            closures = [c for c in own_scope_nodes(n.body) if class_cell_closure(c)]
            found.extend(("class-cell-closure", node_range(m)) for m in closures)
            if closures:
                # the class body's own cells (its `__classcell__`) and the closure that builds it
                found.append(("class-cell-closure", node_range(n)))
        elif isinstance(n, ast.BinOp) and isinstance(n.op, ast.Pow) and is_constant(n.left) and \
                is_constant(n.right) and any(isinstance(c, ast.Constant) and type(c.value) in (float, complex)
                                             for c in ast.walk(n)):
            found.append(("libm-pow", node_range(n)))
        elif isinstance(n, ast.BinOp) and isinstance(n.op, ast.Mult) and any(
                big_int(x) and (is_constant(y) or isinstance(y, (ast.List, ast.Tuple)))
                for x, y in ((n.left, n.right), (n.right, n.left))):
            found.append(("wasm32-size", node_range(n)))
        elif isinstance(n, ast.Call) and isinstance(n.func, ast.Name) and n.func.id in INLINED_CALLS and \
                len(n.args) == 1 and not n.keywords and asynchronous_genexp(n.args[0]):
            found.append(("async-genexp-call", node_range(n)))
        elif type(n).__name__ in ("TypeVar", "ParamSpec", "TypeVarTuple") and n.name == "__classdict__":
            found.append(("classdict-type-param", node_range(n)))
    try:
        deep = comprehension_depth(tree) >= 12
    except RecursionError:  # nested past Python's own recursion limit
        deep = True
    if deep:
        found.append(("nested-comprehensions", None))
    return found


class Fields:
    """Replacement fields of f- and t-strings, from the token stream: where each starts and ends,
    the text of its expression, whether it is a debug field, has a conversion or a spec."""

    def __init__(self, lines):
        self.lines = lines  # the decoded source lines, for texts and byte columns
        self.fields = []

    def col(self, pos):
        line, col = pos
        text = self.lines[line - 1] if 0 < line <= len(self.lines) else ""
        return [line, len(text[:col].encode("utf-8"))]

    def char_pos(self, line, byte_col):
        """(line, column in characters) of a location given in UTF-8 bytes, or None."""
        if not 0 < line <= len(self.lines):
            return None
        return (line, len(self.lines[line - 1].encode("utf-8")[:byte_col].decode("utf-8", "ignore")))

    def text(self, start, end):
        (l1, c1), (l2, c2) = start, end
        if l1 == l2:
            return self.lines[l1 - 1][c1:c2]
        parts = [self.lines[l1 - 1][c1:]] + self.lines[l1:l2 - 1] + [self.lines[l2 - 1][:c2]]
        return "".join(parts)

    def scan(self, tokens):
        # a stack of contexts: ("string", kind, raw) for an f/t-string, ("field", record) for a
        # replacement field, ("spec", record) inside a format spec
        stack = []
        middles = (getattr(tokenize, "FSTRING_MIDDLE", -1), getattr(tokenize, "TSTRING_MIDDLE", -2))
        for tok in tokens:
            name = tokenize.tok_name.get(tok.exact_type, "")
            top = stack[-1] if stack else None
            if tok.type in (getattr(tokenize, "FSTRING_START", -1), getattr(tokenize, "TSTRING_START", -2)):
                prefix = tok.string.lower()
                stack.append(("string", "t" if "t" in prefix else "f", "r" in prefix))
                continue
            if tok.type in (getattr(tokenize, "FSTRING_END", -1), getattr(tokenize, "TSTRING_END", -2)):
                while stack and stack[-1][0] != "string":
                    stack.pop()
                if stack:
                    stack.pop()
                if stack and stack[-1][0] == "field" and stack[-1][1]["expr_end"] is None:
                    stack[-1][1]["last"] = tok.end  # a string nested in the expression ends here
                continue
            if top is None:
                continue
            if top[0] in ("string", "spec") and name == "LBRACE":
                # a field nested in a format spec keeps no expression text of its own, in a
                # t-string too: its texts are an f-string field's
                kind, raw = (top[1], top[2]) if top[0] == "string" else ("f", top[1]["raw"])
                rec = {"kind": kind, "raw": raw, "start": tok.start, "depth": 0, "expr_end": None,
                       "last": tok.end, "debug": False, "conversion": False, "spec": False, "noteq": False,
                       "debug_end": None, "kwarg": False, "stretch": False, "restart": False,
                       "comment": False, "after_text": False}
                if top[0] == "spec":
                    # right after literal text of the spec it is nested in (not at the start of
                    # a debug field's spec, unless a field of the spec came before)
                    outer = top[1]
                    rec["after_text"] = outer["spec_last"] == "text" and (not outer["debug"] or outer["spec_fields"] > 0)
                stack.append(("field", rec))
                continue
            if top[0] == "spec":
                if name == "RBRACE":  # ends the field the spec belongs to
                    stack.pop()
                    self.close(stack.pop()[1], tok, stack)
                elif tok.type in middles and tok.string:
                    top[1]["spec_last"] = "text"
                continue
            if top[0] != "field":
                continue
            rec = top[1]
            if tok.type == tokenize.COMMENT and rec["expr_end"] is None:
                rec["comment"] = True
            if rec["depth"] == 0 and rec["expr_end"] is None:
                if name in ("EQUAL", "EXCLAMATION", "COLON", "RBRACE") or (tok.type == tokenize.OP and tok.string == "!"):
                    rec["expr_end"] = tok.start
                    rec["expr_last"] = rec["last"]
                    if name == "EQUAL":
                        rec["debug"] = True
                        rec["debug_end"] = tok.end
                        continue
            if rec["depth"] == 0:
                if tok.type == tokenize.OP and tok.string == "!" or name == "EXCLAMATION":
                    rec["conversion"] = True
                    continue
                if name == "COLON":
                    rec["spec"] = True
                    rec["spec_last"], rec["spec_fields"] = None, 0
                    stack.append(("spec", rec))
                    continue
                if name == "RBRACE":
                    stack.pop()
                    self.close(rec, tok, stack)
                    continue
                if name == "NOTEQUAL" and rec["expr_end"] is None:
                    rec["noteq"] = True
            if rec["expr_end"] is None:
                # 3.12.7 tracked one bracket deep once any `=` was read, and the first `:`, `!`
                # or `}` it tracked there ended the text for good (a `}` closing a display the
                # field opened: `{ {1: g(k=1)} =}`; a `)` or `]` does not)
                if name == "EQUAL" and rec["depth"] >= 1:
                    rec["kwarg"] = True
                elif rec["kwarg"] and rec["depth"] == 1 and name in ("COLON", "COLONEQUAL", "NOTEQUAL", "RBRACE"):
                    rec["stretch"] = True
                elif rec["kwarg"] and rec["depth"] == 0 and name == "LBRACE":
                    rec["restart"] = True
            if name in ("LPAR", "LSQB", "LBRACE"):
                rec["depth"] += 1
            elif name in ("RPAR", "RSQB", "RBRACE"):
                rec["depth"] -= 1
            if rec["expr_end"] is None and tok.type not in (tokenize.NL, tokenize.NEWLINE, tokenize.COMMENT):
                rec["last"] = tok.end

    def close(self, rec, tok, stack):
        rec["end"] = tok.end
        if rec["expr_end"] is None:
            rec["expr_end"], rec["expr_last"] = tok.start, rec["last"]
        self.fields.append(rec)
        if stack and stack[-1][0] == "spec":  # nested in a spec: what comes next follows a field
            stack[-1][1]["spec_last"] = "field"
            stack[-1][1]["spec_fields"] += 1


def token_shapes(data, strings=()):
    """The shapes found in the tokens of f- and t-strings; strings: the ranges of the outermost
    ones (outer_strings), tokenized one by one after a point where the whole source's
    tokenizing fails (the tokenize module fails on some sources the compiler takes, such as a
    debug field holding a multi-line string with non-ASCII text)."""
    try:
        encoding = tokenize.detect_encoding(io.BytesIO(data).readline)[0]
        lines = re.findall(r"[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+$", data.decode(encoding))
    except Exception:
        return []
    fields = Fields(lines)
    toks, failed, unscanned = [], False, []
    try:
        for t in tokenize.tokenize(io.BytesIO(data).readline):
            toks.append(t)
    except Exception:
        failed = True
    try:
        fields.scan(toks)
        if failed:
            stop = toks[-1].start if toks else (1, 0)
            for rng in strings:
                start, end = fields.char_pos(rng[0], rng[1]), fields.char_pos(rng[2], rng[3])
                if start is None or end is None or end <= stop:
                    continue
                # the string the failure is in, and every one after it, alone
                fields.fields = [r for r in fields.fields if not start <= r["start"] <= end]
                toks, whole = segment_tokens(lines, start, end)
                fields.scan(toks)
                if not whole:
                    unscanned.append(rng)
    except Exception:
        return []
    found = []
    for rng in unscanned:
        # a string the tokenize module fails on even alone (3.13's fails on some nested
        # multi-line f-strings): its fields are not known, so the whole string has the shape
        # of each fix its text could hold; where 3.12.7's and 3.13.2's texts agree, nothing
        # is patched by it
        text = fields.text(fields.char_pos(rng[0], rng[1]), fields.char_pos(rng[2], rng[3]))
        if "=" in text and "\\" in text:
            found.append(("debug-escape", list(rng), {"text": ""}))
        if "=" in text and "!=" in text:
            found.append(("debug-noteq", list(rng), {"text": ""}))
    for r in fields.fields:
        where = fields.col(r["start"]) + fields.col(r["end"])
        expr = fields.text((r["start"][0], r["start"][1] + 1), r["expr_end"])
        trailing = fields.text(r["expr_last"], r["expr_end"])
        info = {"text": fields.text((r["start"][0], r["start"][1] + 1), r["debug_end"]) if r["debug"] else expr}
        trailing = re.sub(r"#[^\r\n]*", "", trailing)  # a comment ends where the line does
        if r["kind"] == "t" and trailing and not trailing.strip(" \t\f\\\r\n"):
            found.append(("tstring-trailing-blank", where, info))
        if (r["debug"] or r["kind"] == "t") and r["comment"] and "\\" in expr:
            found.append(("debug-comment-escape", where, info))
        # (a debug field nested in a spec right after the spec's literal text has its whole
        # text in both builds)
        if r["noteq"] and r["spec"] and not r["conversion"] and (r["debug"] or r["kind"] == "t") and \
                not r["after_text"]:
            found.append(("debug-noteq-spec", where, info))
        if r["debug"] and r["noteq"] and r["kind"] == "f":
            found.append(("debug-noteq", where, info))
        if r["debug"] and r["kind"] == "f" and not r["raw"] and "\\" in expr:
            found.append(("debug-escape", where, info))
        if r["debug"] and r["kind"] == "f" and r["stretch"] and not r["restart"]:
            found.append(("debug-kwarg-stretch", where, info))
    return found


def segment_tokens(lines, start, end):
    """(tokens, whole): the tokens of the source between start and end (line, character
    column) alone, at their own positions (earlier lines left empty, the first one indented to
    the column); whole is false where tokenizing failed part way."""
    if end is None:
        return [], False
    (l1, c1), (l2, c2) = start, end
    body = [lines[l1 - 1][c1:]] + lines[l1:l2] if l1 < l2 else [lines[l1 - 1][c1:c2]]
    if l1 < l2:
        body[-1] = body[-1][:c2]
    text = "\n" * (l1 - 1) + " " * c1 + "".join(body) + "\n"
    for attempt in (text, re.sub(r"[^\x00-\x7f]", "x", text)):
        # (the tokenize module's failure comes with non-ASCII text: the same string with each
        # such character written `x` has the same tokens at the same columns)
        toks = []
        try:
            for t in tokenize.generate_tokens(io.StringIO(attempt).readline):
                toks.append(t)
            return toks, True
        except Exception:
            pass
    return toks, False


def text_shapes(data):
    found = []
    for m in re.finditer(rb"\\N\{([^}\n]*)\}", data):
        name = m.group(1).decode("utf-8", "replace")
        if name != name.upper() and name.upper().startswith(GENERATED_NAMES):
            found.append(("named-escape-lowercase", None))
            break
    try:
        encoding = tokenize.detect_encoding(io.BytesIO(data).readline)[0]
    except Exception:
        encoding = "utf-8"
    if encoding.replace("_", "-").lower() not in ("utf-8", "utf-8-sig") and (b"\r" in data or not data.endswith(b"\n")):
        found.append(("codec-newlines", None))
    elif codec_decodes_line_break_change(data):
        found.append(("codec-newlines", None))
    if declares_iana_zero_name(data):
        found.append(("iana-codec-names", None))
    if (b"barry_as_FLUFL" in data or not data.isascii()) and barry_import(data):
        found.append(("barry", None))
    return found


CODING = re.compile(rb"^[ \t\f]*#.*?coding[:=][ \t]*([-\w.]+)")


# The IANA names with leading zeros that 3.14.6 added as codec aliases (gh-149801), in the
# registry's normal form.
IANA_ZERO_NAMES = {"cp00858", "csibm00858", "ibm00858", "pc_multilingual_850_euro", "cp01140", "csibm01140",
                   "ibm01140", "ebcdic_us_37_euro"}


def declared_codec(data):
    """The name a coding declaration of the first two lines gives, or None (the declaration
    is found in the bytes: tokenize.detect_encoding refuses a declaration line that its codec
    does not read as itself, as UTF-16 does not)."""
    lines = data.split(b"\n", 2)
    m = CODING.match(lines[0])
    if not m and len(lines) > 1 and re.match(rb"^[ \t\f]*(#|\r?$)", lines[0]):
        m = CODING.match(lines[1])
    return m.group(1).decode("ascii") if m else None


def declares_iana_zero_name(data):
    name = declared_codec(data)
    if name is None:
        return False
    normal = re.sub(r"[^a-z0-9.]+", "_", name.lower()).strip("_")
    return normal in IANA_ZERO_NAMES or normal.replace(".", "_") in IANA_ZERO_NAMES


def codec_decodes_line_break_change(data):
    """Does the codec a declaration names decode a carriage return, or leave the last line
    without its line break (the text ends at a decoded character 0 or a codec joins the last
    line), from the bytes as the tokenizer hands them over?"""
    name = declared_codec(data)
    if name is None or name.replace("_", "-").lower().startswith("utf-8"):
        return False
    handed = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    if not handed.endswith(b"\n"):
        handed += b"\n"
    try:
        text = handed.decode(name).split("\0", 1)[0]
    except Exception:
        return False
    return "\r" in text or not text.endswith("\n")


def barry_import(data):
    """Does the source import barry_as_FLUFL from __future__ (a statement, not a comment or a
    string that names it)? The names are read as the parser reads them, in their NFKC form
    (`from __future__ import ｂarry_as_FLUFL` imports it)."""
    words = []
    try:
        for t in tokenize.tokenize(io.BytesIO(data).readline):
            if t.type in (tokenize.NEWLINE, tokenize.ENDMARKER) or t.string == ";":
                if words[:3] == ["from", "__future__", "import"] and "barry_as_FLUFL" in words[3:]:
                    return True
                words = []
            elif t.type == tokenize.NAME:
                words.append(t.string if t.string.isascii() else unicodedata.normalize("NFKC", t.string))
            elif t.type == tokenize.OP and t.string not in ("(", ")", ","):
                words.append(t.string)
    except Exception:
        pass
    return bool(words[:3] == ["from", "__future__", "import"] and "barry_as_FLUFL" in words[3:])


def outer_strings(tree):
    """The ranges of the f- and t-strings (JoinedStr, TemplateStr) not inside another one."""
    out = []

    def walk(n):
        if type(n).__name__ in ("JoinedStr", "TemplateStr") and getattr(n, "end_lineno", None):
            out.append(node_range(n))
            return
        for child in ast.iter_child_nodes(n):
            walk(child)
    try:
        walk(tree)
    except RecursionError:
        pass
    return out


def detect(data, name):
    """[{"kind", "range" (or None: the whole file), "text"?}] for one source."""
    found = []
    try:
        tree = ast.parse(data, name)
    except Exception:
        tree = None
    if tree is not None:
        try:
            found += [(k, r, {}) for k, r in ast_shapes(tree)]
        except RecursionError:
            found.append(("nested-comprehensions", None, {}))
    strings = outer_strings(tree) if tree is not None else []
    for kind, where, info in token_shapes(data, strings):
        # the instructions of a field carry the location of the whole string (an implicit
        # concatenation included), so the shape covers that
        start = (where[0], where[1])
        where = next((r for r in strings if (r[0], r[1]) <= start <= (r[2], r[3])), where)
        found.append((kind, where, info))
    found += [(k, r, {}) for k, r in text_shapes(data)]
    out = []
    for kind, where, info in found:
        rec = {"kind": kind, "range": where}
        rec.update(info)
        out.append(rec)
    return out


def strings_of(code, out):
    for c in code.co_consts:
        if isinstance(c, str):
            out.add(c)
        elif hasattr(c, "co_code"):
            strings_of(c, out)
        elif isinstance(c, (tuple, frozenset)):
            for x in c:
                if isinstance(x, str):
                    out.add(x)
    return out


def stand_in(data):
    """The source with every `<>` written `!=` (same length, so the same positions): what 3.12.7
    compiles as 3.12.14 compiles the source under `barry_as_FLUFL`."""
    out = bytearray(data)
    try:
        lines = data.splitlines(keepends=True)
        starts = [0]
        for line in lines:
            starts.append(starts[-1] + len(line))
        encoding = tokenize.detect_encoding(io.BytesIO(data).readline)[0]
        for t in tokenize.tokenize(io.BytesIO(data).readline):
            if t.type == tokenize.OP and t.string == "<>":
                text = lines[t.start[0] - 1].decode(encoding)
                off = starts[t.start[0] - 1] + len(text[:t.start[1]].encode(encoding))
                out[off:off + 2] = b"!="
    except Exception:
        pass
    return bytes(out)


FIX_312 = ("debug-noteq", "debug-escape", "debug-kwarg-stretch", "classdict-type-param", "barry")


def cmd_shapes(args):
    listfile, out = args[:2]
    release_fix = "--release-fix" in args[2:]
    result = {}
    for entry in read_list(listfile):
        name = entry[0]
        data = read_bytes(name)
        shapes = detect(data, name)
        rec = {"shapes": shapes}
        if release_fix and any(s["kind"] in FIX_312 for s in shapes):
            outcome, value = compile_one(name, data)
            rec["fix"] = {"outcome": outcome, "message": value if outcome != "compiled" else "",
                          "fstrings": fstring_texts(data, name),
                          "strings": sorted(strings_of(marshal.loads(value[16:]), set())) if outcome == "compiled" else []}
            if any(s["kind"] == "barry" for s in shapes):
                rec["fix"]["stand_in"] = stand_in(data).decode("latin-1")
        result[name] = rec
    write_json(out, result)
    return 0


def cmd_texts(args):
    listfile, out = args[:2]
    result = {}
    for entry in read_list(listfile):
        name = entry[0]
        data = read_bytes(entry[1] if len(entry) > 1 else name)
        try:
            ast.parse(data, name)
            parsed = True
        except Exception:
            parsed = False
        outcome, value = compile_one(name, data)
        result[name] = {"parsed": parsed, "fstrings": fstring_texts(data, name) if parsed else {},
                        "strings": sorted(strings_of(marshal.loads(value[16:]), set())) if outcome == "compiled" else []}
    write_json(out, result)
    return 0


# ----- comparing code objects ------------------------------------------------------------------
def const_key(c):
    if hasattr(c, "co_code"):
        return ("code",)
    return (type(c).__name__, repr(c))


def units(code, path=""):
    """(path, code object) of every code object, the module first; a path lists the indices of
    the code objects among each parent's constants."""
    yield path or "/", code
    k = 0
    for c in code.co_consts:
        if hasattr(c, "co_code"):
            yield from units(c, f"{path}/{k}")
            k += 1


def unordered_key(c):
    """const_key with the elements of frozensets in no particular order: a wasm32 build hashes
    strings with 32-bit hashes, so its frozensets iterate in another order than a 64-bit one's."""
    if isinstance(c, frozenset):
        return ("frozenset", tuple(sorted(repr(unordered_key(x)) for x in c)))
    if isinstance(c, tuple):
        return ("tuple", tuple(unordered_key(x) for x in c))
    return const_key(c)


def own_fields(x, y, sets_unordered=False):
    """The fields of two code objects that differ, their nested code objects aside."""
    out = []
    key = unordered_key if sets_unordered else const_key
    for field in FIELDS:
        a, b = getattr(x, field), getattr(y, field)
        if field == "co_consts":
            if len(a) != len(b) or any(key(p) != key(q) or type(p) is not type(q) for p, q in zip(a, b)):
                out.append(field)
        elif a != b:
            out.append(field)
    return out


def close_numbers(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, (float, complex)):
        return a == b or abs(a - b) <= 1e-12 * max(abs(a), abs(b))
    if isinstance(a, tuple):
        return len(a) == len(b) and all(close_numbers(p, q) for p, q in zip(a, b))
    return const_key(a) == const_key(b)


def floats_only(x, y, fields):
    """Do two code objects differ only in folded floats a few units in the last place apart
    (pyodide's libm rounds pow and friends otherwise than glibc)?"""
    return fields == ["co_consts"] and len(x.co_consts) == len(y.co_consts) and all(
        close_numbers(p, q) for p, q in zip(x.co_consts, y.co_consts) if not hasattr(p, "co_code"))


PLATFORM_SHAPES = ("libm-pow", "wasm32-size")  # folds that the builds' platforms decide


def folds_differ(x, y, ranges):
    """Do two code objects fold the expressions at the source ranges otherwise: do the
    instructions located there differ (a fold leaves a constant where the other build computes)?
    Their locations aside, which differ between releases of a series."""
    def there(code):
        records = instruction_records(code)[0]
        return [r[:2] for r in records if r[2] is not None and None not in r[2]
                and any(overlaps(r[2], rng) for rng in ranges)]
    return there(x) != there(y)


def float_sources(x, y, path, trees, pair):
    """The builds (other than the pair) whose code object at path holds every constant in which
    x differs from y (x and y differing only in folded floats): where tulo's floats are those
    of glibc's build, not those of pyodide's libm."""
    differing = [const_key(p) for p, q in zip(x.co_consts, y.co_consts)
                 if not hasattr(p, "co_code") and const_key(p) != const_key(q)]
    out = []
    for label, tree in trees.items():
        if label in pair or path not in tree:
            continue
        held = {const_key(c) for c in tree[path].co_consts if not hasattr(c, "co_code")}
        if all(k in held for k in differing):
            out.append(label)
    return out


def positions(code):
    out = []
    try:
        for p in code.co_positions():
            if None not in p:
                out.append(p)
    except Exception:
        pass
    return out


def homes(shapes, unit_pos):
    """{shape index: path of the innermost code object whose instructions span the shape's start}:
    a shape in code the optimiser removed (after a `raise`, say) has no instruction of its own,
    yet its constants can still move those of the code object around it. (An __annotate__
    function is left out: one of its instructions spans the whole module or class.)"""
    spans = {}
    for path, pos in unit_pos.items():
        if pos:
            spans[path] = (min((p[0], p[2]) for p in pos), max((p[1], p[3]) for p in pos))
    out = {}
    for k, s in enumerate(shapes):
        rng = s.get("range")
        if rng is None:
            continue
        start = (rng[0], rng[1])
        inside = [path for path, (lo, hi) in spans.items() if lo <= start <= hi]
        if inside:
            out[k] = max(inside, key=lambda p: p.count("/") if p != "/" else 0)
        elif "/" in spans:  # past every instruction (dead code at the end of the module): the module's
            out[k] = "/"
    return out


def holds(pos, rng):
    if rng is None:
        return True
    l, el, c, ec = pos
    return (l, c) >= (rng[0], rng[1]) and (el, ec) <= (rng[2], rng[3])


def overlaps(pos, rng):
    l, el, c, ec = pos
    return (l, c) <= (rng[2], rng[3]) and (el, ec) >= (rng[0], rng[1])


def dis_lines(code):
    import dis
    out = io.StringIO()
    try:
        dis.dis(code, file=out, depth=0, show_caches=False)
    except TypeError:
        dis.dis(code, file=out)
    return [re.sub(r" at 0x[0-9a-f]+", "", l) for l in out.getvalue().splitlines()]


def unit_detail(path, x, y, fields, names):
    import difflib
    field = fields[0]
    a, b = getattr(x, field), getattr(y, field)
    w = max(len(names[0]), len(names[1])) + 1
    if field == "co_consts":
        a, b = [const_key(c) for c in a], [const_key(c) for c in b]
        if len(a) == len(b):
            i = next(i for i, (p, q) in enumerate(zip(a, b)) if p != q or type(x.co_consts[i]) is not type(y.co_consts[i]))
            return f"{path} {y.co_qualname}: co_consts[{i}] {a[i]} != {b[i]}"
        return f"{path} {y.co_qualname}: co_consts length {len(a)} != {len(b)}\n  {names[0] + ':':{w}} {a}\n  {names[1] + ':':{w}} {b}"
    text = f"{path} {y.co_qualname}: {field} differs\n  {names[0] + ':':{w}} {a!r}\n  {names[1] + ':':{w}} {b!r}"
    if field in ("co_code", "co_linetable", "co_exceptiontable", "co_stacksize"):
        p, q = dis_lines(y), dis_lines(x)
        # difflib is quadratic: only the stretch between the common start and end, cut short
        start = next((i for i, (u, v) in enumerate(zip(p, q)) if u != v), min(len(p), len(q)))
        end = 0
        while end < min(len(p), len(q)) - start and p[-1 - end] == q[-1 - end]:
            end += 1
        lo = max(0, start - 3)
        p, q = p[lo:min(len(p) - end + 3, start + DIFF_LINES)], q[lo:min(len(q) - end + 3, start + DIFF_LINES)]
        diff = difflib.unified_diff(p, q, names[1], names[0], lineterm="", n=3)
        text += "\n" + "\n".join("  " + l for l in diff)
    return text


DIFF_LINES = 300  # of a dis listing, from the first difference, at most


FSTRING_SOURCE = re.compile(r"[fF][rR]?['\"]|[rR][fF]['\"]")


def unparsed_fstring(text):
    """Whether a string constant may be an annotation's source text holding a debug field (what
    `from __future__ import annotations` stores): an f-string's opening quote and an `=`."""
    return "=" in text and FSTRING_SOURCE.search(text) is not None


def patched(code, mapping, pair=None):
    """The code object with its string constants (and those of the tuples and code objects it
    holds) that `mapping` names replaced by their new texts. `pair`: the other build's string
    constants; where exactly one annotation text with a debug field is this build's alone and
    one is the other's alone, the one becomes the other (an annotation's text is the source as
    the parser keeps it, so its debug fields are the fixed form in the other build)."""
    if pair is not None:
        ours, theirs = strings_of(code, set()), set(pair)  # as the other build's were gathered
        old = {t for t in ours - theirs - set(mapping) if unparsed_fstring(t)}
        new = {t for t in theirs - ours - set(mapping.values()) if unparsed_fstring(t)}
        if len(old) == 1 and len(new) == 1:
            mapping = dict(mapping, **{old.pop(): new.pop()})

    def replaced(c):
        if hasattr(c, "co_code"):
            return patched(c, mapping)
        if isinstance(c, str):
            return mapping.get(c, c)
        if isinstance(c, tuple) and any(isinstance(x, str) and x in mapping for x in c):
            return tuple(replaced(x) for x in c)
        return c
    return code.replace(co_consts=tuple(replaced(c) for c in code.co_consts))


def load_refs(files):
    refs = {}
    for p in files:
        try:
            with open(host(p), "rb") as f:
                while True:
                    try:
                        name, outcome, value, texts = marshal.load(f)
                    except EOFError:
                        break
                    refs[name] = (outcome, value, texts)
        except OSError:
            pass
    return refs


WASM = {"pyodide", "fixed", "standin"}  # the labels of outputs a wasm32 build wrote


def compare_file(item, refs, self_label, max_details=3):
    """The comparison record of one source: each build's outcome, and every code object in which
    two of tulo's output and the references differ, with the fields that differ per pair
    ("tulo:debian", "pyodide:debian", ...), whether only folded floats differ, and the shapes the
    code object holds (indices into the file's shapes)."""
    src = item["src"]
    codes, heads, out = {}, {}, {"refs": {}, "units": {}, "details": {}}
    if item.get("detect"):
        item["shapes"] = detect(read_bytes(src), src)
        out["shapes"] = item["shapes"]
    if item.get("tulo"):
        try:
            data = read_bytes(item["tulo"])
            codes["tulo"] = marshal.loads(data[16:])
            heads["tulo"] = data[:16]
            out["refs"]["tulo"] = {"outcome": "compiled", "message": ""}
        except Exception as e:
            out["refs"]["tulo"] = {"outcome": "bad-pyc", "message": f"{type(e).__name__}: {e}"}
    else:
        out["refs"]["tulo"] = {"outcome": "refused", "message": ""}
    for label in list(refs) + ([self_label] if self_label else []):
        rec = compile_one(src, read_bytes(src)) if label == self_label else refs[label].get(src)
        if rec is None:
            out["refs"][label] = {"outcome": "missing", "message": ""}
            continue
        outcome, value = rec[:2]
        out["refs"][label] = {"outcome": outcome, "message": value if outcome != "compiled" else ""}
        if outcome == "compiled":
            codes[label] = marshal.loads(value[16:])
            heads[label] = value[:16]
    for label, patch in (item.get("patch") or {}).items():
        if patch["base"] in codes:
            try:
                codes[label] = patched(codes[patch["base"]], patch["map"], patch.get("pair"))
                heads[label] = heads[patch["base"]]
                out["refs"][label] = {"outcome": "compiled", "message": ""}
            except Exception as e:
                out["refs"][label] = {"outcome": "crash", "message": f"patch failed: {type(e).__name__}: {e}"}
    labels = list(codes)
    trees = {label: dict(units(codes[label])) for label in labels}
    unit_pos = {}
    for label in labels:
        if label != "tulo":
            for path, code in trees[label].items():
                unit_pos.setdefault(path, []).extend(positions(code))
    shapes = item.get("shapes") or []
    every = list(range(len(shapes)))
    names = {path: code.co_name for label in labels if label != "tulo" for path, code in trees[label].items()}
    home = homes(shapes, {p: pos for p, pos in unit_pos.items() if names.get(p) != "__annotate__"})
    for i, a in enumerate(labels):
        for b in labels[i + 1:]:
            pair = f"{a}:{b}"
            ta, tb = trees[a], trees[b]
            if heads[a][:8] != heads[b][:8] or heads[a][12:] != heads[b][12:]:
                u = out["units"].setdefault("header", {"fields": {}, "floats": {}, "shapes": []})
                u["fields"][pair] = ["header"]
                if a == "tulo":
                    out["details"].setdefault(b, {})["header"] = f"header {heads[a].hex()} != {heads[b].hex()}"
            shown = 0
            for path in ta:
                if path not in tb:
                    continue
                fields = own_fields(ta[path], tb[path], sets_unordered=bool(WASM & {a, b}))
                if not fields:
                    continue
                u = out["units"].setdefault(path, {"fields": {}, "floats": {}, "name": tb[path].co_qualname})
                u["fields"][pair] = fields
                u["floats"][pair] = floats_only(ta[path], tb[path], fields)
                if a == "tulo" and u["floats"][pair]:
                    u.setdefault("float_sources", {})[pair] = float_sources(ta[path], tb[path], path, trees, (a, b))
                if "shapes" not in u:
                    pos = unit_pos.get(path, [])
                    # an __annotate__ function loads a stringified annotation with the location
                    # of the whole annotation: a shape overlapping one is held there
                    within = overlaps if names.get(path) == "__annotate__" else holds
                    u["shapes"] = [k for k, s in enumerate(shapes) if s.get("range") is None or home.get(k) == path
                                   or any(within(p, s["range"]) for p in pos)]
                platform = [shapes[k]["range"] for k in u["shapes"] if shapes[k]["kind"] in PLATFORM_SHAPES]
                if platform:
                    u.setdefault("folds", {})[pair] = folds_differ(ta[path], tb[path], platform)
                if a == "tulo" and shown < max_details:
                    out["details"].setdefault(b, {})[path] = unit_detail(path, ta[path], tb[path], fields, (a, b))
                    shown += 1
            if set(ta) != set(tb):
                u = out["units"].setdefault("tree", {"fields": {}, "floats": {}, "shapes": every})
                u["fields"][pair] = ["code objects"]
                if a == "tulo":
                    out["details"].setdefault(b, {})["tree"] = (
                        f"code objects differ: {a} has {len(ta)}, {b} has {len(tb)}: "
                        f"{sorted(set(ta) ^ set(tb))[:6]}")
    split = item.get("split")
    if split and "tulo" in trees and split["P"] in trees and split["O"] in trees:
        # code objects in which the builds differ by changes of both sides: judged part by part
        P, O = split["P"], split["O"]
        for path, u in out["units"].items():
            if path not in trees["tulo"] or path not in trees[P] or path not in trees[O] or \
                    not u["fields"].get(f"{P}:{O}", u["fields"].get(f"{O}:{P}")):
                continue
            held = [shapes[k] for k in u.get("shapes", [])]
            changes = [(split["sides"][x["kind"]], x.get("range"), x["kind"]) for x in held
                       if x["kind"] in split["sides"]]
            if all(any(side == s and rng for side, rng, _ in changes) for s in ("p", "o")):
                u["split"] = split_check(trees["tulo"][path], trees[P][path], trees[O][path], changes)
    return out


def instruction_records(code):
    """(records, jumps, handlers) of a code object's instructions, in a form that an insertion
    elsewhere does not move: records[i] is (opname, argument, positions), a constant argument
    its key (a frozenset's elements in no particular order), a jump's None; jumps[i] is the index
    of the instruction a jump goes to, handlers[i] (index of the handler, depth, lasti) or None.
    EXTENDED_ARG is left out (its presence follows the offsets)."""
    import dis
    every = list(dis.get_instructions(code))
    ins = [i for i in every if i.opname != "EXTENDED_ARG"]
    index, k = {}, 0
    for i in every:  # an EXTENDED_ARG's offset stands for the instruction it extends
        index[i.offset] = k
        if i.opname != "EXTENDED_ARG":
            k += 1
    table = list(dis._parse_exception_table(code))
    jumping = set(dis.hasjump) if hasattr(dis, "hasjump") else set(dis.hasjrel) | set(dis.hasjabs)
    records, jumps, handlers = [], [], []
    for i in ins:
        jump = i.opcode in jumping and isinstance(i.argval, int)
        if jump:
            arg = None
        elif i.opcode in dis.hasconst or i.opname in ("RETURN_CONST", "LOAD_SMALL_INT"):
            arg = unordered_key(i.argval)  # (a wasm32 build orders a frozenset otherwise)
        else:
            arg = repr(i.argval)
        records.append((i.opname, arg, tuple(i.positions) if i.positions is not None else None))
        jumps.append(index.get(i.argval) if jump else None)
        handlers.append(next(((index.get(e.target), e.depth, e.lasti) for e in table if e.start <= i.offset < e.end),
                             None))
    return records, jumps, handlers


SCALARS = ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_stacksize", "co_flags", "co_firstlineno",
           "co_name", "co_qualname", "co_filename", "co_names", "co_varnames", "co_cellvars", "co_freevars")


# What a listed change of a kind alters in a code object, where that is less than anything:
# "strings", the texts of the string constants its instructions load; "locations", the
# positions of its instructions. A change of any other kind moves instructions, jumps and
# exception-table entries wherever their positions point: a folded display's constant takes the
# location of the instruction before it, and an inlined call shifts the table's entries after it.
ALTERS = {"tstring-trailing-blank": "strings", "debug-comment-escape": "strings", "debug-noteq-spec": "strings",
          "pattern-unary-plus": "locations"}
OPEN_LIMIT = 6  # stretches no change places, each tried with both builds' instructions


def goes_alike(a, b, i, j, pairs):
    """Do instruction i of a and j of b jump and hand exceptions over to matched instructions (or
    both to instructions the alignment leaves unmatched)?"""
    (_, ja, ha), (_, jb, hb) = a, b
    if (ja[i] is None) != (jb[j] is None) or ja[i] is not None and ja[i] in pairs and pairs[ja[i]] != jb[j]:
        return False
    return (ha[i] is None) == (hb[j] is None) and (ha[i] is None or ha[i][1:] == hb[j][1:] and (
        ha[i][0] not in pairs or pairs[ha[i][0]] == hb[j][0]))


def aligned(a, b):
    """The alignment of two instruction lists (instruction_records): (pairs, stretches, order).
    pairs {i: j} are the instructions it matches; stretches [(a's indices, b's indices)] where the
    lists differ: each run it leaves unmatched (one stretch per instruction where both sides hold
    as many instructions of the same names: each differs in its argument or location alone), and
    each matched pair whose jump or handler does not go to the matched instruction; order lists the
    matched pairs (i, j) and the runs' stretch indices as they follow each other."""
    import difflib
    (ra, _, _), (rb, _, _) = a, b
    sm = difflib.SequenceMatcher(None, ra, rb, autojunk=False)
    pairs, stretches, order = {}, [], []
    for tag, i1, i2, j1, j2 in sm.get_opcodes():
        if tag == "equal":
            order += list(zip(range(i1, i2), range(j1, j2)))
            pairs.update(zip(range(i1, i2), range(j1, j2)))
            continue
        if i2 - i1 == j2 - j1 and all(ra[i][0] == rb[j][0] for i, j in zip(range(i1, i2), range(j1, j2))):
            runs = [([i], [j]) for i, j in zip(range(i1, i2), range(j1, j2))]
        else:
            runs = [(list(range(i1, i2)), list(range(j1, j2)))]
        order += range(len(stretches), len(stretches) + len(runs))
        stretches += runs
    stretches += [([i], [j]) for i, j in pairs.items() if not goes_alike(a, b, i, j, pairs)]
    return pairs, stretches, order


def matched(pairs, pi, oi):
    """Is a stretch a pair of matched instructions (whose jump or handler differs)?"""
    return len(pi) == len(oi) == 1 and pairs.get(pi[0]) == oi[0]


def textual(key):
    """Is a constant's key (unordered_key) that of a string, or of a tuple of strings?"""
    return isinstance(key, tuple) and (key[0] == "str" or key[0] == "tuple" and all(textual(k) for k in key[1]))


def alteration(p, o, i, j, pairs):
    """What instruction i of p and j of o differ in where nothing else differs: "strings" (the
    text of the strings they load), "locations", or None."""
    x, y = p[0][i], o[0][j]
    if not goes_alike(p, o, i, j, pairs) or x[0] != y[0]:
        return None
    if x[2] == y[2] and textual(x[1]) and textual(y[1]):
        return "strings"
    return "locations" if x[1] == y[1] else None


def located(records):
    return [r[2] for r in records if r[2] is not None and None not in r[2]]


def attribute(p, o, pairs, stretch, changes):
    """(side, how) of the change that makes the builds p and o differ in one stretch: side "p"
    or "o", or None where changes of both sides can; how "altered" or "moved" as below, or None
    where no change's source range places it. A stretch that differs only in the texts of loaded
    strings, or only in locations, is "altered" by a change of that kind whose range it lies in
    (ALTERS). Any other is "moved" by a change that moves instructions: the one whose range the
    instructions of the primary build p lie in (the older build's: a change's newer form can take
    the location of the code before it), else those of o."""
    pi, oi = stretch

    def sides(records, kinds):
        pos = located(records)
        return {side for side, rng, kind in changes if rng and kinds(kind) and any(overlaps(q, rng) for q in pos)}
    if len(pi) == len(oi) == 1:
        effect = alteration(p, o, pi[0], oi[0], pairs)
        found = sides([p[0][pi[0]], o[0][oi[0]]], lambda k: ALTERS.get(k) == effect) if effect else set()
        if found:
            return (found.pop() if len(found) == 1 else None), "altered"
    for records in ([p[0][i] for i in pi], [o[0][j] for j in oi]):
        found = sides(records, lambda k: k not in ALTERS)
        if found:
            return (found.pop() if len(found) == 1 else None), "moved"
    return None, None


def placed(p, o, pairs, stretches, order, changes):
    """The side of each stretch (attribute): "p", "o", BOTH where changes of both sides place it
    (one shape inside the other: neither build's version of it need be the target's), or None.
    One that no range places (a jump or exception-table entry moved, instructions without a
    location) is the change's that moves instructions where the code object holds such changes
    of one side only, else that of the nearest stretch before it that such a change moved: an
    instruction inserted or removed moves the offsets and table entries after it."""
    found = [attribute(p, o, pairs, s, changes) for s in stretches]
    moving = {side for side, _, kind in changes if kind not in ALTERS}
    rank = {x if isinstance(x, int) else ("pair", x[0]): n for n, x in enumerate(order)}
    rank = [rank[("pair", pi[0]) if matched(pairs, pi, oi) else k] for k, (pi, oi) in enumerate(stretches)]
    moved = sorted((rank[k], side) for k, (side, how) in enumerate(found) if how == "moved" and side)
    out = []
    for k, (side, how) in enumerate(found):
        if how is None:
            before = [s for r, s in moved if r < rank[k]]
            side = next(iter(moving)) if len(moving) == 1 else before[-1] if before else None
        out.append(side if side or how is None else BOTH)
    return out


BOTH = "both"
UNKNOWN = ("unknown",)  # a jump or handler into a stretch whose other build's instructions are taken


def expected_instructions(p, o, pairs, stretches, order, sides):
    """The instructions the target has where the builds p and o differ by changes of both sides:
    the matched ones, and each stretch k as the build sides[k] ("p" or "o") has it, or where
    sides[k] is BOTH, a wildcard ("wild", k) for whatever the target has there.
    (entries, idents, allowed): entries [(record, jump, handler, build)], jump the identity of
    the instruction it goes to (("m", i) a matched one, ("p", i) or ("o", j) one build's own, the
    wildcard of a stretch it lies in, UNKNOWN where it lies in a stretch taken from the other
    build), handler (identity, depth, lasti), build "p", "o", "both" or "wild"; idents the
    identity of each entry; allowed, per wildcard, the records of both builds' versions (the
    target's instructions there are made of them)."""
    inv = {j: i for i, j in pairs.items()}
    builds = {"p": p, "o": o}

    def ident(side, n):
        m = n if side == "p" and n in pairs else inv.get(n) if side == "o" else None
        return ("m", m) if m is not None else (side, n)
    link = {pi[0]: k for k, (pi, oi) in enumerate(stretches) if matched(pairs, pi, oi)}
    rows = []  # per instruction, the (build, index) of each version it may take its jump and handler from
    wild, allowed = {}, {}
    for x in order:
        k = x if isinstance(x, int) else link.get(x[0])
        if k is not None and sides[k] == BOTH:
            wild.update({ident("p", i): ("wild", k) for i in stretches[k][0]})
            wild.update({ident("o", j): ("wild", k) for j in stretches[k][1]})
            rows.append(("wild", k))
            allowed[("wild", k)] = {p[0][i] for i in stretches[k][0]} | {o[0][j] for j in stretches[k][1]}
        elif isinstance(x, tuple):
            rows.append([("p", x[0]), ("o", x[1])] if k is None else [("p", x[0])] if sides[k] == "p"
                        else [("o", x[1])])
        else:
            rows += [[(sides[x], n)] for n in stretches[x][0 if sides[x] == "p" else 1]]
    present = {ident(*row[0]) for row in rows if row[0] != "wild"}

    def target(n, version):
        if n is None:
            return None
        t = ident(version[0], n)
        return t if t in present else wild.get(t, UNKNOWN)
    out = []
    for row in rows:
        if row[0] == "wild":
            out.append((row, None, None, "wild"))
            continue
        side, n = row[0]
        jumps = [target(builds[s][1][m], (s, m)) for s, m in row]
        handlers = [builds[s][2][m] for s, m in row]
        handlers = [h if h is None else (target(h[0], (s, m)), h[1], h[2]) for h, (s, m) in zip(handlers, row)]
        jump = next((x for x in jumps if x != UNKNOWN), UNKNOWN)
        handler = next((h for h in handlers if h is None or h[0] != UNKNOWN), handlers[0])
        out.append((builds[side][0][n], jump, handler, "both" if len(row) > 1 else side))
    return out, [row if row[0] == "wild" else ident(*row[0]) for row in rows], allowed


def first_difference(mine, expected, idents, allowed):
    """None where tulo's instructions are the expected ones (a wildcard standing for a run of
    them made of its allowed records), else (how, tulo's index, the expected entry's index or
    None), how "differs", or "unknown" where they differ only in going into a stretch whose build
    is not known, or "wild" where they are the expected ones with wildcards in them."""
    import difflib
    rt, jt, ht = mine
    keys = [e[0] for e in expected]
    wilds = any(e[3] == "wild" for e in expected)
    if wilds:
        at, runs = {}, {}  # tulo's index of each expected entry outside the wildcards; wildcard of each tulo index
        for tag, i1, i2, j1, j2 in difflib.SequenceMatcher(None, rt, keys, autojunk=False).get_opcodes():
            if tag == "equal":
                at.update(zip(range(i1, i2), range(j1, j2)))
            elif j2 - j1 != 1 or expected[j1][3] != "wild":
                return "differs", i1, j1
            elif any(rt[i] not in allowed[keys[j1]] for i in range(i1, i2)):
                return "differs", next(i for i in range(i1, i2) if rt[i] not in allowed[keys[j1]]), j1
            else:
                runs.update((i, keys[j1]) for i in range(i1, i2))
    elif keys != rt:
        k = next((k for k, (x, y) in enumerate(zip(rt, keys)) if x != y), min(len(rt), len(keys)))
        return "differs", k, k
    else:
        at, runs = {k: k for k in range(len(rt))}, {}

    def whose(n):
        return None if n is None else runs[n] if n in runs else idents[at[n]] if n in at else UNKNOWN
    unknown = None
    for k, e in sorted(at.items()):
        _, jump, handler, _ = expected[e]
        mine_handler = None if ht[k] is None else (None if ht[k][0] is None else whose(ht[k][0]),) + ht[k][1:]
        if (whose(jt[k]), mine_handler) == (jump, handler):
            continue
        if jump == UNKNOWN or handler is not None and handler[0] == UNKNOWN:
            unknown = unknown if unknown is not None else (k, e)
            continue
        return "differs", k, e
    if unknown is not None:
        return ("unknown",) + unknown
    return ("wild", min(runs, default=0), None) if wilds else None


def split_check(t, p, o, changes):
    """Where the two builds p and o differ in one code object by changes of both sides: is t
    (tulo's) each side's where that side's changes act and the same as both elsewhere? changes:
    [(side, source range or None, kind)] of the listed changes the code object holds, side "p"
    where the target follows the primary build p there, "o" where it follows o. Each stretch in
    which the builds differ goes to one change's side (placed), wherever its instructions'
    positions point; the target's instructions are the builds' common ones with each stretch as
    its side's build has it, and t's must be those, jumps and handlers going to the same
    instructions; its constants must come from one of the builds, every other field be one
    build's. ('same' | 'differs' | 'unsplit', detail): unsplit where t is right but for a
    stretch that changes of both sides place, or that goes to no side where t is right with
    either build's version of it, or where t jumps into a stretch whose build is not known."""
    for field in SCALARS:
        if getattr(t, field) not in (getattr(p, field), getattr(o, field)):
            return "differs", f"{field} is neither build's: {getattr(t, field)!r}"
    mine, ours, theirs = instruction_records(t), instruction_records(p), instruction_records(o)
    pairs, stretches, order = aligned(ours, theirs)
    sides = placed(ours, theirs, pairs, stretches, order, changes)
    unplaced = [k for k, side in enumerate(sides) if side is None]
    if len(unplaced) > OPEN_LIMIT:
        return "unsplit", f"{len(unplaced)} stretches where the builds differ that no listed change places"

    def lines(ks):
        return sorted({q[0] for k in ks for q in located(
            [ours[0][i] for i in stretches[k][0]] + [theirs[0][j] for j in stretches[k][1]])})[:4]
    miss, unsure = None, None
    for choice in itertools.product("po", repeat=len(unplaced)):
        for k, side in zip(unplaced, choice):
            sides[k] = side
        expected, idents, allowed = expected_instructions(ours, theirs, pairs, stretches, order, sides)
        found = first_difference(mine, expected, idents, allowed)
        if found is None and not unplaced:
            break
        if found is None or found[0] != "differs":
            unsure = unsure or found or ("open", 0)
        else:
            miss = miss or (found, expected)
    else:
        if unsure:
            why = {"open": f"no listed change places the stretch where the builds differ at lines "
                           f"{lines(unplaced)}, and tulo is one build's there",
                   "unknown": "tulo jumps into a stretch whose build is not known",
                   "wild": f"changes of both sides place the stretch where the builds differ at lines "
                           f"{lines([k for k, s in enumerate(sides) if s == BOTH])}, one inside the other"}
            return "unsplit", why[unsure[0]]
        (_, k, e), expected = miss
        at = expected[e] if e is not None and e < len(expected) else None
        # (a folded constant may have no location: the line of the instruction before it)
        line = next((q[0] for q in located(mine[0][k:k + 1] + ([at[0]] if at and at[3] != "wild" else [])
                                           + (mine[0][k - 1::-1] if k else []))), "?")
        tulo = [r[:2] for r in mine[0][k:k + 4]]
        if at and at[3] == "wild":
            return "differs", (f"tulo differs from the target at line {line}, where changes of both sides meet: "
                               f"tulo {tulo} are instructions neither build has there")
        whose = {"p": "the primary build's", "o": "the other build's", "both": "both builds'", None: "none"}
        return "differs", (f"tulo differs from the target at line {line}, where its instructions are "
                           f"{whose[at[3] if at else None]}: tulo {tulo} != "
                           f"{[x[0][:2] for x in expected[e:e + 4] if x[3] != 'wild'] if e is not None else []}")
    known = {unordered_key(c) for c in p.co_consts + o.co_consts}
    stray = [unordered_key(c) for c in t.co_consts if unordered_key(c) not in known]
    if stray:
        return "differs", f"constants neither build has: {stray[:3]}"
    return "same", ""


def cmd_compare(args):
    spec_path, out_path = args[:2]
    spec = read_json(spec_path)
    refs = {label: load_refs(files) for label, files in spec["refs"].items()}
    result = {}
    for item in spec["files"]:
        try:
            result[item["src"]] = compare_file(item, refs, spec.get("self"))
        except Exception as e:
            result[item["src"]] = {"error": f"{type(e).__name__}: {e}"}
    write_json(out_path, result)
    return 0


def cmd_patch(args):
    refs_path, name, map_path, out = args[:4]
    outcome, value = load_refs([refs_path])[name][:2]
    if outcome != "compiled":
        print(f"{name}: {outcome}: {value}", file=sys.stderr)
        return 1
    mapping = read_json(map_path)
    with open(host(out), "wb") as f:
        f.write(value[:16] + marshal.dumps(patched(marshal.loads(value[16:]), mapping)))
    return 0


def main(argv):
    import warnings
    warnings.simplefilter("ignore")  # compile's SyntaxWarnings change nothing compiled, and cost output
    if len(argv) < 2:
        print(__doc__)
        return 2
    cmd = {"save": cmd_save, "shapes": cmd_shapes, "compare": cmd_compare, "patch": cmd_patch,
           "texts": cmd_texts}.get(argv[1])
    if cmd is None:
        print(__doc__)
        return 2
    return cmd(argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
