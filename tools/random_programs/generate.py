#!/usr/bin/env python3
"""Random Python modules for testing the compiler against CPython, one target at a time.

    generate.py --version 3.14 --seed 7 --count 100 --out DIR [--invalid-rate 0.05]
    generate.py --self-check

Each program is a function of (version, seed, index) alone: the same seed writes the same
files, whatever the count. Programs use only syntax the target accepts and mix every kind of
statement and expression at depth, with names drawn from a small pool so that the same name is
local in one scope, free in another, declared global or nonlocal in a third. A fraction of the
programs (--invalid-rate) carries one near-miss error that CPython refuses; their file names end
in `_bad`. run.py drives the whole test; this module is its program source.

--avoid-known leaves out the shapes of faults that are known and being fixed, so that the
programs that still fail show new faults: definitions in `finally` blocks, parenthesized
t-string interpolations, (3.14+) annotations in functions and non-simple annotations, `else` of
`except*`, `__debug__` in class-body comprehensions (3.12, 3.13), `async for` in later
comprehension generators (3.13), `x[()]: T`, `not` over `in`/`is` comparisons (3.12, 3.13),
debug text with `!=` (or escapes, 3.12), empty strings joined to f-strings, a first statement
that folds to a string (3.12, 3.13), long jumps, wide opargs and `match` (3.12), constraint
tuples of constants and type aliases declared global (3.12, 3.13), functions declared global
(3.15, their __annotate__).
"""
import argparse
import ast
import os
import random
import sys

VERSIONS = ("3.12", "3.13", "3.14", "3.15")

# The name pool: few names, so that they collide across scopes.
NAMES = ["a", "b", "c", "x", "y", "f", "g", "C", "T", "i", "k", "e", "n", "v",
         "self", "__x", "super", "__class__", "_", "w"]
NAME_WEIGHTS = [9, 8, 6, 9, 7, 5, 4, 4, 3, 4, 3, 3, 2, 2, 2, 2, 1, 1, 1, 2]
EXC_NAMES = ["ValueError", "TypeError", "Exception", "KeyError", "OSError", "BaseException"]
BUILTINS = ["print", "len", "range", "list", "dict", "int", "str", "isinstance", "iter", "next", "sorted"]
AUGOPS = ["+=", "-=", "*=", "/=", "//=", "%=", "**=", "<<=", ">>=", "&=", "^=", "|=", "@="]
BINOPS = [("+", 10), ("-", 10), ("*", 11), ("/", 11), ("//", 11), ("%", 11), ("@", 11),
          ("**", 13), ("<<", 9), (">>", 9), ("&", 8), ("^", 7), ("|", 6)]
CMPOPS = ["<", ">", "==", "!=", "<=", ">=", "in", "not in", "is", "is not"]
COMP_WALRUS = ("w", "v", "n")  # walrus targets inside comprehensions; no iteration variable uses them
EMPTY_LITERALS = ("''", '""', "'" * 6, '"' * 6)
ATOM, PRIMARY = 16, 15  # precedence levels (see Expr)
FOLD_LIMITS = [(4096, "str"), (256, "tuple"), (128, "int")]


class Scope:
    """One scope of the generated program as far as validity needs it."""

    def __init__(self, kind, parent=None, is_async=False, is_gen=False, name=""):
        self.kind = kind  # module, function, class, lambda
        self.parent = parent
        self.is_async = is_async
        self.is_gen = is_gen
        self.name = name
        self.params = set()
        self.tparams = set()
        self.bound = set()
        self.globals = set()
        self.nonlocals = set()
        self.annotated = set()

    def local_names(self):
        return (self.bound | self.params) - self.globals - self.nonlocals - self.tparams

    def nonlocal_candidates(self):
        """Names a `nonlocal` in this scope may name: the nearest enclosing function that
        mentions the name binds it (not as a global)."""
        out, decided, s = set(), set(), self.parent
        while s is not None and s.kind != "module":
            if s.kind == "function":
                for n in s.bound | s.params | s.globals | s.nonlocals:
                    if n not in decided and n not in s.tparams:
                        decided.add(n)
                        if n not in s.globals:
                            out.add(n)
            s = s.parent
        return {n for n in out - self.all_tparams() if not (n.startswith("__") and not n.endswith("__"))}

    def all_tparams(self):
        out, s = set(), self
        while s is not None:
            out |= s.tparams
            s = s.parent
        return out

    def function_scope(self):
        return self.kind in ("function", "lambda")


class Ctx:
    """Where a statement is being generated."""
    __slots__ = ("scope", "loop", "no_return", "depth", "in_finally", "in_except", "module_top", "in_try", "no_defs")

    def __init__(self, scope, loop=False, no_return=False, depth=0):
        self.scope = scope
        self.loop = loop
        self.no_return = no_return
        self.depth = depth
        self.in_finally = False
        self.in_except = False
        self.in_try = False
        self.no_defs = False
        self.module_top = scope.kind == "module"

    def child(self, **kw):
        c = Ctx(self.scope, self.loop, self.no_return, self.depth + 1)
        c.in_finally, c.in_except, c.in_try, c.module_top = self.in_finally, self.in_except, self.in_try, False
        c.no_defs = self.no_defs
        for k, v in kw.items():
            setattr(c, k, v)
        return c

    @property
    def in_function(self):
        return self.scope.kind == "function" and not self.no_return


class ECtx:
    """Where an expression is being generated."""
    __slots__ = ("scope", "yield_ok", "await_ok", "walrus_ok", "comp_vars", "lambda_ok", "annotation",
                 "fstring_depth", "in_comp", "class_comp", "comp_ok", "tstring")

    def __init__(self, scope, yield_ok=False, await_ok=False, walrus_ok=True):
        self.scope = scope
        self.yield_ok = yield_ok
        self.await_ok = await_ok
        self.walrus_ok = walrus_ok
        self.comp_vars = frozenset()
        self.lambda_ok = True
        self.annotation = False
        self.fstring_depth = 0
        self.in_comp = False
        self.class_comp = False
        self.comp_ok = True
        self.tstring = False

    def copy(self, **kw):
        e = ECtx.__new__(ECtx)
        for k in ECtx.__slots__:
            setattr(e, k, getattr(self, k))
        for k, v in kw.items():
            setattr(e, k, v)
        return e


class Program:
    """Generates one module. `lines` collects the text; `budget` counts statements left."""

    def __init__(self, version, rng, invalid=False, avoid_known=False):
        self.v = tuple(int(p) for p in version.split("."))
        # avoid_known: leave out the shapes of faults already known (see KNOWN), so that what
        # still fails is new
        self.avoid = avoid_known
        self.version = version
        self.r = rng
        self.budget = 0
        self.max_depth = 5
        self.future_annotations = False
        self.invalid_pending = None
        self.invalid_kind = None
        if invalid:
            self.invalid_pending = self.choose_invalid()
        self.class_names = ["C"]
        self.counter = 0

    # ----- small helpers ---------------------------------------------------------------
    def chance(self, p):
        return self.r.random() < p

    def pick(self, seq, weights=None):
        if weights:
            return self.r.choices(seq, weights)[0]
        return self.r.choice(seq)

    def name(self, exclude=()):
        for _ in range(20):
            n = self.r.choices(NAMES, NAME_WEIGHTS)[0]
            if n not in exclude and not (n == "__class__" and self.v == (3, 12)):
                return n
        self.counter += 1
        return f"z{self.counter}"

    def store_name(self, ctx_scope, exclude=()):
        """A name to bind in scope; records the binding."""
        n = self.name(exclude=set(exclude) | {"_"} if self.chance(0.9) else exclude)
        ctx_scope.bound.add(n)
        return n

    def ectx(self, ctx):
        s = ctx.scope
        e = ECtx(s, yield_ok=s.kind == "function" and s.is_gen, await_ok=s.kind == "function" and s.is_async)
        if ctx.no_defs:
            e.lambda_ok = e.comp_ok = False
        return e

    def ann_ectx(self, ctx_or_scope, generic=False):
        """Annotation expressions: no yield/await/walrus except where the target allows them."""
        scope = ctx_or_scope.scope if isinstance(ctx_or_scope, Ctx) else ctx_or_scope
        loose = self.v < (3, 14) and not self.future_annotations and not generic and self.chance(0.1)
        e = ECtx(scope, yield_ok=loose and scope.kind == "function" and scope.is_gen,
                 await_ok=loose and scope.kind == "function" and scope.is_async, walrus_ok=loose)
        e.annotation = True
        if generic:
            self.class_annotation_scope(e, scope)
        return e

    def restricted(self, scope):
        """Type-parameter bounds, defaults and alias values."""
        e = ECtx(scope, walrus_ok=False)
        e.annotation = True
        self.class_annotation_scope(e, scope)
        return e

    def class_annotation_scope(self, e, scope):
        """3.12 refuses lambdas and comprehensions in annotation scopes within a class."""
        if self.v == (3, 12) and any(p.kind == "class" for p in (scope, scope.parent) if p is not None):
            e.lambda_ok = e.comp_ok = False

    # ----- expressions ------------------------------------------------------------------
    # Each returns (text, precedence): 0 lambda, 1 conditional, 2 or, 3 and, 4 not,
    # 5 comparison, 6 |, 7 ^, 8 &, 9 shift, 10 +, 11 *, 12 unary, 13 **, 14 await, 15 primary, 16 atom
    def wrap(self, e, need):
        t, p = e
        return t if p >= need else f"({t})"

    def expr(self, ec, depth=0, need=1):
        return self.wrap(self.expr_p(ec, depth), need)

    def expr_p(self, ec, depth):
        r = self.r
        if depth >= 3 or (depth >= 1 and self.chance(0.35)):
            return self.leaf(ec)
        kinds = [("leaf", 8), ("binop", 6), ("unary", 1.5), ("boolop", 3), ("not", 1), ("compare", 4),
                 ("notin", 1), ("ifexp", 2), ("call", 6), ("attr", 3), ("subscript", 3), ("slice", 1.5),
                 ("list", 2), ("tuple", 2), ("set", 1), ("dict", 1.5), ("comp", 3), ("lambda", 1.5),
                 ("walrus", 1.5), ("fstring", 3), ("string", 1.5), ("constfold", 3), ("yield", 1.5),
                 ("await", 2), ("bigdisplay", 0.3), ("tstring", 1)]
        k = self.pick([a for a, _ in kinds], [b for _, b in kinds])
        d = depth + 1
        if k == "leaf":
            return self.leaf(ec)
        if k == "binop":
            op, p = self.pick(BINOPS)
            if op == "**":
                return f"{self.expr(ec, d, 14)} ** {self.expr(ec, d, 12)}", 13
            return f"{self.expr(ec, d, p)} {op} {self.expr(ec, d, p + 1)}", p
        if k == "unary":
            op = self.pick(["-", "+", "~"])
            return f"{op}{self.expr(ec, d, 12)}", 12
        if k == "boolop":
            op = self.pick(["and", "or"])
            p = 3 if op == "and" else 2
            n = r.randint(2, 4)
            parts = []
            for _ in range(n):
                if self.chance(0.3):
                    parts.append(self.wrap(self.boolmix(ec, d), p + 1))
                else:
                    parts.append(self.expr(ec, d, p + 1))
            return f" {op} ".join(parts), p
        if k == "not":
            op = self.expr_p(ec, d)
            if self.avoid and self.v < (3, 14) and op[1] == 5:
                op = self.leaf(ec)  # known: locations of a folded `not (a in b)`
            return f"not {self.wrap(op, 4)}", 4
        if k == "compare":
            n = r.randint(1, 3)
            parts = [self.expr(ec, d, 6)]
            for _ in range(n):
                parts.append(self.pick(CMPOPS))
                parts.append(self.expr(ec, d, 6))
            return " ".join(parts), 5
        if k == "notin":
            op = self.pick(["in", "is", "not in", "is not", "==", "<"])
            if self.avoid and self.v < (3, 14):
                op = self.pick(["==", "<"])
            return f"not ({self.expr(ec, d, 6)} {op} {self.expr(ec, d, 6)})", 4
        if k == "ifexp":
            return f"{self.expr(ec, d, 2)} if {self.expr(ec, d, 2)} else {self.expr(ec, d, 1)}", 1
        if k == "call":
            return self.call(ec, d), PRIMARY
        if k == "attr":
            return f"{self.primary(ec, d)}.{self.attr_name()}", PRIMARY
        if k == "subscript":
            return f"{self.primary(ec, d)}[{self.subscript_items(ec, d)}]", PRIMARY
        if k == "slice":
            return f"{self.primary(ec, d)}[{self.slice_text(ec, d)}]", PRIMARY
        if k in ("list", "tuple", "set"):
            return self.display(ec, d, k), ATOM
        if k == "dict":
            return self.dict_display(ec, d), ATOM
        if k == "bigdisplay":
            return self.big_display(ec, d), ATOM
        if k == "comp":
            if not ec.comp_ok:
                return self.leaf(ec)
            return self.comprehension(ec, d), ATOM
        if k == "lambda":
            if not ec.lambda_ok:
                return self.leaf(ec)
            return self.lambda_expr(ec, d), 0
        if k == "walrus":
            if not ec.walrus_ok:
                return self.leaf(ec)
            return self.walrus(ec, d), ATOM
        if k == "fstring":
            return self.fstring(ec, d), ATOM
        if k == "tstring":
            if self.v < (3, 14) or ec.fstring_depth > 1:
                return self.fstring(ec, d), ATOM
            return self.tstring(ec, d), ATOM
        if k == "string":
            return self.string_concat(ec), ATOM
        if k == "constfold":
            return self.const_expr(d)
        if k == "yield":
            if not ec.yield_ok:
                return self.leaf(ec)
            return f"({self.yield_text(ec, d)})", ATOM
        if k == "await":
            if not ec.await_ok:
                return self.leaf(ec)
            return f"await {self.primary(ec, d)}", 14
        return self.leaf(ec)

    def boolmix(self, ec, d):
        """A nested and/or/not chain of comparisons and names (conditions of every shape)."""
        if d >= 4 or self.chance(0.3):
            c = self.pick(["name", "cmp", "not", "const"], [5, 3, 2, 1])
            if c == "name":
                return self.name(), ATOM
            if c == "cmp":
                ops = CMPOPS if not (self.avoid and self.v < (3, 14)) else ["<", ">", "==", "!="]
                return f"{self.name()} {self.pick(ops)} {self.leaf_text(ec)}", 5
            if c == "const":
                if self.avoid and ec.class_comp and self.v < (3, 14):
                    return "0", ATOM
                return self.pick(["0", "1", "True", "False", "None", "__debug__", "()", "''"]), ATOM
            return f"not {self.wrap(self.boolmix(ec, d + 1), 4)}", 4
        op = self.pick(["and", "or", "not"])
        if op == "not":
            return f"not {self.wrap(self.boolmix(ec, d + 1), 4)}", 4
        p = 3 if op == "and" else 2
        n = self.r.randint(2, 3)
        return f" {op} ".join(self.wrap(self.boolmix(ec, d + 1), p + 1) for _ in range(n)), p

    def condition(self, ec):
        k = self.pick(["expr", "bool", "const", "walrus", "cmpchain", "notin"], [4, 5, 1, 1, 2, 1.5])
        if k == "bool":
            return self.boolmix(ec, 1)[0]
        if k == "const":
            return self.pick(["0", "1", "True", "False", "__debug__", "not __debug__", "None", "'s'", "()", "2 > 1"])
        if k == "walrus" and ec.walrus_ok:
            n = self.walrus_target(ec)
            return f"({n} := {self.expr(ec, 2)}) {self.pick(CMPOPS)} {self.leaf_text(ec)}"
        if k == "cmpchain":
            return " ".join([self.leaf_text(ec), self.pick(CMPOPS), self.leaf_text(ec), self.pick(CMPOPS), self.leaf_text(ec)])
        if k == "notin":
            ops = ['in', 'is', 'not in', 'is not'] if not (self.avoid and self.v < (3, 14)) else ["<", "=="]
            return f"not ({self.leaf_text(ec)} {self.pick(ops)} {self.leaf_text(ec)})"
        return self.expr(ec, 1, 1)

    def leaf(self, ec):
        k = self.pick(["name", "int", "str", "none", "float", "bool", "builtin", "ellipsis", "bytes", "debug", "numkw"],
                      [12, 4, 3, 1, 1, 1, 1.5, 0.3, 0.7, 0.2, 0.05])
        if k == "name":
            n = self.name()
            if n == "_" and ec.scope.kind == "class" and self.chance(0.5):
                n = "x"
            return n, ATOM
        if k == "int":
            return self.int_lit(), 14.5
        if k == "float":
            return self.pick(["1.5", "0.0", "1e10", "2.5e-3", ".5", "1_0.0_1", "1e308", "1e400", "3j", "1.5j"]), 14.5
        if k == "numkw":
            # a number right before a keyword (CPython warns, "invalid decimal literal")
            return self.pick(["1if a else 2", "1if x else 0",
                              "0b1if a else 0", "1.5if b else 2", "1jif a else 0"]), 1
        if k == "str":
            return self.string_lit(), ATOM
        if k == "bytes":
            return self.bytes_lit(), ATOM
        if k == "none":
            return "None", ATOM
        if k == "bool":
            return self.pick(["True", "False"]), ATOM
        if k == "builtin":
            return self.pick(BUILTINS), ATOM
        if k == "debug":
            if self.avoid and ec.class_comp and self.v < (3, 14):
                return "x", ATOM  # known: __debug__ in a class-body comprehension
            return "__debug__", ATOM
        return "...", ATOM

    def leaf_text(self, ec):
        return self.wrap(self.leaf(ec), 15)

    def int_lit(self):
        k = self.pick(["small", "mid", "big", "hex", "under", "zero"], [8, 3, 1, 1, 1, 1])
        if k == "small":
            return str(self.r.randint(0, 9))
        if k == "mid":
            return str(self.r.choice([255, 256, 257, 1000, 65535, 65536, 2 ** 31, 2 ** 32 - 1, 2 ** 63]))
        if k == "big":
            return str(self.r.choice([2 ** 64, 2 ** 100 + 7, 10 ** 30, 2 ** 127 - 1, 2 ** 128, 3 ** 90]))
        if k == "hex":
            return self.pick(["0xff", "0o777", "0b1010", "0XDEAD_BEEF", "0x" + "f" * 40])
        if k == "under":
            return "1_000_000"
        return "0"

    def attr_name(self):
        return self.pick(["a", "b", "x", "real", "append", "__x", "__x__", "_y", "self", "f"])

    def primary(self, ec, d):
        e = self.expr_p(ec, d) if self.chance(0.4) else self.leaf(ec)
        return self.wrap(e, 15)

    def subscript_items(self, ec, d):
        k = self.pick(["one", "tuple", "star", "empty", "const"], [6, 2, 0.7, 0.3, 1])
        if k == "tuple":
            return ", ".join(self.expr(ec, d) for _ in range(self.r.randint(2, 3)))
        if k == "star":
            return f"*{self.primary(ec, d)}, {self.expr(ec, d)}" if self.chance(0.5) else f"*{self.primary(ec, d)}"
        if k == "empty":
            return "()"
        if k == "const":
            return self.pick(["0", "-1", "'k'", "1, 2", "None", "..."])
        return self.expr(ec, d)

    def slice_text(self, ec, d):
        parts = [self.expr(ec, d) if self.chance(0.6) else "" for _ in range(3)]
        if self.chance(0.5):
            s = f"{parts[0]}:{parts[1]}"
        else:
            s = f"{parts[0]}:{parts[1]}:{parts[2]}"
        if self.chance(0.15):
            s = f"{s}, {self.expr(ec, d)}"
        return s

    def call(self, ec, d):
        f = self.primary(ec, d) if self.chance(0.5) else self.pick(BUILTINS + ["f", "g", "C", "super", "a.b", "self.f"])
        return f"{f}({self.arguments(ec, d)})"

    def arguments(self, ec, d, many=False):
        r = self.r
        if self.chance(0.08) and not many and ec.comp_ok:
            # a lone generator expression argument, unparenthesized
            return self.comprehension(ec, d, kind="gen", bare=True)
        pos = []
        n = r.randint(0, 3) if not many else r.randint(10, 40)
        for _ in range(n):
            if self.chance(0.12):
                pos.append("*" + self.expr(ec, d, 6))
            else:
                pos.append(self.expr(ec, d))
        kws, used = [], set()
        for _ in range(r.randint(0, 2) if not many else r.randint(5, 20)):
            if self.chance(0.1):
                kws.append("*" + self.expr(ec, d, 6))
                continue
            k = self.pick(["a", "b", "key", "x", "sep", "end", "reverse", "k"]) if not many else f"k{len(kws)}"
            if k in used:
                continue
            used.add(k)
            kws.append(f"{k}={self.expr(ec, d)}")
        dstar = []
        if self.chance(0.12):
            dstar.append("**" + self.expr(ec, d, 6))
            if self.chance(0.3) and "z" not in used:
                dstar.append(f"z={self.leaf_text(ec)}")
        return ", ".join(pos + kws + dstar)

    def display(self, ec, d, kind, n=None):
        r = self.r
        if n is None:
            n = r.choice([0, 1, 2, 3, 3, 4, 5]) if kind != "set" else r.randint(1, 4)
        items = []
        for _ in range(n):
            if self.chance(0.1):
                items.append("*" + self.expr(ec, d, 6))
            else:
                items.append(self.expr(ec, d))
        if kind == "list":
            return f"[{', '.join(items)}]"
        if kind == "set":
            return "{" + ", ".join(items or ["0"]) + "}"
        if len(items) == 1:
            return f"({items[0]},)"
        return f"({', '.join(items)})"

    def dict_display(self, ec, d, n=None):
        n = self.r.randint(0, 4) if n is None else n
        items = []
        for _ in range(n):
            if self.chance(0.12):
                items.append("**" + self.expr(ec, d, 6))
            else:
                items.append(f"{self.expr(ec, d)}: {self.expr(ec, d)}")
        return "{" + ", ".join(items) + "}"

    def big_display(self, ec, d):
        """Displays over 30 elements: constant, mixed, with starred items."""
        r = self.r
        n = r.choice([30, 31, 32, 33, 64, 100, 255, 256, 257, 300])
        kind = self.pick(["list", "tuple", "set", "dict"])
        const = self.chance(0.6)
        items = []
        for i in range(n):
            if const:
                v = self.pick([str(i), repr(f"s{i}"), f"{i}.5", "None", str(2 ** 70 + i)], [6, 3, 1, 0.5, 0.3]) \
                    if kind != "dict" else str(i)
            else:
                v = self.leaf_text(ec) if self.chance(0.7) else self.expr(ec, d + 1)
                if kind != "dict" and self.chance(0.03):
                    v = "*" + self.leaf_text(ec)
            items.append(f"{v}: {self.leaf_text(ec) if not const else i}" if kind == "dict" else v)
        if kind == "dict" and not const and self.chance(0.2):
            items.insert(r.randrange(len(items)), "**" + self.leaf_text(ec))
        sep = ", " if self.chance(0.7) else ",\n    "
        body = sep.join(items)
        if kind == "list":
            return f"[{body}]"
        if kind == "tuple":
            return f"({body})"
        return "{" + body + "}"

    def comp_target(self, ec):
        k = self.pick(["name", "tuple", "star", "nested"], [8, 2, 0.5, 0.5])
        ex = set(COMP_WALRUS)
        if k == "name":
            n = self.name(exclude=ex | {"__class__"})
            return n, {n}
        a = self.name(exclude=ex)
        b = self.name(exclude=ex | {a})
        if k == "tuple":
            return f"{a}, {b}", {a, b}
        if k == "star":
            return f"{a}, *{b}", {a, b}
        c = self.name(exclude=ex | {a, b})
        return f"({a}, [{b}, {c}])", {a, b, c}

    def comprehension(self, ec, d, kind=None, bare=False):
        r = self.r
        kind = kind or self.pick(["list", "set", "dict", "gen"], [4, 1.5, 1.5, 2])
        comp = ec.copy(in_comp=True, yield_ok=False, lambda_ok=True,
                       class_comp=ec.class_comp or ec.scope.kind == "class")
        if comp.class_comp:
            comp.walrus_ok = False
        clauses, vars_ = [], set(ec.comp_vars)
        n = 1 if self.chance(0.6) else r.randint(2, 3)
        for i in range(n):
            tgt, names = self.comp_target(ec)
            # iterables: no walrus; the first one is evaluated outside
            it_ec = comp.copy(walrus_ok=False, comp_vars=frozenset(vars_))
            if i == 0:
                it_ec = ec.copy(walrus_ok=False)
            it = self.expr(it_ec, d + 1, 2)
            is_async = ec.await_ok and self.chance(0.3) and not (self.avoid and self.v == (3, 13) and i > 0)
            clauses.append(f"{'async ' if is_async else ''}for {tgt} in {it}")
            vars_ |= names
            for _ in range(r.choice([0, 0, 0, 1, 1, 2])):
                cond_ec = comp.copy(comp_vars=frozenset(vars_))
                clauses.append(f"if {self.expr(cond_ec, d + 1, 2)}")
        inner = comp.copy(comp_vars=frozenset(vars_))
        if kind == "dict":
            elt = f"{self.expr(inner, d + 1)}: {self.expr(inner, d + 1)}"
            if self.v >= (3, 15) and self.chance(0.1):
                elt = "**" + self.expr(inner, d + 1, 6)
        else:
            elt = self.expr(inner, d + 1)
            if self.v >= (3, 15) and self.chance(0.1) and not bare:
                elt = "*" + self.expr(inner, d + 1, 6)
        body = f"{elt} {' '.join(clauses)}"
        if kind == "list":
            return f"[{body}]"
        if kind == "set":
            return "{" + body + "}"
        if kind == "dict":
            return "{" + body + "}"
        return body if bare else f"({body})"

    def walrus_target(self, ec):
        scope = ec.scope
        exclude = set(ec.comp_vars) | {"_", "__class__"}
        if ec.in_comp:
            # the target binds in the enclosing function: keep clear of its declarations
            exclude |= scope.tparams
        n = self.name(exclude=exclude) if not ec.in_comp else self.pick(COMP_WALRUS)
        if scope.kind in ("function", "module", "class", "lambda"):
            scope.bound.add(n)
        return n

    def walrus(self, ec, d):
        n = self.walrus_target(ec)
        return f"({n} := {self.expr(ec, d, 1)})"

    def lambda_expr(self, ec, d):
        scope = Scope("lambda", ec.scope)
        params = self.params(ec, scope, lam=True)
        inner = ECtx(scope, yield_ok=self.chance(0.1), await_ok=False, walrus_ok=not ec.annotation)
        inner.fstring_depth = ec.fstring_depth
        inner.annotation = ec.annotation
        if ec.annotation:
            inner.yield_ok = False
        body = self.expr(inner, d + 1, 1)
        return f"lambda {params}: {body}" if params else f"lambda: {body}"

    def yield_text(self, ec, d):
        k = self.pick(["bare", "value", "from", "tuple"], [1, 4, 1.5 if not ec.await_ok else 0, 1])
        if k == "bare":
            return "yield"
        if k == "from":
            return f"yield from {self.expr(ec, d)}"
        if k == "tuple":
            return f"yield {self.expr(ec, d)}, *{self.leaf_text(ec)}"
        return f"yield {self.expr(ec, d)}"

    # ----- constant folding ----------------------------------------------------------------
    def const_atom(self):
        k = self.pick(["int", "str", "bytes", "tuple", "float", "complex", "big", "bool", "none", "neg"],
                      [5, 3, 1, 2, 1, 1, 1, 1, 0.5, 1])
        if k == "int":
            return str(self.r.choice([0, 1, 2, 3, 7, 8, 10, 31, 63, 64, 100, 127, 128, 255, 256])), 14.5
        if k == "str":
            return self.pick(["'a'", "'ab'", "''", "'\\n'", "'é'", "'xyz'", "\"q\"", "'\\x00'"]), ATOM
        if k == "bytes":
            return self.pick(["b'a'", "b''", "b'\\xff'", "b'ab'"]), ATOM
        if k == "tuple":
            return self.pick(["()", "(1,)", "(1, 2)", "('a', 'b')", "(1, (2, 3))", "(None,)", "(1.5, 'x')"]), ATOM
        if k == "float":
            return self.pick(["1.5", "0.1", "2.0", "-0.0", "1e300", "1e-300", "0.0"]), 14.5
        if k == "complex":
            return self.pick(["1j", "2.5j", "0j"]), 14.5
        if k == "big":
            return str(self.r.choice([2 ** 62, 2 ** 64 - 1, 2 ** 100, 10 ** 40])), 14.5
        if k == "bool":
            return self.pick(["True", "False"]), ATOM
        if k == "neg":
            if self.chance(0.15):
                return "not 0", 4
            return self.pick(["-1", "-2", "-0", "~0", "+3", "-1.5"]), 12
        return "None", ATOM

    def const_expr(self, d):
        """An expression of constants only: what the folder must fold exactly as CPython does."""
        k = self.pick(["binop", "unary", "pow", "shift", "repeat", "subscript", "concat", "limit", "nested", "cmp",
                       "printf", "tslice"], [5, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2, 1])
        if k == "binop":
            op, p = self.pick(BINOPS)
            if op == "**":
                return f"{self.wrap(self.const_atom(), 14)} ** {self.wrap(self.const_atom(), 12)}", 13
            return f"{self.wrap(self.const_atom(), p)} {op} {self.wrap(self.const_atom(), p + 1)}", p
        if k == "unary":
            op = self.pick(['-', '+', '~', 'not '])
            if op == "not ":
                return f"not {self.wrap(self.const_atom(), 4)}", 4
            return f"{op}{self.wrap(self.const_atom(), 12)}", 12
        if k == "pow":
            b = self.r.choice([2, 3, 10, -2, 2.0])
            e = self.r.choice([0, 1, 10, 63, 64, 100, 127, 128, 129, 200, -1, 1000])
            return f"{self.wrap((str(b), 14.5 if b >= 0 else 12), 14)} ** {self.wrap((str(e), 14.5 if e >= 0 else 12), 12)}", 13
        if k == "shift":
            return f"1 << {self.r.choice([0, 31, 62, 63, 64, 100, 127, 128, 129, 1000])}", 9
        if k == "repeat":
            base, lim = self.pick([("'ab'", 2048), ("'a'", 4096), ("b'x'", 4096), ("(1,)", 256), ("(1, 2)", 128),
                                   ("'é'", 4096), ("('a', 'b')", 128), ("[1]", 10)])
            n = self.r.choice([lim - 1, lim, lim + 1, 0, -1, 3])
            return f"{base} * {n}" if self.chance(0.8) else f"{n} * {base}", 11
        if k == "subscript":
            return self.pick(["'abc'[1]", "'abc'[-1]", "(1, 2, 3)[0]", "(1, 2, 3)[1:]", "'abc'[::-1]", "b'ab'[0]",
                              "(1, 2)[5]", "'abc'[1:2]", "((1, 2), 3)[0][1]", "'ab'[True]", "(1,)[0.0]"]), PRIMARY
        if k == "concat":
            return self.pick(["'a' + 'b'", "(1,) + (2,)", "b'a' + b'b'", "'a' + 'b' * 3", "() + ()",
                              "'x' 'y' + 'z'", "(1, 2) + ('a',) * 2"]), 10
        if k == "printf":
            args = ", ".join(self.pick(["a", "b", "x", "1", "'s'", "2.5", "None"]) for _ in range(self.r.randint(1, 4)))
            fmt = "".join(self.pick(["%s", "%r", "%a", "%d", "%5s", "%-3d", "%.2f", "%%", "x", " ", "%x", "%i"])
                          for _ in range(self.r.randint(1, 5)))
            return f"{fmt!r} % ({args},)" if self.chance(0.8) else f"{fmt!r} % {self.pick(['a', 'x', '(a, b)'])}", 11
        if k == "tslice":
            return self.pick(["(1, 2, 3)[::-1]", "(1, 2, 3, 4)[3:0:-2]", "(1, 2, 3)[-1:-4:-1]", "(1, 2)[::2]",
                              "(0, 1, 2, 3)[1:3]", "'abcdef'[4:1:-1]", "b'abc'[::-1]"]), PRIMARY
        if k == "limit":
            return self.pick([f"'x' * {4096}", f"'x' * {4097}", "(0,) * 256", "(0,) * 257", "2 ** 128", "2 ** 127 * 2",
                              "(1 << 64) * (1 << 64)", "-(2 ** 127)", "(1, 2) * 128", "('ab',) * 129",
                              "b'ab' * 2048", "b'ab' * 2049", "10 ** 38", "10 ** 39", "1.5 ** 1000",
                              "(1e308 * 10)", "2 ** -1", "(-8) ** 0.5", "1 / 0", "1 % 0", "0 ** -1",
                              "'%s' % 1", "'%d-%s' % (1, 'a')", "'%x' % 255", "'%r' % ('a',)", "'%5.2f' % 1.5",
                              "'%(a)s' % {'a': 1}", "'%s%%' % 3", "'%c' % 65", "'%' % ()"]), 11
        if k == "cmp":
            return self.pick(["1 < 2", "'a' in 'abc'", "(1, 2) == (1, 2)", "1 is 1", "() in ((),)"]), 5
        a, pa = self.const_expr(d + 1) if d < 4 else self.const_atom()
        op, p = self.pick([o for o in BINOPS if o[0] != "**"])
        return f"{self.wrap((a, pa), p)} {op} {self.wrap(self.const_atom(), p + 1)}", p

    # ----- strings -------------------------------------------------------------------------
    STR_PIECES = ["a", "b", "xyz", " ", "hello", "é", "中文", "\U0001f600", "'", "\"", "{", "}", "%s", "0"]
    ESCAPES = ["\\n", "\\t", "\\\\", "\\x41", "\\u00e9", "\\U0001F600", "\\N{BULLET}", "\\0", "\\'", "\\\"",
               "\\101", "\\ud800", "\\d", "\\777"]

    def string_body(self, quote, raw, bytes_=False, multiline=False, fstring=False):
        out = []
        for _ in range(self.r.randint(0, 4)):
            if not raw and self.chance(0.3):
                esc = self.pick(self.ESCAPES[:-3] if (bytes_ or self.chance(0.9)) else self.ESCAPES)
                if bytes_ and esc.startswith(("\\u", "\\U", "\\N")):
                    esc = "\\x7f"
                if fstring and esc.startswith("\\N"):
                    esc = "\\N{EM DASH}" if self.chance(0.5) else esc
                out.append(esc)
                continue
            p = self.pick(self.STR_PIECES)
            if bytes_ and not p.isascii():
                p = "q"
            if p in ("'", "\"") and (p in quote or raw):
                p = "q"
            if fstring and p in ("{", "}"):
                p = p * 2
            out.append(p)
        if multiline and self.chance(0.5):
            out.insert(self.r.randint(0, len(out)), "\n")
        s = "".join(out)
        if raw and s.endswith("\\"):
            s += "x"
        if s.endswith(quote[0]):
            s += "."
        return s

    def string_lit(self, kind="str"):
        raw = self.chance(0.15)
        quote = self.pick(["'", '"', "'''", '"""'], [5, 4, 1, 1])
        prefix = ""
        if kind == "str":
            prefix = ("r" if raw else "") if self.chance(0.95) else ("u" if not raw else "R")
        elif kind == "bytes":
            prefix = self.pick(["b", "B"]) + ("r" if raw else "")
        body = self.string_body(quote, raw, bytes_=kind == "bytes", multiline=len(quote) == 3)
        return f"{prefix}{quote}{body}{quote}"

    def bytes_lit(self):
        return self.string_lit("bytes")

    def string_concat(self, ec=None):
        """Implicit concatenation of mixed string kinds (str and f-strings, or bytes)."""
        if self.chance(0.2):
            return " ".join(self.bytes_lit() for _ in range(self.r.randint(2, 3)))
        parts = []
        fec = ECtx(Scope("module"))
        if ec is not None:
            fec.lambda_ok, fec.comp_ok = ec.lambda_ok, ec.comp_ok
        for _ in range(self.r.randint(2, 4)):
            if self.chance(0.3):
                parts.append(self.fstring(fec, 2))
            else:
                lit = self.string_lit()
                if self.avoid and lit.lstrip("rRuU") in EMPTY_LITERALS:
                    lit = "'s'"  # known: an empty string joined to an f-string
                parts.append(lit)
        sep = " " if self.chance(0.8) else "\n    "
        text = sep.join(parts)
        return text if sep == " " else f"({text})"

    def long_fstring(self, ec, prefix_letter="f"):
        """Over 30 pieces: CPython builds it with ''.join([...])."""
        n = self.r.choice([15, 16, 31, 32, 40, 100])
        parts = []
        for i in range(n):
            parts.append("{" + self.pick(["a", "x", "i", f"{i}", "b!r", "x:>3", "a=", "(a, b)"]) + "}")
            if self.chance(0.5):
                parts.append(self.pick(["-", " ", "ab", "{{", "\\n"]))
        return f"{prefix_letter}'" + "".join(parts) + "'"

    def fstring(self, ec, d, prefix_letter="f"):
        r = self.r
        if ec.fstring_depth == 0 and self.chance(0.03):
            return self.long_fstring(ec, prefix_letter)
        quote = self.pick(["'", '"', "'''", '"""'], [5, 4, 1, 1])
        raw = self.chance(0.1)
        pl = prefix_letter if self.chance(0.9) else prefix_letter.upper()
        prefix = (pl + "r" if self.chance(0.5) else "r" + pl) if raw else pl
        fec = ec.copy(fstring_depth=ec.fstring_depth + 1, tstring=prefix_letter == "t")
        parts = []
        for _ in range(r.randint(1, 4)):
            if self.chance(0.45):
                parts.append(self.string_body(quote, raw, multiline=len(quote) == 3, fstring=True))
            else:
                parts.append(self.replacement_field(fec, d, quote, spec_depth=0))
        if self.avoid and not "".join(parts):
            parts.append("s")
        return f"{prefix}{quote}{''.join(parts)}{quote}"

    def tstring(self, ec, d):
        parts = [self.fstring(ec, d, "t") for _ in range(1 if self.chance(0.8) else 2)]
        return " ".join(parts)

    def replacement_field(self, ec, d, quote, spec_depth):
        r = self.r
        if ec.fstring_depth > 3 or d > 3:
            inner = self.leaf_text(ec)
        else:
            inner = self.expr(ec, d + 1, 1)
        if inner.startswith("{"):
            inner = " " + inner
        if inner.startswith("lambda") or ":" in inner and inner.startswith("lambda"):
            inner = f"({inner})"
        if self.avoid and ec.tstring and inner.lstrip().startswith("("):
            inner = "x"  # known: the text of a parenthesized t-string interpolation
        multiline = len(quote) == 3 and self.chance(0.15)
        debug = self.chance(0.15)
        if self.avoid and debug and ("!" in inner or self.v == (3, 12) and "\\" in inner):
            debug = False  # known: debug text of an expression with != (or escapes, 3.12)
        conv = self.pick(["", "!r", "!s", "!a"], [6, 2, 1, 1])
        spec = ""
        if self.chance(0.3):
            spec = ":" + self.format_spec(ec, d, quote, spec_depth)
        elif self.chance(0.05):
            spec = ":"
        if multiline:
            comment = "  # note {x}" if self.chance(0.5) else ""
            text = "{\n    " + inner + comment + "\n" + ("=" if debug else "") + conv + spec + "}"
            if debug and comment:
                text = "{\n    " + inner + "\n=" + conv + spec + "}"
            return text
        sp1 = " " if self.chance(0.1) else ""
        sp2 = " " if debug and self.chance(0.3) else ""
        if inner.endswith(("=", "!")):
            inner += " "
        return "{" + sp1 + inner + sp2 + ("=" if debug else "") + conv + spec + "}"

    def format_spec(self, ec, d, quote, spec_depth):
        r = self.r
        out = []
        for _ in range(r.randint(1, 3)):
            if spec_depth < 1 and self.chance(0.35):
                out.append("{" + self.leaf_text(ec) + self.pick(["", "", "!r"]) + "}")
            else:
                out.append(self.pick([">10", "<", "^5", "x", ".2f", "03d", ",", "_", "%Y-%m", "#x", "+", " ", "=8",
                                      "e", "g", "s", "!", "a b", "é"]))
        return "".join(out)

    # ----- parameters -------------------------------------------------------------------
    def params(self, ec, scope, lam=False, method=False, generic=False):
        """A parameter list; binds the names in scope. Defaults and annotations use ec."""
        r = self.r
        used = set()
        out = []
        if method:
            out.append("self" if self.chance(0.85) else "cls")
            used.add(out[0])
        n = r.choice([0, 1, 1, 2, 2, 3, 4]) if not lam else r.choice([0, 1, 1, 2, 3])
        defaults = False
        pos_only = (not lam or self.chance(0.5)) and self.chance(0.12)
        ann_ec = None if lam else self.ann_ectx(ec.scope, generic)
        def_ec = ec.copy() if not generic else self.restricted(ec.scope)

        def pname():
            for _ in range(10):
                p = self.name(exclude=used | {"__class__", "_"} if self.chance(0.9) else used)
                if p not in used:
                    used.add(p)
                    return p
            self.counter += 1
            p = f"p{self.counter}"
            used.add(p)
            return p

        def one(kwonly=False):
            nonlocal defaults
            p = pname()
            s = p
            if ann_ec is not None and self.chance(0.25):
                s += f": {self.expr(ann_ec, 2, 1)}"
            if defaults and not kwonly or self.chance(0.25):
                if not kwonly:
                    defaults = True
                s += ("=" if ":" not in s else " = ") + self.expr(def_ec, 2, 1)
            return s

        for i in range(n):
            out.append(one())
        if pos_only and out:
            out.append("/")
        star = self.chance(0.25)
        kwonly = r.choice([0, 0, 1, 2]) if star or self.chance(0.15) else 0
        if star:
            p = pname()
            a = ""
            if ann_ec is not None and self.chance(0.2):
                a = f": {self.expr(ann_ec, 2, 1)}" if not (self.chance(0.3) and not lam) else ": *Ts"
            out.append(f"*{p}{a}")
        elif kwonly:
            out.append("*")
        for _ in range(kwonly):
            out.append(one(kwonly=True))
        if kwonly == 0 and out and out[-1] == "*":
            out.pop()
        if self.chance(0.15):
            out.append(f"**{pname()}")
        scope.params |= used
        return ", ".join(out)

    # ----- type parameters --------------------------------------------------------------
    def type_params(self, scope):
        r = self.r
        names, out = set(), []
        seen_default = False
        for _ in range(r.randint(1, 3)):
            n = self.pick(["T", "U", "K", "V", "Ts", "P", "x", "a", "C", "T2"])
            if n in names:
                continue
            names.add(n)
            k = self.pick(["var", "tuple", "spec"], [6, 1, 1])
            rec = self.restricted(scope)
            rec.lambda_ok = False
            if k == "var":
                s = n
                if self.chance(0.3):
                    if self.chance(0.7):
                        b = self.expr(rec, 2, 1)
                        if self.avoid and self.v < (3, 14) and b.startswith("("):
                            b = "int"  # known: constraints of constants (a folded tuple)
                        s += ": " + b
                    elif self.avoid and self.v < (3, 14):
                        s += ": (int, " + self.name() + ")"  # known: constraints of constants
                    else:
                        s += f": ({self.expr(rec, 2)}, {self.expr(rec, 2)})"
            elif k == "tuple":
                s = "*" + n
            else:
                s = "**" + n
            if self.v >= (3, 13) and (seen_default or self.chance(0.2)):
                seen_default = True
                if k == "var":
                    s += " = " + self.expr(rec, 2, 1)
                elif k == "tuple":
                    s += " = *" + self.pick(["tuple[int]", "Ts", "a"])
                else:
                    s += " = " + self.pick(["[int]", "[]", "P", "..."])
            out.append(s)
        scope.tparams |= names
        return "[" + ", ".join(out) + "]"

    # ----- statements -------------------------------------------------------------------
    def block(self, ctx, min_stmts=1, max_stmts=None):
        r = self.r
        out = []
        if max_stmts is None:
            max_stmts = 1 if self.budget <= 0 else r.choice([1, 1, 2, 2, 3, 4, 6])
        n = max(min_stmts, r.randint(1, max_stmts))
        for i in range(n):
            lines = self.stmt(ctx)
            out.extend(lines)
            if self.terminal and i < n - 1 and not self.chance(0.15):
                break  # most blocks stop after return/raise/break/continue; some keep dead code
        if not out:
            out = ["pass"]
        return self.indent(out)

    def indent(self, lines, by="    "):
        return [by + l if l else l for l in lines]

    def stmt(self, ctx):
        """A list of lines for one statement in ctx (possibly compound)."""
        self.terminal = False
        self.budget -= 1
        r = self.r
        if self.invalid_pending and self.chance(0.08):
            lines = self.try_invalid(ctx)
            if lines:
                return lines
        deep = ctx.depth >= self.max_depth or self.budget <= 0
        s = ctx.scope
        kinds = {
            "expr": 6, "assign": 8, "augassign": 2.5, "annassign": 2, "del": 1, "pass": 0.5, "assert": 1,
            "import": 1, "raise": 0.7, "typealias": 0.6, "strstmt": 0.3, "chain": 1, "unpack": 1.5,
        }
        if ctx.in_function:
            kinds["return"] = 2.5
        if s.kind == "function" and s.is_gen:
            kinds["yieldstmt"] = 3
        if s.kind == "function" and s.is_async:
            kinds["awaitstmt"] = 1.5
        if ctx.loop:
            kinds["break"] = 1.2
            kinds["continue"] = 1
        if not deep:
            kinds.update({"if": 4, "while": 1.2, "for": 2.5, "try": 3, "with": 2, "match": 1.2, "def": 2.5,
                          "class": 1.2, "unreachable": 0.4, "trystar": 0.6})
            if s.kind == "function" and s.is_async:
                kinds.update({"asyncfor": 1, "asyncwith": 1})
            if ctx.in_finally or ctx.in_except:
                kinds["def"] += 1  # definitions in handlers and finally blocks
            if ctx.no_defs:
                for k in ("def", "class", "typealias", "long", "wide"):
                    kinds.pop(k, None)
            if self.chance(0.01):
                kinds["long"] = 50
            elif self.chance(0.006):
                kinds["wide"] = 50
            elif self.chance(0.004):
                kinds["nearlimit"] = 50
            if self.avoid and self.v == (3, 12):
                # known: jump operand widths, SWAP locations of patterns
                for k in ("long", "wide", "match"):
                    kinds.pop(k, None)
        kinds["softkw"] = 0.3
        k = self.pick(list(kinds), list(kinds.values()))
        lines = getattr(self, "s_" + k)(ctx)
        self.terminal = k in ("return", "raise", "break", "continue")
        return lines

    def s_pass(self, ctx):
        return [self.pick(["pass", "...", "pass  # nothing"])]

    def s_expr(self, ctx):
        ec = self.ectx(ctx)
        k = self.pick(["call", "expr", "const", "method"], [5, 3, 0.5, 1])
        if k == "call":
            return [self.call(ec, 1)]
        if k == "method":
            return [f"{self.pick(['self', 'super()', 'a', 'x'])}.{self.attr_name()}({self.arguments(ec, 1)})"]
        if k == "const":
            return [self.pick(["1", "None", "...", "'''doc'''", "b'x'", "-1", "1 + 2", "f'{x}'"])]
        e = self.expr(ec, 0, 1)
        if e.startswith("lambda") or e.startswith("*"):
            e = f"({e})"
        return [e]

    def target(self, ctx, kind=None, star_ok=True):
        """An assignment target; binds names in ctx.scope."""
        k = kind or self.pick(["name", "attr", "sub", "slice", "tuple", "list", "star", "paren"],
                              [10, 2, 1.5, 0.5, 1.5, 0.5, 0.8 if star_ok else 0, 0.3])
        ec = self.ectx(ctx)
        s = ctx.scope
        if k == "name":
            return self.store_name(s)
        if k == "paren":
            return f"({self.store_name(s)})"
        if k == "attr":
            return f"{self.primary(ec, 2)}.{self.attr_name()}"
        if k == "sub":
            return f"{self.primary(ec, 2)}[{self.subscript_items(ec, 2)}]"
        if k == "slice":
            return f"{self.primary(ec, 2)}[{self.slice_text(ec, 2)}]"
        n = self.r.randint(2, 3)
        parts = []
        for _ in range(n):
            sub = self.pick(["name", "attr", "sub", "tuple"], [8, 1, 1, 0.3])
            t = self.target(ctx, sub, star_ok=False)
            parts.append(f"({t})" if sub == "tuple" and not t.startswith("(") else t)
        if k == "star" or (k in ("tuple", "list") and self.chance(0.2)):
            i = self.r.randrange(n)
            if not parts[i].startswith(("(", "[")):
                parts[i] = "*" + parts[i]
        if k == "list":
            return "[" + ", ".join(parts) + "]"
        if k == "tuple" and self.chance(0.5):
            return "(" + ", ".join(parts) + ")"
        return ", ".join(parts)

    def rhs(self, ctx):
        ec = self.ectx(ctx)
        if ec.yield_ok and self.chance(0.12):
            return self.yield_text(ec, 1)
        if ec.await_ok and self.chance(0.15):
            return f"await {self.primary(ec, 1)}"
        if self.chance(0.1):
            return ", ".join([self.expr(ec, 1)] + [("*" if self.chance(0.3) else "") + self.expr(ec, 1, 6)
                                                  for _ in range(self.r.randint(1, 2))])
        e = self.expr(ec, 0, 1)
        return e

    def s_assign(self, ctx):
        return [f"{self.target(ctx)} = {self.rhs(ctx)}"]

    def s_chain(self, ctx):
        n = self.r.randint(2, 4)
        ts = [self.target(ctx, self.pick(["name", "attr", "sub", "tuple"], [6, 1, 1, 1]), star_ok=False) for _ in range(n)]
        return [" = ".join(ts) + " = " + self.rhs(ctx)]

    def s_unpack(self, ctx):
        if self.chance(0.25):
            a = self.name(exclude={"_", "__class__"})
            b = self.name(exclude={"_", "__class__", a})
            c = self.name(exclude={"_", "__class__", a, b})
            k = self.r.randrange(7)
            stored = [{a}, {a}, {a, b}, {a, b, c}, {a, b}, {a, b}, set()][k]
            ctx.scope.bound |= stored
            return [[f"{a}, = {b},", f"({a},) = ({b},)", f"{a}, {b} = {b}, {a}", f"{a}, {b}, {c} = {c}, {b}, {a}",
                     f"[{a}, {b}] = [{b}, {a}]", f"{a}, {b} = {b}, {a}.x", f"{a}.x, {b}[0] = {b}, {a}"][k]]
        return [f"{self.target(ctx, self.pick(['tuple', 'list', 'star']))} = {self.rhs(ctx)}"]

    def s_augassign(self, ctx):
        k = self.pick(["name", "attr", "sub", "slice"], [5, 2, 2, 1])
        t = self.target(ctx, k)
        return [f"{t} {self.pick(AUGOPS)} {self.rhs(ctx) if self.chance(0.8) else self.leaf_text(self.ectx(ctx))}"]

    def s_annassign(self, ctx):
        s = ctx.scope
        k = self.pick(["name", "attr", "sub", "paren"], [6, 1.5, 1.5, 0.7])
        if self.avoid and self.v >= (3, 14):
            # known: local annotations in functions with closures, conditional non-simple
            # annotations in __annotate__
            if s.kind == "function":
                return self.s_assign(ctx)
            k = "name"
        ann = self.expr(self.ann_ectx(ctx), 1, 1) if self.chance(0.7) else self.pick(
            ["int", "'str'", "list[int]", "C", "T", "int | None", "tuple[int, ...]", "'C'", "x"])
        ec = self.ectx(ctx)
        if k == "name":
            n = self.name(exclude=s.globals | s.nonlocals | {"_"} if s.kind != "module" else s.globals)
            if n in s.globals or n in s.nonlocals:
                n = "ann"
            s.bound.add(n)
            s.annotated.add(n)
            t = n
        elif k == "paren":
            n = self.name()
            s.bound.add(n)
            t = f"({n})"
        elif k == "attr":
            t = f"{self.primary(ec, 2)}.{self.attr_name()}"
        else:
            items = self.subscript_items(ec, 2) if self.chance(0.8) else self.slice_text(ec, 2)
            if "*" in items or (self.avoid and (items.strip() == "()" or self.v < (3, 14) and "," in items)):
                items = "0"  # CPython refuses starred items in annotated subscripts
            t = f"{self.primary(ec, 2)}[{items}]"
        if self.chance(0.6):
            return [f"{t}: {ann} = {self.rhs(ctx)}"]
        return [f"{t}: {ann}"]

    def s_del(self, ctx):
        n = self.r.randint(1, 3)
        parts = []
        for _ in range(n):
            k = self.pick(["name", "attr", "sub", "slice", "tuple", "list"], [5, 2, 2, 1, 0.7, 0.3])
            if k in ("tuple", "list"):
                inner = ", ".join(self.target(ctx, "name") for _ in range(self.r.randint(0, 2)))
                parts.append(f"({inner})" if k == "tuple" else f"[{inner}]")
            else:
                parts.append(self.target(ctx, k))
        return ["del " + ", ".join(parts)]

    def s_assert(self, ctx):
        ec = self.ectx(ctx)
        c = self.condition(ec)
        if self.chance(0.5):
            return [f"assert {c}, {self.expr(ec, 1, 1)}"]
        return [f"assert {c}"]

    def s_import(self, ctx):
        s = ctx.scope
        k = self.pick(["import", "dotted", "as", "from", "fromas", "rel", "star", "multi", "lazy"],
                      [3, 2, 2, 3, 2, 2, 1 if ctx.module_top or s.kind == "module" else 0, 1,
                       1 if self.v >= (3, 15) and s.kind == "module" and not ctx.in_except and not ctx.in_finally
                       and not ctx.in_try else 0])
        mod = self.pick(["os", "sys", "a", "a.b", "collections.abc", "x.y.z"])
        n = self.name(exclude={"__class__", "_"})
        if k == "import":
            s.bound.add(mod.split(".")[0])
            return [f"import {mod}"]
        if k == "dotted":
            s.bound.add("os")
            return ["import os.path, sys"]
        if k == "as":
            s.bound.add(n)
            return [f"import {mod} as {n}"]
        if k == "from":
            s.bound.add(n)
            return [f"from {mod} import {n}"]
        if k == "fromas":
            m = self.name(exclude={"__class__", "_", n})
            s.bound |= {m, "b"}
            return [f"from {mod} import ({n} as {m}, b,)"]
        if k == "rel":
            s.bound.add(n)
            return [f"from {self.pick(['.', '..', '.a', '...b.c'])} import {n}"]
        if k == "star":
            return [f"from {mod} import *"]
        if k == "lazy":
            s.bound.add(n)
            return [self.pick([f"lazy import {mod}", f"lazy from {mod} import {n}", f"lazy import {mod} as {n}"])]
        s.bound |= {"os", "sys"}
        return ["import os, sys as sys"]

    def s_raise(self, ctx):
        ec = self.ectx(ctx)
        self.terminal = True
        k = self.pick(["bare", "exc", "call", "from", "fromnone"])
        if k == "bare":
            return ["raise"]
        if k == "exc":
            return [f"raise {self.pick(EXC_NAMES)}"]
        if k == "call":
            return [f"raise {self.pick(EXC_NAMES)}({self.expr(ec, 1)})"]
        if k == "from":
            return [f"raise {self.pick(EXC_NAMES)} from {self.leaf_text(ec)}"]
        return [f"raise {self.expr(ec, 1, 1)} from None"]

    def s_return(self, ctx):
        ec = self.ectx(ctx)
        self.terminal = True
        s = ctx.scope
        if s.is_async and s.is_gen or self.chance(0.2):
            return ["return"]
        if self.chance(0.1):
            return [f"return {self.expr(ec, 1)}, *{self.leaf_text(ec)}"]
        v = self.rhs(ctx)
        if v.startswith("yield"):
            v = f"({v})"
        return [f"return {v}"]

    def s_yieldstmt(self, ctx):
        ec = self.ectx(ctx)
        if self.chance(0.3):
            return [f"{self.target(ctx, 'name')} = {self.yield_text(ec, 1)}"]
        return [self.yield_text(ec, 1)]

    def s_awaitstmt(self, ctx):
        ec = self.ectx(ctx)
        return [f"await {self.primary(ec, 1)}"]

    def s_break(self, ctx):
        self.terminal = True
        return ["break"]

    def s_continue(self, ctx):
        self.terminal = True
        return ["continue"]

    def s_strstmt(self, ctx):
        """Statements that look like docstrings."""
        return [self.pick(["'not a docstring'", "f'{1}'", "'a' 'b'", "('x')", "b'bytes'", "'''multi\nline'''",
                           "'a' + 'b'", "u'u'", "r'\\d'"])]

    def s_typealias(self, ctx):
        s = ctx.scope
        n = self.pick(["T", "A", "x", "C", "Alias", "a"])
        if self.avoid and self.v < (3, 14) and n in s.globals and s.kind != "module":
            n = "Alias2"  # known: the qualname of a type alias declared global
        inner = Scope("function", s, name=n)  # alias values live in a scope of their own
        tp = self.type_params(inner) if self.chance(0.4) else ""
        rec = self.restricted(inner)
        val = self.expr(rec, 1, 1)
        s.bound.add(n)
        return [f"type {n}{tp} = {val}"]

    def s_if(self, ctx):
        ec = self.ectx(ctx)
        c = ctx.child()
        out = [f"if {self.condition(ec)}:"] + self.block(c)
        for _ in range(self.r.choice([0, 0, 1, 1, 2])):
            out += [f"elif {self.condition(ec)}:"] + self.block(c)
        if self.chance(0.4):
            out += ["else:"] + self.block(c)
        self.terminal = False
        return out

    def s_unreachable(self, ctx):
        ec = self.ectx(ctx)
        c = ctx.child()
        k = self.pick(["if0", "iffalse", "while0", "while1", "ifnotdebug", "else_dead"])
        if k == "if0":
            out = ["if 0:"] + self.block(c)
        elif k == "iffalse":
            out = ["if False:"] + self.block(c) + ["else:"] + self.block(c)
        elif k == "while0":
            out = ["while 0:"] + self.block(c.child(loop=True)) + (["else:"] + self.block(c) if self.chance(0.5) else [])
        elif k == "while1":
            body = self.block(c.child(loop=True))
            out = [self.pick(["while 1:", "while True:", "while 'x':"])] + body + ["    break"]
            if self.chance(0.3):
                out += ["else:"] + self.block(c)
        elif k == "ifnotdebug":
            out = ["if not __debug__:"] + self.block(c)
        else:
            out = ["if 1:"] + self.block(c) + ["else:"] + self.block(c)
        self.terminal = False
        return out

    def s_while(self, ctx):
        ec = self.ectx(ctx)
        out = [f"while {self.condition(ec)}:"] + self.block(ctx.child(loop=True))
        if self.chance(0.3):
            out += ["else:"] + self.block(ctx.child())
        self.terminal = False
        return out

    def for_target(self, ctx):
        return self.target(ctx, self.pick(["name", "tuple", "list", "attr", "sub", "star"], [10, 2, 0.5, 0.5, 0.5, 0.5]))

    def s_for(self, ctx, is_async=False):
        ec = self.ectx(ctx)
        t = self.for_target(ctx)
        it = self.expr(ec, 1, 1) if self.chance(0.7) else self.pick(
            ["range(10)", "[1, 2, 3]", "(1, 2)", "'abc'", "x", "a.b", "[]", "{1, 2}"])
        if self.chance(0.1):
            it = f"{it}, *{self.leaf_text(ec)}"
        out = [f"{'async ' if is_async else ''}for {t} in {it}:"] + self.block(ctx.child(loop=True))
        if self.chance(0.3):
            out += ["else:"] + self.block(ctx.child())
        self.terminal = False
        return out

    def s_asyncfor(self, ctx):
        return self.s_for(ctx, True)

    def with_item(self, ctx):
        ec = self.ectx(ctx)
        e = self.expr(ec, 1, 1) if self.chance(0.5) else self.pick(["a", "open(x)", "f()", "C()", "self.lock", "x[0]"])
        if self.chance(0.6):
            tk = self.pick(["name", "attr", "sub", "tuple", "list", "star"], [8, 1, 1, 1, 0.5, 0.5])
            t = self.target(ctx, tk)
            if tk in ("tuple", "star"):
                t = f"({t})"
            return f"{e} as {t}"
        return e

    def s_with(self, ctx, is_async=False):
        n = self.r.choice([1, 1, 2, 3])
        items = [self.with_item(ctx) for _ in range(n)]
        head = ", ".join(items)
        if self.chance(0.25):
            head = f"({head},)" if self.chance(0.3) else f"({head})"
            if n == 1 and " as " not in items[0] and not head.endswith(",)"):
                head = items[0]
        out = [f"{'async ' if is_async else ''}with {head}:"] + self.block(ctx.child())
        self.terminal = False
        return out

    def s_asyncwith(self, ctx):
        return self.s_with(ctx, True)

    def handler_type(self, ctx):
        ec = self.ectx(ctx)
        k = self.pick(["name", "tuple", "attr", "expr"], [6, 2, 1, 1])
        if k == "name":
            return self.pick(EXC_NAMES + ["a", "e", "E"])
        if k == "tuple":
            return "(" + ", ".join(self.pick(EXC_NAMES + ["a"]) for _ in range(self.r.randint(1, 3))) + ")"
        if k == "attr":
            return "a.Error"
        return self.expr(ec, 2, 1)

    def s_try(self, ctx, star=False):
        r = self.r
        c = ctx.child()
        c.in_try = True
        out = ["try:"] + self.block(c)
        nh = r.choice([0, 1, 1, 2, 3]) if not star else r.choice([1, 1, 2])
        has_finally = nh == 0 or self.chance(0.4)
        for i in range(nh):
            hc = ctx.child(in_except=True)
            if star:
                hc.no_return = True
                hc.loop = False
                t = self.handler_type(ctx)
                if self.chance(0.5):
                    out += [f"except* {t} as {self.store_name(ctx.scope)}:"] + self.block(hc)
                else:
                    out += [f"except* {t}:"] + self.block(hc)
                continue
            if i == nh - 1 and self.chance(0.2):
                out += ["except:"] + self.block(hc)
                continue
            t = self.handler_type(ctx)
            if self.v >= (3, 14) and self.chance(0.2):
                t = ", ".join(self.pick(EXC_NAMES) for _ in range(r.randint(2, 3)))
                out += [f"except {t}:"] + self.block(hc)
                continue
            if self.chance(0.5):
                out += [f"except {t} as {self.store_name(ctx.scope, exclude={'__class__'})}:"] + self.block(hc)
            else:
                out += [f"except {t}:"] + self.block(hc)
        if nh and self.chance(0.3) and not (star and self.avoid):
            out += ["else:"] + self.block(ctx.child(in_try=True))
        if has_finally:
            fc = ctx.child(in_finally=True)
            if self.avoid:
                fc.no_defs = True  # known: leaving a try whose finally defines a function
            out += ["finally:"] + self.block(fc)
        self.terminal = False
        return out

    def s_trystar(self, ctx):
        return self.s_try(ctx, star=True)

    # ----- match --------------------------------------------------------------------------
    def literal_pattern(self):
        return self.pick(["0", "1", "-1", "1.5", "-2.5", "1+2j", "-1-2j", "0j", "'s'", "\"t\"", "b'b'", "'a' 'b'",
                          "None", "True", "False", "''", "10", "0xff"])

    def value_pattern(self):
        return self.pick(["a.b", "C.x", "self.x", "a.b.c", "Color.RED", "x.y"])

    def pattern(self, bound, depth, top=False):
        """(text, irrefutable); capture names go into bound (each at most once)."""
        r = self.r
        kinds = [("literal", 5), ("value", 2), ("capture", 3), ("wild", 1.5), ("seq", 3), ("map", 2),
                 ("class", 2.5), ("or", 2), ("as", 1.5), ("group", 0.5)]
        if depth >= 3:
            kinds = kinds[:4]
        k = self.pick([a for a, _ in kinds], [b for _, b in kinds])
        d = depth + 1
        if k == "literal":
            return self.literal_pattern(), False
        if k == "value":
            return self.value_pattern(), False
        if k == "capture":
            n = self.name(exclude=bound | {"_", "__class__"})
            if n in bound:
                return "_", True
            bound.add(n)
            return n, True
        if k == "wild":
            return "_", True
        if k == "group":
            t, irr = self.pattern(bound, d)
            return f"({t})", irr
        if k == "seq":
            n = r.randint(0, 4)
            items = [self.pattern(bound, d)[0] for _ in range(n)]
            if self.chance(0.4):
                sn = self.name(exclude=bound | {"__class__"})
                if sn != "_" and sn in bound:
                    sn = "_"
                bound.add(sn)
                items.insert(r.randint(0, len(items)), f"*{sn}")
            br = self.pick(["[]", "()", ""] if items else ["[]", "()"])
            if br == "" and len(items) == 1:
                br = "[]"
            if br == "()" and len(items) == 1:
                return f"({items[0]},)", False
            if br == "":
                return ", ".join(items) if top else f"[{', '.join(items)}]", False
            return br[0] + ", ".join(items) + br[1], False
        if k == "map":
            keys, items = set(), []
            for _ in range(r.randint(0, 3)):
                key = self.literal_pattern() if self.chance(0.7) else self.value_pattern()
                kv = key if "." in key and key[0].isalpha() else repr(literal_value(key))
                if kv in keys:
                    continue
                keys.add(kv)
                items.append(f"{key}: {self.pattern(bound, d)[0]}")
            if self.chance(0.3):
                rn = self.name(exclude=bound | {"_", "__class__"})
                if rn not in bound and rn != "_":
                    bound.add(rn)
                    items.append(f"**{rn}")
            return "{" + ", ".join(items) + "}", False
        if k == "class":
            cls = self.pick(["C", "int", "str", "a.B", "Point", "tuple", "list", "dict", "T"])
            pos = [self.pattern(bound, d)[0] for _ in range(r.choice([0, 0, 1, 2]))]
            kws, used = [], set()
            for _ in range(r.choice([0, 0, 1, 2])):
                kn = self.pick(["x", "y", "a", "real", "imag"])
                if kn in used:
                    continue
                used.add(kn)
                kws.append(f"{kn}={self.pattern(bound, d)[0]}")
            return f"{cls}({', '.join(pos + kws)})", False
        if k == "or":
            n = r.randint(2, 3)
            if self.chance(0.3):
                # alternatives that bind the same names in other places
                a = self.name(exclude=bound | {"_", "__class__"})
                if a in bound:
                    a = None
                b = self.name(exclude=bound | {"_", "__class__", a})
                if a and b not in bound and b != a and self.chance(0.5):
                    bound |= {a, b}
                    lit = self.literal_pattern()
                    return self.pick([f"[{a}, {b}] | ({b}, {a})", f"[{a}, {lit}, {b}] | [{b}, {a}, {lit}]",
                                      f"{{1: {a}, 2: {b}}} | [{b}, {a}]", f"C(x={a}, y={b}) | C(y={a}, x={b}) | ({b}, {a})",
                                      f"([{a}, *{b}] | ({b}, {a}, _)) as w" if "w" not in bound else f"[{a}, {b}] | [{b}, {a}]"]), False
                if a:
                    bound.add(a)
                    lit = self.literal_pattern()
                    return f"[{a}, {lit}] | [{lit}, {a}] | ({a},)", False
            alts = []
            for _ in range(n):
                sub = set()
                t, irr = self.pattern(sub, 3)
                if sub or irr:
                    t = self.literal_pattern()
                alts.append(t)
            return " | ".join(alts), False
        # as
        t, irr = self.pattern(bound, d)
        n = self.name(exclude=bound | {"_", "__class__"})
        if n in bound:
            return t, irr
        bound.add(n)
        if " | " in t or " as " in t or t.startswith("*"):
            t = f"({t})"
        return f"{t} as {n}", irr

    def s_match(self, ctx):
        r = self.r
        ec = self.ectx(ctx)
        subj = self.expr(ec, 1, 1) if self.chance(0.6) else self.pick(["x", "a, b", "*a, b", "a.b", "(1, 2)", "{}"])
        out = [f"match {subj}:"]
        n = r.randint(1, 4)
        for i in range(n):
            bound = set()
            t, irr = self.pattern(bound, 0, top=True)
            guard = ""
            if self.chance(0.25) or (irr and i < n - 1):
                guard = f" if {self.condition(ec)}"
            ctx.scope.bound |= bound
            out += [f"    case {t}{guard}:"] + self.indent(self.block(ctx.child()))
        self.terminal = False
        return out

    # ----- definitions ----------------------------------------------------------------------
    def decorators(self, ec):
        out = []
        for _ in range(self.r.choice([0, 0, 0, 1, 1, 2])):
            k = self.pick(["name", "attr", "call", "expr"], [4, 2, 2, 1])
            if k == "name":
                out.append("@" + self.pick(["f", "g", "staticmethod", "classmethod", "property", "a", "deco"]))
            elif k == "attr":
                out.append("@" + self.pick(["a.b", "x.setter", "functools.wraps(f)", "self.f"]))
            elif k == "call":
                out.append(f"@{self.pick(['f', 'g', 'a.b'])}({self.arguments(ec, 2)})")
            else:
                out.append(f"@{self.expr(ec, 2, 1)}")
        return out

    def declarations(self, ctx, scope):
        """global/nonlocal statements at the start of a body."""
        out = []
        if self.chance(0.3):
            excl = scope.params | scope.all_tparams() | {"_"}
            cands = sorted(scope.nonlocal_candidates() - excl) if scope.kind != "module" else []
            if cands and self.chance(0.6):
                names = self.r.sample(cands, min(len(cands), self.r.randint(1, 2)))
                scope.nonlocals |= set(names)
                scope.bound |= set(names)
                out.append("nonlocal " + ", ".join(names))
            if self.chance(0.5):
                names = {self.name(exclude=excl | scope.nonlocals) for _ in range(self.r.randint(1, 2))} - excl - scope.nonlocals
                if names:
                    scope.globals |= names
                    scope.bound |= names
                    out.append("global " + ", ".join(sorted(names)))
        return out

    def docstring(self):
        return self.pick(['"""Docstring."""', "'doc'", '"""Multi\n    line doc.\n    """', "r'raw doc'",
                          "'''é ünïcode'''", '"a" "b"', "f'not a doc'", "'doc' + 'x'", "('paren doc')",
                          "b'bytes first'", "'%s' % 1", "1"])

    def s_def(self, ctx, method=None, name=None, is_async=None):
        r = self.r
        s = ctx.scope
        if method is None:
            method = s.kind == "class" and self.chance(0.7)
        name = name or self.pick(["f", "g", "h", "a", "x", "__init__", "__x", "m", "_"] if method else
                                 ["f", "g", "h", "a", "x", "C", "outer", "__x", "T"])
        if self.avoid and self.v >= (3, 15) and name in s.globals and s.kind != "module":
            name = "m2"  # known: the qualname of __annotate__ of a function declared global
        if is_async is None:
            is_async = self.chance(0.25)
        is_gen = self.chance(0.3)
        ec = self.ectx(ctx)
        out = self.decorators(ec)
        fs = Scope("function", s, is_async=is_async, is_gen=is_gen, name=name)
        tp = ""
        generic = self.v >= (3, 12) and self.chance(0.12)
        if generic:
            tp = self.type_params(fs)
        params = self.params(ec, fs, method=method, generic=generic)
        ret = ""
        if self.chance(0.2):
            ret = f" -> {self.expr(self.ann_ectx(ctx, generic), 1, 1)}"
        s.bound.add(name)
        out.append(f"{'async ' if is_async else ''}def {name}{tp}({params}){ret}:")
        body = []
        if self.chance(0.2):
            body.append(self.docstring())
        fc = Ctx(fs, depth=ctx.depth + 1)
        body += self.declarations(fc, fs)
        head_len = len(body)
        if method and self.chance(0.5):
            body.append(self.pick([f"super().{name}()", "__class__", "x = super()",
                                   "return" if is_async and is_gen else "return __class__",
                                   "self.__x = __class__", "super(C, self).f()", "pass",
                                   f"self.{self.attr_name()} = {self.name()}"]))
        save = self.budget
        self.budget = min(self.budget, r.randint(2, 14))
        inner = self.block(fc, min_stmts=1, max_stmts=r.choice([2, 3, 4, 6, 8]))
        self.budget = save - (len(inner))
        body += [l[4:] if l.startswith("    ") else l for l in inner]
        if is_gen and not any("yield" in l for l in body):
            body.insert(len(body) if self.chance(0.5) else head_len, "yield " + self.leaf_text(self.ectx(fc)))
        out += self.indent(body)
        return out

    def s_class(self, ctx):
        r = self.r
        s = ctx.scope
        name = self.pick(["C", "D", "Inner", "x", "__C", "T", "a"])
        ec = self.ectx(ctx)
        out = self.decorators(ec)
        cs = Scope("class", s, name=name)
        tp = ""
        generic = self.chance(0.15)
        if generic:
            tp = self.type_params(cs)
        bec = ec if not generic else self.restricted(cs)
        args = []
        for _ in range(r.choice([0, 0, 1, 1, 2])):
            args.append(self.pick(["object", "Exception", "C", "a.B", "dict", "x"]) if self.chance(0.7) else
                        self.expr(bec, 2, 1))
        if self.chance(0.1):
            args.append("*" + self.leaf_text(bec))
        if self.chance(0.15):
            args.append(f"metaclass={self.pick(['type', 'M', 'abc.ABCMeta'])}")
        if self.chance(0.08):
            args.append(f"x={self.leaf_text(bec)}")
        if self.chance(0.05):
            args.append("**" + self.leaf_text(bec))
        s.bound.add(name)
        head = f"class {name}{tp}" + (f"({', '.join(args)})" if args or self.chance(0.2) else "") + ":"
        out.append(head)
        body = []
        if self.chance(0.3):
            body.append(self.docstring())
        cc = Ctx(cs, depth=ctx.depth + 1)
        body += self.declarations(cc, cs)
        save = self.budget
        self.budget = min(self.budget, r.randint(2, 16))
        for _ in range(r.randint(1, 5)):
            k = self.pick(["method", "attr", "ann", "stmt", "comp", "private", "nested"], [5, 3, 2, 3, 1.5, 1, 0.7])
            if k == "method":
                body += self.s_def(cc, method=True)
            elif k == "attr":
                body += self.s_assign(cc)
            elif k == "ann":
                body += self.s_annassign(cc)
            elif k == "comp":
                cec = self.ectx(cc)
                body.append(f"{self.store_name(cs)} = {self.comprehension(cec, 1)}")
            elif k == "private":
                body.append(self.pick(["__x = 1", "__y: int = 2", "_C__x = 3", "__x__ = 4", "del __x",
                                       "__x += 1", "x = __x", "__slots__ = ('__x', 'a')"]))
                cs.bound.add("__x")
            elif k == "nested":
                if ctx.depth < self.max_depth:
                    body += self.s_class(cc)
            else:
                body += self.stmt(cc)
            self.budget -= 1
        self.budget = min(save - len(body), self.budget + save)
        out += self.indent(body or ["pass"])
        self.terminal = False
        return out

    def s_softkw(self, ctx):
        """The soft keywords as plain names."""
        s = ctx.scope
        k = self.pick(["match", "case", "type", "_", "matchcall", "typecall"])
        if k in ("match", "case", "type", "_"):
            s.bound.add(k)
            return [self.pick([f"{k} = {self.name()}", f"{k}[0] = 1", f"{k}.x = {k}", f"print({k}, {k} := 1)"
                               if not ctx.scope.kind == "class" else f"{k} = 2"])]
        if k == "matchcall":
            return [self.pick(["match(x)", "match[x] = 1", "match * 2", "match -1", "match.a"])]
        return [self.pick(["type(x)", "type = 3", "type.x = 1", "print(type)"])]

    def s_nearlimit(self, ctx):
        """Just inside CPython's limits: deep blocks, deep brackets, deep f-strings."""
        k = self.pick(["blocks", "parens", "fstrings", "unary", "ifexp"])
        if k == "blocks":
            # CPython's limit: 20 blocks in a unit (3.12), 21 from 3.13; ctx.depth counts at least
            # the blocks around
            n = max(1, (20 if self.v == (3, 12) else 21) - 2 * ctx.depth - 1)
            return [" " * (4 * i) + self.pick(["for x%d in y:" % i, "while x%d:" % i, "with a as b%d:" % i])
                    for i in range(n)] + [" " * (4 * n) + "pass"]
        if k == "parens":
            n = self.r.choice([50, 100, 150, 199])
            return ["x = " + "(" * n + "1" + ")" * n]
        if k == "fstrings":
            # (pyodide's 3.15.0rc1 runs out of stack on 149)
            n = self.r.choice([3, 20, 100] + ([149] if self.v != (3, 15) else []))
            return ["x = " + 'f"{' * n + "1" + '}"' * n]
        if k == "unary":
            return ["x = " + "-" * self.r.choice([100, 500, 1000]) + "1"]
        return ["x = " + " if a else ".join(["1"] * self.r.choice([50, 200])) + " if a else 0"]

    def s_wide(self, ctx):
        """Opargs past 255: many locals, constants, names, arguments (EXTENDED_ARG)."""
        r = self.r
        n = r.choice([200, 256, 257, 300, 520])
        k = self.pick(["locals", "consts", "names", "args", "params"])
        if k == "locals":
            return [f"v{i} = {i}" for i in range(n)] + [f"print({', '.join(f'v{i}' for i in range(0, n, 7))})"]
        if k == "consts":
            return [f"x = ({', '.join(repr(f'c{i}') for i in range(n))})", f"y = [{', '.join(str(i * 7 + 1000) for i in range(n))}]"]
        if k == "names":
            return [f"x = ({', '.join(f'a.n{i}' for i in range(n))})"]
        if k == "args":
            ec = self.ectx(ctx)
            return [f"f({self.arguments(ec, 2, many=True)})",
                    f"g({', '.join(f'k{i}={i}' for i in range(n))})",
                    f"g(*a, {', '.join(str(i) for i in range(n))}, **b)"]
        return [f"def wide({', '.join(f'p{i}' for i in range(n))}, *, {', '.join(f'q{i}=1' for i in range(20))}):",
                f"    return p0, p{n - 1}, q19"]

    def s_long(self, ctx):
        """Long straight-line bodies between a jump and its target (jump operand widths)."""
        r = self.r
        n = r.choice([40, 60, 130, 300, 700, 3000, 6000]) if self.chance(0.3) else r.choice([40, 60, 130, 300])
        ec = self.ectx(ctx)
        filler = [self.pick([f"{self.name()} = {self.name()}({self.name()}, {i})", f"g({i})",
                             f"{self.name()}.{self.attr_name()} = {i}", f"{self.name()} += {i}"])
                  for i in range(n)]
        k = self.pick(["if", "while", "for", "try", "ifelse"])
        c = self.condition(ec)
        if k == "if":
            return [f"if {c}:"] + self.indent(filler)
        if k == "ifelse":
            return [f"if {c}:"] + self.indent(filler) + ["else:"] + self.indent(filler[: n // 2])
        if k == "while":
            return [f"while {c}:"] + self.indent(filler + ["if x: break", "if y: continue"])
        if k == "for":
            return ["for i in range(10):"] + self.indent(["if i: continue"] + filler + ["if x: break"])
        return ["try:"] + self.indent(filler) + ["except E:"] + self.indent(filler[:10]) + ["finally:"] + self.indent(["pass"])

    # ----- invalid programs -------------------------------------------------------------------
    INVALID = {}  # filled below: kind -> (min_version, max_version, context test, generator)

    def choose_invalid(self):
        kinds = [k for k, (lo, hi, _, _) in INVALID.items() if lo <= self.v <= hi]
        return self.pick(kinds)

    def try_invalid(self, ctx):
        lo, hi, test, gen = INVALID[self.invalid_pending]
        if test is not None and not test(self, ctx):
            return None
        lines = gen(self, ctx)
        self.invalid_kind = self.invalid_pending
        self.invalid_pending = None
        return lines

    # ----- the module ---------------------------------------------------------------------------
    def module(self):
        r = self.r
        x = r.random()
        if x < 0.55:
            self.budget = r.randint(8, 50)
        elif x < 0.9:
            self.budget = r.randint(50, 160)
        elif x < 0.985:
            self.budget = r.randint(160, 400)
        else:
            self.budget = r.randint(400, 1200)
        self.max_depth = r.choice([3, 4, 5, 5, 6])
        ms = Scope("module")
        ctx = Ctx(ms)
        out = []
        doc = self.chance(0.25)
        if doc:
            out.append(self.docstring())
            if self.avoid and self.v < (3, 14) and out[0] in ("'doc' + 'x'", "'%s' % 1"):
                out[0] = "'doc'"  # known: a first statement that folds to a string
        if self.chance(0.12):
            if doc:
                out[0] = self.pick(['"""Doc."""', "'x'", "r'raw'"])
            self.future_annotations = True
            out.append(self.pick(["from __future__ import annotations",
                                  "from __future__ import annotations, generator_stop",
                                  "from __future__ import (annotations)"]))
        if self.invalid_pending == "future_top":
            out.append(inv_future_top(self, ctx)[0])
            self.invalid_kind, self.invalid_pending = "future_top", None
        if self.chance(0.05):
            out.append("global " + self.name())
        if self.avoid and self.v < (3, 14) and not doc:
            out.append("pass")  # known: a first statement that folds to a string
        while self.budget > 0:
            out += self.stmt(ctx)
        if self.invalid_pending:
            for _ in range(50):
                lines = self.try_invalid(ctx)
                if lines:
                    out += lines
                    break
        return "\n".join(out) + "\n"


# ----- near-miss errors --------------------------------------------------------------------------
def _inv(lo="3.12", hi="3.99", test=None):
    def deco(fn):
        INVALID[fn.__name__[4:]] = (tuple(int(p) for p in lo.split(".")), tuple(int(p) for p in hi.split(".")), test, fn)
        return fn
    return deco


INVALID = Program.INVALID
not_func = lambda p, c: not c.in_function and c.scope.kind != "lambda"  # noqa: E731
not_loop = lambda p, c: not c.loop  # noqa: E731
not_async = lambda p, c: not (c.scope.kind == "function" and c.scope.is_async)  # noqa: E731
in_func = lambda p, c: c.scope.kind == "function"  # noqa: E731
at_module = lambda p, c: c.scope.kind == "module"  # noqa: E731


@_inv(test=not_func)
def inv_return_outside(p, c):
    return [p.pick(["return", "return 1", "return x, y"])]


@_inv(test=lambda p, c: c.scope.kind in ("module", "class"))
def inv_yield_outside(p, c):
    return [p.pick(["yield", "yield 1", "x = yield y", "yield from x", "print((yield))"])]


@_inv(test=not_async)
def inv_await_outside(p, c):
    return [p.pick(["await x", "x = await f()", "print(await x)"])]


@_inv(test=not_loop)
def inv_break_outside(p, c):
    return ["break"]


@_inv(test=not_loop)
def inv_continue_outside(p, c):
    return ["continue"]


@_inv(test=not_loop)
def inv_break_in_nested_def(p, c):
    return ["for q in x:", "    def h():", "        " + p.pick(["break", "continue"])]


@_inv(test=not_async)
def inv_async_for_outside(p, c):
    return ["async for q in x:", "    pass"]


@_inv(test=not_async)
def inv_async_with_outside(p, c):
    return ["async with x as q:", "    pass"]


@_inv(test=not_async)
def inv_async_comp_outside(p, c):
    return [p.pick(["q = [z async for z in x]", "q = {z: 1 async for z in x}", "q = [await z for z in x]"])]


@_inv(test=lambda p, c: c.scope.kind == "function")
def inv_return_in_except_star(p, c):
    return ["try:", "    pass", "except* ValueError:", "    " + p.pick(["return", "return 1"])]


@_inv(test=lambda p, c: c.loop)
def inv_break_in_except_star(p, c):
    return ["try:", "    pass", "except* ValueError:", "    " + p.pick(["break", "continue"])]


@_inv(test=at_module)
def inv_nonlocal_module(p, c):
    return [p.pick(["nonlocal x", "class K:\n    nonlocal x"])]


@_inv()
def inv_nonlocal_unbound(p, c):
    return ["def h():", "    def q():", "        nonlocal zz", "        zz = 1", "    return q"]


@_inv()
def inv_global_after_use(p, c):
    n = p.name(exclude={"_"})
    use = p.pick([f"{n} = 1", f"print({n})", f"del {n}", f"for {n} in y: pass"])
    return ["def h():", f"    {use}", f"    global {n}"]


@_inv()
def inv_nonlocal_after_use(p, c):
    return ["def h():", "    a = 1", "    def q():", "        print(a)", "        nonlocal a"]


@_inv()
def inv_global_param(p, c):
    return [p.pick(["def h(a):\n    global a", "def h(a, *b):\n    global b", "def h():\n    x = 1\n    def q(x):\n        nonlocal x"])]


@_inv()
def inv_global_nonlocal_both(p, c):
    return ["def h():", "    x = 1", "    def q():", "        global x", "        nonlocal x"]


@_inv()
def inv_annotated_global(p, c):
    return [p.pick(["def h():\n    global x\n    x: int = 1", "def h():\n    y = 1\n    def q():\n        nonlocal y\n        y: int"])]


@_inv()
def inv_dup_param(p, c):
    return [p.pick(["def h(a, b, a): pass", "def h(a, *, a): pass", "def h(a, *a): pass", "def h(a, **a): pass",
                    "q = lambda a, a: 0", "def h(x, /, x): pass", "async def h(self, self): pass"])]


@_inv()
def inv_bad_target(p, c):
    return [p.pick(["f() = 1", "a + 1 = 2", "(a, f()) = 1, 2", "1 = a", "None = 1", "__debug__ = 1",
                    "a.b = c = f() = 2", "for f() in x: pass", "with a as f(): pass", "[x for f() in y]",
                    "(a := 1) = 2", "x if y else z = 1", "lambda: 1 = 2", "'s' = 1", "f'{a}' = 1",
                    "a, *b, *c = d", "[*a, *b] = c", "True = 1",
                    "a, b += 1", "f() += 1", "[a] += 1", "(a, b): int", "[a]: int", "__debug__ += 1",
                    "f(__debug__=1)", "def h(__debug__): pass", "(a for a in b) = 1", "{a: b} = c", "... = 1",
                    "a.b.c() = 1", "x[1] + 1 = 2", "not a = 1", "-a = 1", "a < b = c", "a and b = 1",
                    "del f()", "del a + b", "del (a, 1)", "del *a", "del a.b()", "del (a for a in b)",
                    "class K:\n    __debug__ = 1", "import a as __debug__", "for __debug__ in x: pass"])]


@_inv(test=at_module)
def inv_future_late(p, c):
    return [p.pick(["x = 1\nfrom __future__ import annotations", "from __future__ import braces",
                    "from __future__ import nonexistent", "def h():\n    from __future__ import annotations",
                    "import os\nfrom __future__ import generator_stop"])]


@_inv()
def inv_star_misuse(p, c):
    choices = ["x = *a", "*a", "print(*a for a in b)", "f(**a, *b)", "f(a=1, b)", "f(**a, b)",
               "(*a)", "x = (*a)", "del *a, b",
               "x = a if *b else c", "x = [**a]", "f(*)", "x = {*a: 1}", "x: int = *a", "x = *a or b",
               "for x in *a: pass", "print(**)"]
    if p.v < (3, 15):
        choices += ["x = [*a for a in b]", "x = {**a for a in b}", "x = {*a for a in b}"]
    return [p.pick(choices)]


@_inv()
def inv_yield_in_comp(p, c):
    return ["def h():", "    " + p.pick(["return [(yield z) for z in x]", "q = {(yield): 1 for z in x}",
                                         "q = ((yield) for z in x)", "q = [z for z in x if (yield)]"])]


@_inv()
def inv_await_in_sync(p, c):
    return ["def h():", "    " + p.pick(["return [await z for z in x]", "await x", "async with a: pass",
                                         "q = lambda: await x", "return [z async for z in x]"])]


@_inv()
def inv_await_in_lambda(p, c):
    return ["async def h():", "    q = lambda: await x"]


@_inv()
def inv_return_value_async_gen(p, c):
    return ["async def h():", "    yield 1", "    if x:", "        return " + p.pick(["2", "None", "x, y"])]


@_inv()
def inv_yield_from_async(p, c):
    return ["async def h():", "    " + p.pick(["yield from x", "q = yield from x"])]


@_inv()
def inv_default_order(p, c):
    return [p.pick(["q = lambda a=1, b: 0", "def h(a=1, b): pass", "def h(a=1, /, b): pass", "def h(a, b=1, c): pass"])]


@_inv()
def inv_bare_star(p, c):
    return [p.pick(["def h(*): pass", "def h(*, **k): pass", "q = lambda *: 0", "def h(a, /, /): pass",
                    "def h(/, a): pass", "def h(**k, a): pass", "def h(*a, *b): pass"])]


@_inv()
def inv_walrus_bad(p, c):
    return [p.pick(["q = [(z := 1) for z in x]", "class K:\n    q = [(w := 1) for z in x]", "q = [z for z in (w := x)]",
                    "x := 1", "(a.b := 1)", "(a[0] := 1)", "def h(q = w := 1): pass",
                    "q = [[(z := 1) for y in x] for z in x]", "q = [z for z in x for y in (w := z)]",
                    "q = {(z := 1): 1 for z in x}", "q = [(w := 1) for z in x for w in y]"])]


@_inv()
def inv_match_bad(p, c):
    return ["match x:"] + p.pick([
        ["    case q:", "        pass", "    case 1:", "        pass"],
        ["    case _:", "        pass", "    case [1]:", "        pass"],
        ["    case {1: a, 1: b}:", "        pass"],
        ["    case {'k': a, 'k': b}:", "        pass"],
        ["    case [a, a]:", "        pass"],
        ["    case (a, {1: a}):", "        pass"],
        ["    case a | b:", "        pass"],
        ["    case [a] | [b]:", "        pass"],
        ["    case [*a, *b]:", "        pass"],
        ["    case {**_}:", "        pass"],
        ["    case C(x=1, y=2, x=3):", "        pass"],
        ["    case C(x=1, 2):", "        pass"],
        ["    case -a:", "        pass"],
        ["    case 1 + a:", "        pass"],
        ["    case {a: 1}:", "        pass"],
        ["    case f'{x}':", "        pass"],
        ["    case q | 1:", "        pass"],
        ["    case (_ | 1):", "        pass"],
        ["    case a.b():", "        pass", "    case x as _:", "        pass"],
        ["    case 1 as a.b:", "        pass"],
        ["    case {**r, 'k': 1}:", "        pass"],
        ["    case {1: a, 1.0: b}:", "        pass"],
        ["    case {0: a, -0.0: b}:", "        pass"],
        ["    case {1j: a, 1j: b}:", "        pass"],
        ["    case {True: a, 1: b}:", "        pass"],
        ["    case {100000000000000000000000000: a, 100_000_000_000_000_000_000_000_000: b}:", "        pass"],
        ["    case {0.5: a, 0.50: b}:", "        pass"],
        ["    case {-1-2j: a, -1-2.0j: b}:", "        pass"],
        ["    case {'a' 'b': a, 'ab': b}:", "        pass"],
        ["    case [1, q] | [q, 1] | q:", "        pass", "    case 2:", "        pass"],
        ["    case (q as q):", "        pass"],
        ["    case 1 + 2:", "        pass"],
        ["    case 1j + 1:", "        pass"],
    ])


@_inv()
def inv_typeparam_bad(p, c):
    choices = ["def h[T, T](): pass", "class K[T, T]: pass", "type X[T, T] = int", "def h[*Ts: int](): pass",
               "def h[**P: int](): pass", "type X = (q := 1)", "type X[T: (q := int)] = T",
               "def h():\n    type X = (yield)", "async def h():\n    type X = await x",
               "def h[T]():\n    def q():\n        nonlocal T", "class K[T]((q := 1)): pass",
               "def h[T](a: (q := 1)): pass", "def h[](): pass", "type X[] = int"]
    if p.v >= (3, 13):
        choices += ["def h[T=int, U](): pass", "class K[T=int, *Ts, U]: pass", "type X[T=int, U] = T",
                    "def h[T=(yield)](): pass", "def h[T=*int](): pass"]
    return [p.pick(choices)]


@_inv(lo="3.14")
def inv_tstring_mix(p, c):
    return [p.pick(["q = t'a' 'b'", "q = t'a' f'b'", "q = 'a' t'{x}'", "q = t'{x' ", "q = t'{x!z}'", "q = bt'x'",
                    "q = t'{}'", "q = ut'x'", "q = t'a' b'b'", "q = tf'{x}'"])]


@_inv()
def inv_except_bad(p, c):
    choices = ["try:\n    pass\nexcept*:\n    pass", "try:\n    pass\nexcept:\n    pass\nexcept ValueError:\n    pass",
               "try:\n    pass\nexcept ValueError:\n    pass\nexcept* TypeError:\n    pass",
               "try:\n    pass\nexcept* ValueError:\n    pass\nexcept TypeError:\n    pass",
               "try:\n    pass\nelse:\n    pass", "try:\n    pass\nexcept* ():\n    pass\nelse:\n    pass\nelse:\n    pass"]
    if p.v >= (3, 14):
        choices += ["try:\n    pass\nexcept ValueError, TypeError as q:\n    pass",
                    "try:\n    pass\nexcept* ValueError, TypeError as q:\n    pass"]
    else:
        choices += ["try:\n    pass\nexcept ValueError, TypeError:\n    pass"]
    return [p.pick(choices)]


@_inv()
def inv_fstring_bad(p, c):
    return [p.pick(["q = f'{}'", "q = f'{x!z}'", "q = f'{x!}'", "q = f'{x:{y:{z:{w}}}}'", "q = f'}'", "q = f'{'",
                    "q = f'{x y}'", "q = f'{x=!}'", "q = f'{!r}'", "q = f'{:x}'", "q = f'{x!r=}'", "q = f'{lambda: 1}'",
                    "q = f'{x:{y!}}'", "q = f'{x = = }'", "q = f'{x}' b'y'", "q = bf'x'",
                    "q = f'{import os}'", "q = f'{#}'"])]


@_inv()
def inv_misc(p, c):
    choices = ["def h():\n    from os import *", "class K(x for x in y): pass", "f(x for x in y, 1)",
               "f(a=1, a=2)", "print(x, sep=1, sep=2)", "def h(**k, *a): pass", "x = yield = 1",
               "def h():\n    x = yield = 1", "class K:\n    def m(self):\n        return\n    return 1",
               "while x:\n    pass\nelse:\n    break", "for x in y:\n    class K:\n        continue",
               "def h(x):\n    del x\n    global x", "import a.b as", "from . import (a, b", "a = 1 if b",
               "x = 1 +", "def h():\n    x: int = 1\n    global x", "assert x, y, z",
               "with (a as b, c as d) as e: pass", "del __debug__", "lambda: (yield from x) = 1",
               "def h():\n    nonlocal __class__", "async = 1",
               "print(1 for x in y, )", "f(**a, *b, c)", "def h(a, a=1): pass"]
    if p.v >= (3, 15):
        choices += ["def h():\n    lazy import os", "class K:\n    lazy import os", "try:\n    lazy import os\nexcept E:\n    pass",
                    "lazy from os import *"]
    return [p.pick(choices)]


def literal_value(text):
    v = ast.literal_eval(text.replace("' '", "")) if "' '" in text else ast.literal_eval(text)
    return hash(v) if not isinstance(v, (str, bytes)) else v


@_inv()
def inv_debug_target(p, c):
    """__debug__ bound in every way a name can be bound."""
    choices = ["(__debug__ := 1)", "for __debug__ in x: pass", "with x as __debug__: pass",
               "try:\n    pass\nexcept E as __debug__:\n    pass", "import os as __debug__",
               "from os import path as __debug__", "def h(__debug__=1): pass", "q = lambda __debug__: 0",
               "def h(*, __debug__): pass", "def h(**__debug__): pass", "class K:\n    def __debug__(self): pass",
               "match x:\n    case __debug__:\n        pass", "match x:\n    case {**__debug__}:\n        pass",
               "match x:\n    case [1, *__debug__]:\n        pass", "match x:\n    case 1 as __debug__:\n        pass",
               "f(__debug__=1)", "del __debug__", "__debug__: int = 1", "__debug__ += 1",
               "[x for __debug__ in y]", "a, *__debug__ = b", "def __debug__(): pass", "class __debug__: pass",
               "type __debug__ = int", "def h[__debug__](): pass"]
    return [p.pick(choices)]


@_inv()
def inv_nesting_limits(p, c):
    """Just past CPython's limits: 21 nested blocks, 201 nested brackets, f-strings nested too deep."""
    # pyodide's 3.15.0rc1 runs out of parser stack on the last two (a reference failure, and
    # slow to narrow down): 3.15 gets the blocks only
    k = p.pick(["blocks", "parens", "fstrings"] if p.v != (3, 15) else ["blocks"])
    if k == "blocks":
        n = 21 if p.v == (3, 12) else 22
        return [" " * (4 * i) + "for x%d in y:" % i for i in range(n)] + [" " * (4 * n) + "pass"]
    if k == "parens":
        return ["x = " + "(" * 201 + "1" + ")" * 201]
    return ["x = " + 'f"{' * 150 + "1" + '}"' * 150]


@_inv()
def inv_scope_subtle(p, c):
    """Scope errors that need the whole chain of scopes."""
    return [p.pick([
        "def h():\n    class K:\n        x = 1\n        def m(self):\n            nonlocal x",
        "def h():\n    global x\n    def q():\n        nonlocal x",
        "def h(a):\n    def q(a):\n        nonlocal a",
        "class K:\n    x = 1\n    print(x)\n    global x",
        "def h():\n    x: int\n    global x",
        "def h():\n    def q():\n        nonlocal x\n    x = 1\n    global x",
        "def h[T]():\n    nonlocal T",
        "q = [(lambda: (w := 1)) for w in x] + [(w := 1) for w in x]",
        "def h():\n    [(x := 1) for x in y]",
        "class K:\n    [[(w := 1) for a in b] for c in d]",
        "def h():\n    [x for x in (y := 1)]",
        "def h():\n    for x in [(y := 1) for y in z]:\n        pass",
    ])]


@_inv(test=lambda p, c: False)
def inv_future_top(p, c):
    """Placed first in the module by Program.module()."""
    return [p.pick(["from __future__ import braces", "from __future__ import nonexistent",
                    "from __future__ import annotations, braces",
                    "from __future__ import (generator_stop, barry_as_FLUFL, x)"])]


@_inv()
def inv_more(p, c):
    choices = ["def h():\n    '''doc \\ud800'''", "class K:\n    '\\udc80 doc'", "x[*a]: int", "x[(*a,)]: int",
               "x = 1 $ 2", "x = a ? b : c", "x = `a`",
               "class K:\n    [[(w := 1) for a in b] for c in d]", "type X = [(w := 1) for a in b]",
               "def h[T: [(w := 1) for a in b]](): pass", "class K[T]([(w := 1) for a in b]): pass",
               "class K:\n    x = {(w := 1): 2 for q in b}"]
    if p.v < (3, 14):
        choices.append("x = " + " + ".join(["a"] * 9997))
    return [p.pick(choices)]


def generate(version, seed, index, invalid_rate=0.05, avoid_known=False):
    """(file stem, source text, invalid kind or None) for program `index` of `seed`."""
    rng = random.Random(f"{version}:{seed}:{index}" + (":avoid" if avoid_known else ""))
    invalid = rng.random() < invalid_rate
    for attempt in range(5):
        p = Program(version, rng, invalid, avoid_known)
        try:
            text = p.module()
        except RecursionError:
            continue
        if invalid and p.invalid_kind is None:
            continue
        break
    stem = f"s{seed}_{index:06d}" + ("_bad" if invalid else "")
    return stem, text, p.invalid_kind


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--version", choices=VERSIONS, default="3.14")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--start", type=int, default=0, help="first program index")
    ap.add_argument("--count", type=int, default=10)
    ap.add_argument("--out", default=None)
    ap.add_argument("--invalid-rate", type=float, default=0.05)
    ap.add_argument("--avoid-known", action="store_true",
                    help="leave out the shapes of faults already known (see the module's doc), so that what "
                         "still fails is new")
    ap.add_argument("--self-check", action="store_true", help="the same seed gives the same text")
    a = ap.parse_args(argv)
    if a.self_check:
        for v in VERSIONS:
            for i in range(30):
                x, y = generate(v, 12345, i, 0.3), generate(v, 12345, i, 0.3)
                if x != y:
                    print(f"self-check: {v} program {i} differs between two runs", file=sys.stderr)
                    return 1
        print("self-check: ok")
        return 0
    if a.seed < 0:
        ap.error("--seed must be >= 0")
    if not a.out:
        ap.error("--out is required")
    os.makedirs(a.out, exist_ok=True)
    for i in range(a.start, a.start + a.count):
        stem, text, kind = generate(a.version, a.seed, i, a.invalid_rate, a.avoid_known)
        with open(os.path.join(a.out, stem + ".py"), "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
