"""Random modules built around class bodies (the program source of bodies.py).

program(seed, index) -> (source, features): the same pair always gives the same module. A module
holds 1-4 items, each a class in one context (at module level, in a function, a method, a class,
a generic function or class, a function in a function), whose body of 1-6 statements binds and
reads the three implicit names (`__classdict__`, `__class__`, `__conditional_annotations__`),
`super` and plain names (`cd`, the control, and `q`, `p`, `z`, so that a rule keyed on a name
shows) at random depths: bindings of every kind before and after the reads and under `if`,
reads in every place of a class body, inside comprehensions, generator expressions, lambdas and
f-strings nested and side by side, beside the statements that give a class its implicit cells.
The functions around the class bind the names too (assigned, parameters, `global`, cells,
`nonlocal`). `features` names what the module holds (contexts, bindings, places, wrappers,
triggers) for the mix report.

Each item's class is reachable from the module's namespace (a function returns it, the module
keeps it as R0, R1, ...), so that running the module shows the class's namespace. Programs keep
to syntax every target reads but for type-parameter defaults (3.13+), in a few of them.
"""
import random
import re

SPECIAL = ("__classdict__", "__class__", "__conditional_annotations__")
PLAIN = ("cd", "q", "p", "z")
# (name, weight) of the names the bodies bind and read
NAMES = [("__classdict__", 26), ("__class__", 20), ("__conditional_annotations__", 18), ("cd", 12),
         ("q", 5), ("p", 4), ("z", 4), ("super", 4)]
# names the run namespace binds as modules as well as globals (bodies_inside.py)
IMPORTABLE = SPECIAL + ("cd", "m", "q", "p", "z")


def lines_at(text, pad):
    return "\n".join(pad + line if line else line for line in text.split("\n"))


def block(head, body):
    return head + "\n" + lines_at(body, "    ")


class Frame:
    """A scope around the class being written: its kind (function, class) and the names it binds
    (a `nonlocal` of a class or function inside finds those of a function)."""

    def __init__(self, kind, binds=()):
        self.kind, self.binds = kind, set(binds)


class Gen:
    def __init__(self, seed, index):
        self.r = random.Random(f"class-bodies/{seed}/{index}")
        self.features = set()
        self.defaults_313 = self.r.random() < 0.03  # type-parameter defaults (3.13+ syntax)
        self.counter = 0

    # ----- choices ----------------------------------------------------------------------------
    def chance(self, p):
        return self.r.random() < p

    def pick(self, items):
        return self.r.choice(items)

    def weighted(self, pairs):
        return self.r.choices([p[0] for p in pairs], [p[1] for p in pairs])[0]

    def name(self, plain_only=False):
        if plain_only:
            return self.weighted([(n, w) for n, w in NAMES if n != "super"])
        return self.weighted(NAMES)

    def note(self, *labels):
        self.features.update(labels)

    def fresh(self, stem):
        self.counter += 1
        return f"{stem}{self.counter}"

    # ----- expressions --------------------------------------------------------------------------
    def read(self):
        """A read of one of the names: the name, `super()` or `__class__` read."""
        n = self.name()
        if n == "super":
            self.note("read:super()")
            return "super()"
        self.note("read:" + n)
        return n

    def iterable(self, target):
        if target.startswith("(") or target.startswith("["):
            return "rr"
        return self.pick(("r", "r", "r", "(1,)", "rr"))

    def target(self):
        """(text, kind) of a comprehension target: a plain variable, or one of the names as a
        plain, tuple, starred or nested target."""
        kind = self.weighted([("var", 5), ("name", 4), ("tuple", 2), ("starred", 1), ("nested", 1)])
        if kind == "var":
            return self.pick(("q", "p", "i", "j")), kind
        n = self.name(plain_only=True)
        self.note("target:" + kind)
        if kind == "name":
            return n, kind
        if kind == "tuple":
            return self.pick((f"({n}, q)", f"(q, {n})", f"{n}, p")), kind
        if kind == "starred":
            return self.pick((f"[*{n}]", f"(*{n}, q)", f"[q, *{n}]")), kind
        return f"({n}, (q, p))" if self.chance(0.5) else f"[{n}, [q, *p]]", kind

    def comprehension(self, depth):
        kind = self.weighted([("list", 5), ("set", 2), ("dict", 2), ("generator", 3)])
        self.note("wrap:" + kind)
        fors = []
        for i in range(self.weighted([(1, 8), (2, 3), (3, 1)])):
            t, tk = self.target()
            if tk == "var":
                it = self.iterable(t)
            else:
                it = {"tuple": "rr", "starred": "rr", "nested": "rn"}.get(tk) or self.pick(("r", "(1,)"))
            if i > 0 and self.chance(0.4):
                it = f"({self.expr(depth + 1)},)"
                self.note("part:later-iterable")
            elif i == 0 and self.chance(0.15):
                it = f"({self.expr(depth + 1)},)"
                self.note("part:first-iterable")
            clause = f"for {t} in {it}"
            if i > 0:
                self.note("part:later-for")
            if self.chance(0.25):
                clause += f" if {self.expr(depth + 1)}"
                self.note("part:condition")
            fors.append(clause)
        clauses = " ".join(fors)
        if kind == "dict":
            key = self.expr(depth + 1) if self.chance(0.5) else "q"
            value = self.expr(depth + 1)
            self.note("part:key" if key != "q" else "part:value")
            body = f"{{{self.hashable(key)}: {value} {clauses}}}"
        else:
            elt = self.expr(depth + 1)
            if kind == "set":
                elt = self.hashable(elt)
            open_, close = {"list": "[]", "set": "{}", "generator": "()"}[kind]
            body = f"{open_}{elt} {clauses}{close}"
        return body

    def hashable(self, e):
        """A set element or dict key: its repr, so that unhashable values do not raise."""
        return e if e in ("q", "p", "i", "j") else f"repr({e})"

    def lam(self, depth):
        self.note("wrap:lambda")
        form = self.weighted([("plain", 5), ("default", 2), ("lambda-lambda", 1), ("walrus", 0.2),
                              ("call", 1)])
        if form == "default":
            self.note("wrap:lambda-default")
            return f"(lambda p={self.expr(depth + 1)}: p)"
        if form == "lambda-lambda":
            self.note("wrap:lambda-lambda")
            return f"(lambda: lambda: {self.expr(depth + 1)})"
        if form == "walrus":
            self.note("wrap:lambda-walrus")
            return f"(lambda: (w := {self.expr(depth + 1)}))"
        if form == "call":
            self.note("wrap:lambda-call")
            return f"(lambda: {self.expr(depth + 1)})()"
        return f"(lambda: {self.expr(depth + 1)})"

    def expr(self, depth=0):
        """An expression that reads the names at random depth."""
        if depth >= 4:
            return self.read()
        options = [("read", 3 + 2 * depth), ("comprehension", 6 - 1.5 * depth), ("lambda", 4 - depth),
                   ("fstring", 1), ("siblings", 1 if depth < 2 else 0.2), ("call", 0.7), ("const", 1),
                   ("walrus", 0.02), ("class-read", 0.7)]
        kind = self.weighted(options)
        if kind == "read":
            return self.read()
        if kind == "comprehension":
            return self.comprehension(depth)
        if kind == "lambda":
            return self.lam(depth)
        if kind == "fstring":
            self.note("wrap:f-string")
            inner = self.expr(depth + 1)
            if self.chance(0.3):
                self.note("wrap:f-string-lambda")
                inner = f"(lambda: {inner})()"
            inner = f" {inner} " if inner.startswith("{") else inner  # `{{` is an escaped brace
            return f"f'{{{inner}}}'" if "'" not in inner else f'f"{{{inner}}}"'
        if kind == "siblings":
            self.note("wrap:siblings")
            a, b = self.expr(depth + 1), self.expr(depth + 1)
            return f"({a}, {b})"
        if kind == "call":
            self.note("wrap:call")
            return f"k({self.expr(depth + 1)})"
        if kind == "walrus":
            self.note("wrap:walrus")
            return f"(w := {self.read()})"
        if kind == "class-read":
            self.note("read:__class__")
            return self.pick(("__class__", "super()", "(lambda: super())", "(lambda: __class__)"))
        return self.pick(("1", "'s'", "None", "r"))

    # ----- class bodies -------------------------------------------------------------------------
    def binding(self, frames, declared):
        """Statements of the class body that bind one name; (text, name, kind)."""
        n = self.name(plain_only=True)
        free = sorted(set().union(*[f.binds for f in frames if f.kind == "function"]))
        if free and self.chance(0.25):
            n = self.pick(free)
        kinds = [("assign", 6), ("annotate", 3), ("annotate-value", 3), ("global", 2), ("import", 1),
                 ("import-as", 1), ("from-import", 1), ("def", 2), ("class", 1), ("for", 2), ("with", 1),
                 ("except", 1), ("augment", 1), ("delete", 1), ("conditional", 2)]
        if any(f.kind == "function" and n in f.binds for f in frames):
            kinds.append(("nonlocal", 3))
        kind = self.weighted(kinds)
        if n in declared and kind in ("annotate", "annotate-value", "global", "nonlocal"):
            kind = "assign"
        self.note("bind:" + kind)
        value = self.expr(1) if self.chance(0.3) else "1"
        text = {
            "assign": f"{n} = {value}",
            "annotate": f"{n}: int",
            "annotate-value": f"{n}: int = {value}",
            "global": f"global {n}",
            "nonlocal": f"nonlocal {n}",
            "import": f"import {n}" if n in IMPORTABLE else f"import m as {n}",
            "import-as": f"import m as {n}",
            "from-import": f"from m import {n}",
            "def": f"def {n}(self):\n    return {self.expr(1)}",
            "class": f"class {n}:\n    pass",
            "for": f"for {n} in r:\n    pass",
            "with": f"with a as {n}:\n    pass",
            "except": f"try:\n    raise E\nexcept E as {n}:\n    pass",
            "augment": f"try:\n    {n} += 1\nexcept Exception:\n    pass",
            "delete": f"try:\n    del {n}\nexcept NameError:\n    pass",
            "conditional": f"if r:\n    {n} = {value}",
        }[kind]
        return text, n, kind

    def trigger(self):
        """A statement that gives the class its implicit cells."""
        kind = self.weighted([("type-alias", 2), ("generic-alias", 1), ("generic-class", 2), ("generic-method", 2),
                              ("super-method", 3), ("class-method", 2), ("super-comprehension", 1),
                              ("class-comprehension", 1), ("annotation", 3), ("conditional-annotation", 2),
                              ("method-annotation", 2)])
        self.note("trig:" + kind)
        return {
            "type-alias": "type A = int",
            "generic-alias": "type A[T] = T",
            "generic-class": "class D[T]:\n    pass",
            "generic-method": "def g[T](self):\n    return T",
            "super-method": "def s(self):\n    return super()",
            "class-method": "def c(self):\n    return __class__",
            "super-comprehension": "y = [super() for q in r]" if self.chance(0.3) else
                                   "y = [lambda: super() for q in r]",
            "class-comprehension": "y = [__class__ for q in r]",
            "annotation": "x: int",
            "conditional-annotation": "if r:\n    x: int",
            "method-annotation": "def h(self, p: int) -> str:\n    pass",
        }[kind]

    def placed(self, frames, depth):
        """A statement of the class body holding a read of the names in one place."""
        places = [("value", 6), ("statement", 3), ("annotation", 3), ("conditional-annotation", 2),
                  ("annotated-value", 2), ("decorator", 1), ("default", 1), ("keyword-default", 1),
                  ("method-annotation", 1), ("method-return", 1), ("method-body", 3), ("base", 1),
                  ("class-keyword", 1), ("nested-class", 3 if depth < 3 else 0), ("method-bound", 1),
                  ("class-bound", 1), ("alias", 1), ("generic-alias", 1), ("generic-class-body", 1)]
        if self.defaults_313:
            places += [("method-type-default", 2), ("class-type-default", 1)]
        place = self.weighted(places)
        self.note("place:" + place)
        x = self.pick(("x", "y", "z", "cd", "v"))
        e = self.expr(0)
        if place == "value":
            return f"{x} = {e}"
        if place == "statement":
            return e
        if place == "annotation":
            return f"{x}: {e}"
        if place == "conditional-annotation":
            return f"if r:\n    {x}: {e}"
        if place == "annotated-value":
            return f"{x}: int = {e}"
        if place == "decorator":
            return f"@dec({e})\ndef m(self):\n    return 1"
        if place == "default":
            return f"def m(self, p={e}):\n    return p"
        if place == "keyword-default":
            return f"def m(self, *, p={e}):\n    return p"
        if place == "method-annotation":
            return f"def m(self, p: {e}):\n    pass"
        if place == "method-return":
            return f"def m(self) -> {e}:\n    pass"
        if place == "method-body":
            if self.chance(0.3):
                return f"def m(self):\n    v = {e}\n    return v"
            return f"def m(self):\n    return {e}"
        if place == "base":
            return f"class D(base({e})):\n    pass"
        if place == "class-keyword":
            return f"class D(B, k={e}):\n    pass"
        if place == "nested-class":
            self.note(f"nest:{depth + 1}")
            return self.klass(self.pick(("D", "E2", "N")), frames + [Frame("class")], depth + 1)
        if place == "method-bound":
            return f"def m[T: {e}](self):\n    return T"
        if place == "class-bound":
            return f"class D[T: {e}]:\n    pass"
        if place == "alias":
            return f"type X = {e}"
        if place == "generic-alias":
            return f"type X[T] = {e}"
        if place == "generic-class-body":
            return f"class D[U]:\n    {x} = {e}"
        if place == "method-type-default":
            return f"def m[T = {e}](self):\n    return T"
        return f"class D[T = {e}]:\n    pass"

    def body(self, frames, depth):
        """1-6 statements: declarations first, then bindings, reads and triggers in any order."""
        n = self.weighted([(1, 1), (2, 3), (3, 4), (4, 3), (5, 2), (6, 1)])
        declared, heads, rest = set(), [], []
        reads = 0
        for _ in range(n):
            kind = self.weighted([("binding", 3), ("read", 5), ("trigger", 2)])
            if kind == "binding":
                text, name, how = self.binding(frames, declared)
                if how in ("global", "nonlocal"):
                    if name in declared:
                        continue
                    declared.add(name)
                    heads.append(text)
                    continue
                rest.append(text)
                if reads:
                    self.note("bind:after-read")
            elif kind == "read":
                rest.append(self.placed(frames, depth))
                reads += 1
            else:
                rest.append(self.trigger())
        if not reads:
            rest.append(self.placed(frames, depth))
        # an annotated name the class declares global or nonlocal is refused: such pairs are dropped
        out = [s for s in rest if not any(re.search(rf"^(    )?{re.escape(d)}:", s, re.M) for d in declared)]
        return "\n".join(heads + out) or "pass"

    def klass(self, name, frames, depth=1):
        head = f"class {name}:"
        if self.chance(0.1):
            head = f"class {name}[S]:"
            self.note("ctx:generic-self")
        return block(head, self.body(frames, depth))

    # ----- items ------------------------------------------------------------------------------
    def function_bindings(self, frames):
        """(lines, parameters, arguments, bound) of a function around the class."""
        lines, params, args, bound, used = [], [], [], set(), set()
        for _ in range(self.weighted([(0, 3), (1, 4), (2, 2)])):
            n = self.name(plain_only=True)
            free = sorted(set().union(*[f.binds for f in frames if f.kind == "function"]))
            if free and self.chance(0.4):
                n = self.pick(free)
            if n in used:
                continue
            used.add(n)
            outer = [f for f in frames if f.kind == "function" and n in f.binds]
            kinds = [("assign", 4), ("parameter", 3), ("global", 2), ("cell", 3)]
            if outer:
                kinds.append(("nonlocal", 4))
            how = self.weighted(kinds)
            self.note("fn:" + how)
            if how == "global":
                lines.insert(0, f"global {n}")
                continue  # a global binds nothing a `nonlocal` inside finds
            bound.add(n)
            if how == "assign":
                lines.append(f"{n} = 'f-{n}'")
            elif how == "parameter":
                params.append(n)
                args.append(f"'a-{n}'")
            elif how == "cell":
                lines.append(f"{n} = 'c-{n}'")
                lines.append(f"k{len(lines)} = lambda: {n}")
            else:
                lines.insert(0, f"nonlocal {n}")
        return lines, params, args, bound

    def item(self, i):
        context = self.weighted([("module", 4), ("function", 3), ("method", 2), ("class", 2),
                                 ("generic-function", 1), ("generic-class", 1), ("function-function", 1.5),
                                 ("class-class", 1)])
        self.note("ctx:" + context)
        c = f"C{i}" if self.chance(0.7) else self.pick(("C", "K", "Q"))
        res = f"R{i}"
        if context == "module":
            return self.klass(c, []) + f"\n{res} = {c}"
        if context in ("class", "generic-class", "class-class"):
            o = f"O{i}"
            head = f"class {o}[T]:" if context == "generic-class" else f"class {o}:"
            if context == "class-class":
                inner = block("class P:", self.klass(c, [Frame("class"), Frame("class")], 1))
                return block(head, inner) + f"\n{res} = {o}"
            return block(head, self.klass(c, [Frame("class")])) + f"\n{res} = {o}"
        if context == "function-function":
            g_lines, g_params, g_args, g_bound = self.function_bindings([])
            g = Frame("function", g_bound)
            f_lines, params, args, f_bound = self.function_bindings([g])
            f = Frame("function", f_bound)
            inner = "\n".join(f_lines + [self.klass(c, [g, f]), f"return {c}"])
            fdef = block(f"def f({', '.join(params)}):", inner)
            outer = "\n".join(g_lines + [fdef, f"return f({', '.join(args)})"])
            return block(f"def g{i}({', '.join(g_params)}):", outer) + f"\n{res} = g{i}({', '.join(g_args)})"
        f_lines, params, args, f_bound = self.function_bindings([])
        f = Frame("function", f_bound)
        body = "\n".join(f_lines + [self.klass(c, [f]), f"return {c}"])
        if context == "method":
            o = f"O{i}"
            fdef = block(f"def f({', '.join(['self'] + params)}):", body)
            return block(f"class {o}:", fdef) + f"\n{res} = {o}().f({', '.join(args)})"
        tp = "[T]" if context == "generic-function" else ""
        return block(f"def f{i}{tp}({', '.join(params)}):", body) + f"\n{res} = f{i}({', '.join(args)})"

    def module(self):
        items = [self.item(i) for i in range(self.weighted([(1, 4), (2, 3), (3, 2), (4, 1)]))]
        if len(items) > 1:
            self.note("module:several")
        return "\n".join(items) + "\n"


def program(seed, index):
    """(source, sorted feature labels) of program `index` of `seed`."""
    g = Gen(seed, index)
    text = g.module()
    if g.defaults_313 and ("place:method-type-default" in g.features or "place:class-type-default" in g.features):
        g.note("syntax:3.13")
    return text, sorted(g.features)


if __name__ == "__main__":
    import sys
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    for i in range(int(sys.argv[2]) if len(sys.argv) > 2 else 3):
        print(f"# ----- {i}")
        print(program(seed, i)[0])
