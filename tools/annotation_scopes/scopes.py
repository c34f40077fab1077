#!/usr/bin/env python3
"""`super`, `__class__` and the names an annotation binds, in every place an annotation can
stand, against each target's exact release.

    python3 tools/annotation_scopes/scopes.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                              [--only REGEX] [--failures] [--json OUT]
                                              [--sample N] [-j 4]

From 3.14 on an annotation is compiled into an `__annotate__` function of its own, whose one
parameter CPython names `.format` and shows as `format`, and which sees the class around it
through the free names `__classdict__`, `__conditional_annotations__` and `__class__`. Each
probe is one module holding one expression in one annotation:

- the expression: a use of `super` or `__class__` (USES: the zero-argument attribute, a method
  call, a bare call, the one- and two-argument forms, starred and keyword arguments, `super`
  and `__class__` alone) inside one wrapper (WRAPPERS: none, each kind of comprehension in its
  element, condition and first iterable, nested comprehensions, generator expressions,
  lambdas with and without parameters, f-strings nested and in a format spec, and a few forms
  CPython refuses in an annotation: a walrus, `yield`, `await`); or a way of binding a name
  inside the annotation (BINDINGS: comprehension variables at each depth, a walrus in a
  comprehension, lambda parameters of every kind, and loads beside them) with one name the
  annotation function holds (NAMES: `format`, `__classdict__`, `__conditional_annotations__`,
  `__class__`, `super`, and spellings NFKC turns into them);
- the place (PLACES: a class body's annotations, simple and under each compound statement,
  of names, attributes and subscripts; a method's parameters of every kind and its return,
  async and generic methods, a method's own local annotations; functions and classes nested
  in methods, functions and classes several deep; type-parameter bounds and defaults and
  `type` aliases; a method whose parameter is named `super`; and at module level, where no
  class is there, as controls);
- for a place inside a class, the class's form (FORMS: plain, generic, with bases,
  decorated) and what else its body names (EXTRAS: `format`, `__classdict__`,
  `__conditional_annotations__`, `super` and `__class__`, assigned, annotated or declared,
  and `super` bound at module level).

Every expression stands in every place in a plain class without extras; the uses without a
wrapper, and the bindings of CROSSED_BINDINGS with the names of CROSSED_NAMES, stand in each
form and with each extra too, and the chief of them (FULL_USES, FULL_BINDINGS) in every pair of
a form and an extra. The probes are compiled by tulo for each target (BIN, default
build/release/tulo) and judged against the target's exact release by the release judge
(../release_judge/releases.py: code objects field by field and Debian's marshal bytes, written
in a fresh process, where its code objects are the target's; a source CPython refuses must be
refused, and one on which every reference build fails, raising SystemError or dying, is
CPython's verdict where tulo refuses it). 3.12 and 3.13, which evaluate annotations where they
stand, are the controls.

The tables give per dimension (use or binding, wrapper or name, place, form, extra) and target
how many probes tulo writes as the exact release does; then each target's verdicts.
--failures prints each probe that differs; --json keeps every probe's verdict.
"""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "intern_tables"))
sys.path.insert(0, os.path.join(ROOT, "tools", "mangled_names"))
sys.path.insert(0, os.path.join(ROOT, "tools", "release_judge"))
import probe_tables  # noqa: E402
import releases  # noqa: E402
from places import lines_at, tulo_outcomes, write_probes  # noqa: E402  (tools/mangled_names)

# (label, expression): the uses of `super` and `__class__`; `A` is the class around them.
USES = [
    ("super().x", "super().x"),
    ("super().x()", "super().x()"),
    ("super().x(1)", "super().x(1, k=2)"),
    ("super().x.y", "super().x.y"),
    ("super().x[0]", "super().x[0]"),
    ("super()", "super()"),
    ("super().__class__", "super().__class__"),
    ("super(A,a).x", "super(A, a).x"),
    ("super(A,a).x()", "super(A, a).x()"),
    ("super(a).x", "super(a).x"),
    ("super(*a).x", "super(*a).x"),
    ("super(k=1).x", "super(k=1).x"),
    ("(super)().x", "(super)().x"),
    ("super", "super"),
    ("__class__", "__class__"),
    ("__class__.x", "__class__.x"),
]

# (label, template, since): $U is the use; the wrappers CPython refuses in an annotation are
# verdict rows.
WRAPPERS = [
    ("bare", "$U", 12),
    ("tuple", "($U, 0)", 12),
    ("subscript", "a[$U]", 12),
    ("call", "f($U)", 12),
    ("conditional", "$U if a else b", 12),
    ("list", "[$U for _ in a]", 12),
    ("set", "{$U for _ in a}", 12),
    ("dict", "{_: $U for _ in a}", 12),
    ("list-condition", "[_ for _ in a if $U]", 12),
    ("list-iterable", "[_ for _ in $U]", 12),
    ("list-second-iterable", "[_ for b in a for _ in $U]", 12),
    ("nested-list", "[[$U for _ in b] for c in a]", 12),
    ("generator", "($U for _ in a)", 12),
    ("generator-iterable", "(_ for _ in $U)", 12),
    ("lambda", "lambda: $U", 12),
    ("lambda-parameter", "lambda s: $U", 12),
    ("lambda-default", "lambda s=$U: s", 12),
    ("list-of-lambdas", "[lambda: $U for _ in a]", 12),
    ("lambda-in-list", "[(lambda s: $U) for _ in a]", 12),
    ("f-string", "f'{$U}'", 12),
    ("nested-f-string", "f'{f\"{$U}\"}'", 12),
    ("f-string-spec", "f'{a:{$U}}'", 12),
    ("f-string-in-list", "[f'{$U}' for _ in a]", 12),
    ("walrus", "(z := $U)", 12),
    ("yield", "(yield $U)", 12),
    ("await", "(await $U)", 12),
]

# (label, text): the names an annotation function holds, and spellings NFKC turns into them.
NAMES = [
    ("format", "format"),
    ("format(fw)", "\uff46ormat"),           # fullwidth f
    ("format(math)", "\U0001d41f\U0001d428rmat"),  # mathematical bold f, o
    ("__classdict__", "__classdict__"),
    ("__classdict__(fw)", "__\uff43lassdict__"),
    ("__conditional_annotations__", "__conditional_annotations__"),
    ("__class__", "__class__"),
    ("super", "super"),
    ("fmt", "fmt"),                          # a name of no meaning there, as the control
]
# How the probes of an expression meet the class forms and extras around a place in a class:
# "full", every form with every extra; "each", every form without extras and every extra in a
# plain class; else the plain class alone. The uses without a wrapper go "each", the chief two
# "full"; the bindings of CROSSED_BINDINGS with the names of CROSSED_NAMES "each", those of
# FULL_BINDINGS "full".
FULL_USES = ("super().x", "__class__")
CROSSED_NAMES = ("format", "format(fw)", "__classdict__")
CROSSED_BINDINGS = ("list", "dict", "lambda-in-list", "walrus", "lambda-parameter", "load", "inner-depth-2")
FULL_BINDINGS = ("list", "walrus")

# (label, template): $N is the name.
BINDINGS = [
    ("list", "[$N for $N in b]"),
    ("list-used-twice", "[($N, $N) for $N in b]"),
    ("set", "{$N for $N in b}"),
    ("dict", "{$N: 1 for $N in b}"),
    ("dict-value", "{k: $N for k, $N in b}"),
    ("tuple-target", "[$N for ($N, c) in b]"),
    ("starred-target", "[$N for (*$N,) in b]"),
    ("second-clause", "[$N for c in b for $N in c]"),
    ("inner-depth-2", "[[$N for $N in c] for c in b]"),
    ("outer-depth-2", "[[$N for c in $N] for $N in b]"),
    ("depth-3", "[[[$N for $N in d] for d in c] for c in b]"),
    ("condition", "[c for $N in b if $N]"),
    ("lambda-in-list", "[(lambda: $N) for $N in b]"),
    ("generator", "($N for $N in b)"),
    ("list-in-generator", "([$N for $N in c] for c in b)"),
    ("walrus", "[($N := 1) for _ in b]"),
    ("walrus-used", "[($N := c) for c in b if $N]"),
    ("walrus-nested", "[[($N := 1) for _ in c] for c in b]"),
    ("lambda-parameter", "lambda $N: $N"),
    ("lambda-default", "lambda $N=1: $N"),
    ("lambda-keyword-only", "lambda *, $N: $N"),
    ("lambda-varargs", "lambda *$N: $N"),
    ("lambda-kwargs", "lambda **$N: $N"),
    ("lambda-free", "lambda: $N"),
    ("load", "$N"),
    ("load-beside-list", "($N, [$N for $N in b])"),
    ("list-then-load", "([$N for $N in b], $N)"),
    ("list-iterating-it", "[c for c in $N]"),
    ("f-string", "f'{[$N for $N in b]}'"),
    ("super-beside", "([$N for $N in b], super().x)"),
]


class Place:
    """A place: TEMPLATE, a module with the expression at $E. $C stands for the class around it
    (its form's lines at the indentation of $C's line) and $X for the extra lines of that
    class's body; a place without $C is outside any class. SINCE: the first minor release with
    its syntax."""

    def __init__(self, key, template, since=12):
        self.key, self.template, self.since = key, template, since
        self.in_class = "$C" in template


PLACES = [
    # a class body's annotations
    Place("body", "$C\n    $X\n    a: $E\n"),
    Place("body-value", "$C\n    $X\n    a: $E = 1\n"),
    Place("body-second", "$C\n    $X\n    a: int\n    b: $E\n"),
    Place("body-attribute", "$C\n    $X\n    a.b: $E\n"),
    Place("body-subscript", "$C\n    $X\n    a[0]: $E = 1\n"),
    Place("body-parenthesized", "$C\n    $X\n    (a): $E\n"),
    Place("body-if", "$C\n    $X\n    if a:\n        b: $E\n"),
    Place("body-elif", "$C\n    $X\n    if a:\n        pass\n    elif c:\n        b: $E\n"),
    Place("body-else", "$C\n    $X\n    if a:\n        pass\n    else:\n        b: $E\n"),
    Place("body-for", "$C\n    $X\n    for i in a:\n        b: $E\n"),
    Place("body-for-else", "$C\n    $X\n    for i in a:\n        pass\n    else:\n        b: $E\n"),
    Place("body-while", "$C\n    $X\n    while a:\n        b: $E\n"),
    Place("body-while-else", "$C\n    $X\n    while a:\n        break\n    else:\n        b: $E\n"),
    Place("body-try", "$C\n    $X\n    try:\n        b: $E\n    except E:\n        pass\n"),
    Place("body-except", "$C\n    $X\n    try:\n        pass\n    except E as e:\n        b: $E\n"),
    Place("body-except-star", "$C\n    $X\n    try:\n        pass\n    except* E:\n        b: $E\n"),
    Place("body-try-else", "$C\n    $X\n    try:\n        pass\n    except E:\n        pass\n    else:\n        b: $E\n"),
    Place("body-finally", "$C\n    $X\n    try:\n        pass\n    finally:\n        b: $E\n"),
    Place("body-with", "$C\n    $X\n    with a as c:\n        b: $E\n"),
    Place("body-match", "$C\n    $X\n    match a:\n        case 1:\n            b: $E\n"),
    Place("body-nested-blocks", "$C\n    $X\n    if a:\n        for i in c:\n            with d:\n                b: $E\n"),
    Place("body-after-conditional", "$C\n    $X\n    if a:\n        c: int\n    b: $E\n"),
    # methods
    Place("parameter", "$C\n    $X\n    def m(self, p: $E):\n        pass\n"),
    Place("first-parameter", "$C\n    $X\n    def m(p: $E):\n        pass\n"),
    Place("positional-only", "$C\n    $X\n    def m(self, p: $E, /):\n        pass\n"),
    Place("default", "$C\n    $X\n    def m(self, p: $E = 1):\n        pass\n"),
    Place("keyword-only", "$C\n    $X\n    def m(self, *, p: $E):\n        pass\n"),
    Place("varargs", "$C\n    $X\n    def m(self, *p: $E):\n        pass\n"),
    Place("kwargs", "$C\n    $X\n    def m(self, **p: $E):\n        pass\n"),
    Place("return", "$C\n    $X\n    def m(self) -> $E:\n        pass\n"),
    Place("return-no-parameters", "$C\n    $X\n    def m() -> $E:\n        pass\n"),
    Place("return-and-parameter", "$C\n    $X\n    def m(self, p: int) -> $E:\n        pass\n"),
    Place("async-return", "$C\n    $X\n    async def m(self) -> $E:\n        pass\n"),
    Place("decorated-method", "$C\n    $X\n    @staticmethod\n    def m(p: $E):\n        pass\n"),
    Place("generic-method", "$C\n    $X\n    def m[T](self) -> $E:\n        pass\n"),
    Place("generic-method-parameter", "$C\n    $X\n    def m[T](self, p: $E):\n        pass\n"),
    Place("method-local", "$C\n    $X\n    def m(self):\n        a: $E = 1\n        return a\n"),
    Place("method-local-if", "$C\n    $X\n    def m(self):\n        if a:\n            b: $E\n"),
    Place("parameter-named-super", "$C\n    $X\n    def m(self, super, p: $E):\n        pass\n"),
    Place("parameter-named-format", "$C\n    $X\n    def m(format) -> $E:\n        pass\n"),
    # nested functions and classes
    Place("function-in-method", "$C\n    $X\n    def m(self):\n        def g() -> $E:\n            pass\n"),
    Place("function-in-method-parameter",
          "$C\n    $X\n    def m(self):\n        def g(s, p: $E):\n            pass\n"),
    Place("function-in-function-in-method",
          "$C\n    $X\n    def m(self):\n        def g():\n            def h(p: $E):\n                pass\n"),
    Place("method-using-super",
          "$C\n    $X\n    def m(self):\n        super().m()\n        def g() -> $E:\n            pass\n"),
    Place("class-in-method", "$C\n    $X\n    def m(self):\n        class D:\n            a: $E\n"),
    Place("class-in-method-method",
          "$C\n    $X\n    def m(self):\n        class D:\n            def n(self) -> $E:\n                pass\n"),
    Place("class-in-class", "$C\n    $X\n    class D:\n        a: $E\n"),
    Place("method-of-class-in-class", "$C\n    $X\n    class D:\n        def n(self, p: $E):\n            pass\n"),
    Place("class-in-function", "def f():\n    $C\n        $X\n        a: $E\n"),
    Place("class-in-function-method", "def f():\n    $C\n        $X\n        def m(self) -> $E:\n            pass\n"),
    Place("class-in-function-with-super",
          "def f():\n    super = 1\n    $C\n        $X\n        a: $E\n"),
    Place("class-in-function-in-function",
          "def f():\n    def g():\n        $C\n            $X\n            a: $E\n"),
    Place("class-in-function-in-class",
          "class O:\n    def f(self):\n        $C\n            $X\n            a: $E\n"),
    # type parameters and aliases
    Place("method-bound", "$C\n    $X\n    def m[T: $E](self):\n        pass\n"),
    Place("method-default", "$C\n    $X\n    def m[T = $E](self):\n        pass\n", since=13),
    Place("class-bound", "$C\n    $X\n    class D[T: $E]:\n        pass\n"),
    Place("alias", "$C\n    $X\n    type X = $E\n"),
    Place("alias-bound", "$C\n    $X\n    type X[T: $E] = int\n"),
    # no class: the controls
    Place("module", "a: $E\n"),
    Place("module-if", "if a:\n    b: $E\n"),
    Place("function-parameter", "def f(s, p: $E):\n    pass\n"),
    Place("function-return", "def f(s) -> $E:\n    pass\n"),
    Place("function-in-function", "def f(s):\n    def g(p: $E):\n        pass\n"),
    Place("module-alias", "type X = $E\n"),
    Place("module-bound", "def f[T: $E]():\n    pass\n"),
]

# (label, lines): the class's header, a decorator above it where decorated.
FORMS = [
    ("plain", "class A:"),
    ("generic", "class A[T]:"),
    ("bases", "class A(B):"),
    ("decorated", "@d\nclass A:"),
]

# (label, lines of the class body, lines before everything at module level)
EXTRAS = [
    ("none", "", ""),
    ("format-annotated", "format: int", ""),
    ("format-assigned", "format = 1", ""),
    ("format-method", "def format(self):\n    pass", ""),
    ("classdict-assigned", "__classdict__ = 1", ""),
    ("classdict-annotated", "__classdict__: int", ""),
    ("classdict-loaded", "c = __classdict__", ""),
    ("classdict-global", "global __classdict__", ""),
    ("conditional-assigned", "__conditional_annotations__ = 1", ""),
    ("conditional-annotated", "__conditional_annotations__: int", ""),
    ("super-assigned", "super = 1", ""),
    ("super-global", "global super", ""),
    ("class-assigned", "__class__ = 1", ""),
    ("super-at-module", "", "super = 1"),
]


def build(place, expression, form, extra):
    """The module of one probe."""
    out = []
    if extra[2]:
        out.append(extra[2])
    for line in place.template.replace("$E", expression).split("\n"):
        stripped = line.lstrip(" ")
        pad = line[:len(line) - len(stripped)]
        if stripped == "$C":
            out.append(lines_at(form[1], pad))
        elif stripped == "$X":
            if extra[1]:
                out.append(lines_at(extra[1], pad))
        else:
            out.append(line)
    return "\n".join(out)


class Probe:
    def __init__(self, parts, source):
        self.parts, self.source = parts, source

    def key(self):
        return "/".join(self.parts)


def probes_of(version):
    """Every probe of a target: keys use/wrapper/place/form/extra (the uses of super and
    __class__) and binding/name/place/form/extra (the names an annotation binds)."""
    minor = int(version.split(".")[1])
    plain, none = FORMS[0], EXTRAS[0]
    out = []

    def add(use_label, wrap_label, expression, place, crossing):
        if place.since > minor:
            return
        if not place.in_class or crossing is None:
            around = [(plain, none)]
        elif crossing == "full":
            around = [(form, extra) for form in FORMS for extra in EXTRAS]
        else:
            around = [(form, none) for form in FORMS] + [(plain, extra) for extra in EXTRAS[1:]]
        for form, extra in around:
            out.append(Probe((use_label, wrap_label, place.key, form[0], extra[0]),
                             build(place, expression, form, extra)))

    for place in PLACES:
        for use_label, use in USES:
            for wrap_label, wrapper, since in WRAPPERS:
                if since <= minor:
                    crossing = None if wrap_label != "bare" else "full" if use_label in FULL_USES else "each"
                    add(use_label, wrap_label, wrapper.replace("$U", use), place, crossing)
        for binding_label, binding in BINDINGS:
            for name_label, name in NAMES:
                crossed = name_label in CROSSED_NAMES and binding_label in CROSSED_BINDINGS
                crossing = None if not crossed else "full" if binding_label in FULL_BINDINGS else "each"
                add("bind:" + binding_label, name_label, binding.replace("$N", name), place, crossing)
    return out


def outcome(record):
    """The judge's class of a probe; "both-refuse" where every reference build fails on it (the
    compiler raises SystemError or dies) and tulo refuses it too."""
    if record["cls"] != "reference-disagreement" or not (record.get("key") or "").startswith("reference fails"):
        return record["cls"]
    return "both-refuse" if record["tulo"] == "refused" else "tulo-accepts"


def run_target(version, probes, tulo, sample=1):
    """{key: {outcome, source, detail}}: tulo compiles the probes and the release judge judges
    each against the exact release (outcome: the judge's class)."""
    root = tempfile.mkdtemp(prefix=f"tulo-annotation-scopes-{version}-")
    try:
        paths = write_probes(root, [probe.source for probe in probes])
        written = tulo_outcomes(tulo, version, root, paths)
        records = releases.judge(version, paths, written, sample=sample)
        results = {}
        for probe, path in zip(probes, paths):
            r = records[path]
            results[probe.key()] = {"source": probe.source, "outcome": outcome(r), "key": r.get("key") or "",
                                    "detail": "\n".join((r.get("detail") or "").splitlines()[:4])}
        return results
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = probe_tables.arguments(__doc__, "use/wrapper/place/form/extra")
    ap.add_argument("--sample", type=int, default=1, help="the judge's --sample (3.14, 3.15)")
    args = ap.parse_args()
    releases.require_oracle()
    results = probe_tables.run_all(args, probes_of,
                                   lambda v, probes, tulo: run_target(v, probes, tulo, args.sample))
    uses = [u for u, _ in USES] + ["bind:" + b for b, _ in BINDINGS]
    wrappers = [w for w, _, _ in WRAPPERS] + [n for n, _ in NAMES]
    probe_tables.print_tables(results, [("use or binding", 0, uses), ("wrapper or name", 1, wrappers),
                                        ("place", 2, [p.key for p in PLACES]), ("form", 3, [f for f, _ in FORMS]),
                                        ("extra", 4, [e for e, _, _ in EXTRAS])])
    if args.failures:
        for v, mine in results.items():
            for k, r in mine.items():
                if r["outcome"] not in probe_tables.GOOD:
                    print(f"\n{v} {k}: {r['outcome']} {r['key']}\n{r['detail']}\n{r['source']}", end="")
        args.failures = False
    return probe_tables.finish(args, results)


if __name__ == "__main__":
    sys.exit(main())
