#!/usr/bin/env python3
"""A class body's implicit cells (`__classdict__`, `__class__`, `__conditional_annotations__`)
read from the scopes inside it, against every reference build and each target's exact release.

    python3 tools/class_cells/table.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                       [--only REGEX] [--failures] [--json OUT] [--out DIR]
                                       [--patterns] [--sample N] [-j 3]

A probe is one module: a class `C` whose body binds one name (NAMES: the three, and `cd` as the
control) in one way (BINDINGS: every binding statement and target, `global`, `nonlocal`, a bare
load, a binding after the read or under `if`, none), holding one read of the name (WRAPPERS: the
name alone, each kind of inlined comprehension in its element, condition and first and later
iterables, nested comprehensions, generator expressions, lambdas, f-strings) in one place of the
body (PLACES: an assignment's value, an expression statement, the annotation or value of an
annotated assignment, a decorator, defaults, a method's annotations and body, a nested class's
base, keyword and body, type-parameter bounds and defaults, `type` aliases), with the class in
one context (CONTEXTS: the module, classes, functions, methods, generic functions and classes,
several deep), whose function binds the name in one way (SCOPES: not at all, assigned, as a
parameter, `global`, a cell, free from a function around it, `nonlocal`). The groups of KEYS
cross them: every binding with every wrapper; the chief bindings and wrappers in every place;
the chief bindings and wrappers in every context and function scope; the chief places in the
function contexts; and the groups `error-*`, a few of each beside a statement the code generator
refuses (ERRORS: `break` first or last in the module, first or last in the class body, in a
method, right after the class), where the code generator meets that error before or after the
failure the probe may hold, and tulo must name the one the release meets first (a refusal that
names a failure of the release where the release refuses the source is "other-text").

Every probe is compiled by every reference build (BUILDS: 3.12.1, 3.12.7, 3.13.0, 3.13.2,
3.13.15, 3.14.2, 3.14.8, 3.15.0rc1, 3.15.0; the native and Debian builds in a forked child per
probe, pyodide's in one process per batch, started again after a probe it dies on, which is then
compiled alone, and run a second time in the reverse order: a probe whose outcome moves with
its neighbours is compiled alone), which compiles it, raises SystemError (its text; a
`_PyST_GetScope` text up to the address that follows the unit's name) or crashes. The target's
verdict follows the exact release (docs/compatibility.md): 3.12.14 is 3.12.7 (gh-145701, the fix
of class-scope comprehensions reading `__classdict__`, is in no 3.12 release); 3.13.15 is
Debian's 3.13.15; 3.14.5 and 3.15.0rc2 are pyodide's 3.14.2 and 3.15.0rc1, except where those
fail and the probe holds the shape of a listed change the target has (gh-145701, the
class-scope comprehension, is in 3.14.4), or the later build compiles it (a failure the exact
release keeps is compiled as the later release compiles it) or refuses it (an error the later
release meets in the same source) or dies (the release dies:
pyodide's WebAssembly reads the memory a native build faults on, and raises SystemError with
what it read there): there the later build's verdict is the release's. tulo compiles each probe for each target: where the target compiles it,
the release judge compares tulo's .pyc with it (../release_judge/releases.py: code objects,
Debian's bytes where they are the target's); where it raises SystemError, tulo must refuse
with that text; where it dies, with a text of its own naming the release ("Python 3.13.15
cannot compile ..."); where it refuses, tulo must refuse. Every .pyc tulo writes is run by the
native builds of its line (3.12.1; 3.13.0 and 3.13.15; 3.14.8; 3.15.0), each in a forked
child: none may die.

The tables give per dimension and target how many probes tulo gets right; then per target the
verdicts and tulo's outcomes. --patterns prints every combination of the builds' outcomes with
its count, an example and tulo's outcomes; --failures each probe tulo gets wrong; --json every
probe's row.
"""
import collections
import concurrent.futures
import contextlib
import os
import re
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
from restarting import run_restarting  # noqa: E402  (tools/class_cells)
from places import lines_at, tulo_outcomes, write_probes  # noqa: E402  (tools/mangled_names)

INSIDE = os.path.join(HERE, "inside.py")

# (label, kind, minor): every reference build, oldest first in each line.
BUILDS = [("3.12.1", "native", "3.12"), ("3.12.7", "pyodide", "3.12"), ("3.13.0", "native", "3.13"),
          ("3.13.2", "pyodide", "3.13"), ("3.13.15", "debian", "3.13"), ("3.14.2", "pyodide", "3.14"),
          ("3.14.8", "debian", "3.14"), ("3.15.0rc1", "pyodide", "3.15"), ("3.15.0", "debian", "3.15")]
# Per target: the build the exact release follows, the later build that decides where it fails
# (None: no later release of the line compiles what it fails on), and the builds that run
# tulo's files.
RELEASES = {"3.12": ("3.12.7", None, ("3.12.1",)),
            "3.13": ("3.13.15", None, ("3.13.0", "3.13.15")),
            "3.14": ("3.14.2", "3.14.8", ("3.14.8",)),
            "3.15": ("3.15.0rc1", "3.15.0", ("3.15.0",))}

# (label, text)
NAMES = [("classdict", "__classdict__"), ("class", "__class__"),
         ("conditional", "__conditional_annotations__"), ("control", "cd")]

# (label, lines of the class body before the read, lines after it); $N is the name. Each runs
# in the namespace inside.py gives (`r`, `a`, `E`, the modules `m` and $N).
BINDINGS = [
    ("none", "", ""),
    ("assign", "$N = 1", ""),
    ("annotate", "$N: int", ""),
    ("annotate-value", "$N: int = 1", ""),
    ("augment", "try:\n    $N += 1\nexcept NameError:\n    pass", ""),
    ("delete", "try:\n    del $N\nexcept NameError:\n    pass", ""),
    ("import", "import $N", ""),
    ("import-as", "import m as $N", ""),
    ("from-import", "from m import $N", ""),
    ("def", "def $N():\n    pass", ""),
    ("class", "class $N:\n    pass", ""),
    ("global", "global $N", ""),
    ("nonlocal", "nonlocal $N", ""),
    ("for", "for $N in r:\n    pass", ""),
    ("with", "with a as $N:\n    pass", ""),
    ("except", "try:\n    raise E\nexcept E as $N:\n    pass", ""),
    ("match", "match r:\n    case $N:\n        pass", ""),
    ("match-star", "match r:\n    case [*$N]:\n        pass", ""),
    ("walrus", "($N := 1)", ""),
    ("type-alias", "type $N = int", ""),
    ("comprehension-target", "[0 for $N in r]", ""),
    ("load", "$N", ""),
    ("conditional", "if r:\n    $N = 1", ""),
    ("assign-after", "", "$N = 1"),
    ("load-after", "", "$N"),
    ("comprehension-target-after", "", "[0 for $N in r]"),
]

# (label, template): $N is the name; the expression read in the class body's place.
WRAPPERS = [
    ("bare", "$N"),
    ("list", "[$N for q in r]"),
    ("set", "{$N for q in r}"),
    ("dict-key", "{$N: q for q in r}"),
    ("dict-value", "{q: $N for q in r}"),
    ("condition", "[q for q in r if $N]"),
    ("first-iterable", "[q for q in ($N,)]"),
    ("later-iterable", "[q for p in r for q in ($N,)]"),
    ("nested", "[[$N for q in r] for p in r]"),
    ("nested-condition", "[[q for q in r if $N] for p in r]"),
    ("nested-iterable", "[[q for q in ($N,)] for p in r]"),
    ("generator", "($N for q in r)"),
    ("generator-iterable", "(q for q in ($N,))"),
    ("generator-in-list", "[($N for q in r) for p in r]"),
    ("list-in-generator", "([$N for q in r] for p in r)"),
    ("lambda", "lambda: $N"),
    ("lambda-default", "lambda p=$N: p"),
    ("lambda-in-list", "[lambda: $N for q in r]"),
    ("list-in-lambda", "lambda: [$N for q in r]"),
    ("f-string", "f'{$N}'"),
    ("f-string-in-list", "[f'{$N}' for q in r]"),
    ("list-in-f-string", "f'{[$N for q in r]}'"),
]


class Place:
    """A statement of the class body holding the expression $E; SINCE: the first minor release
    with its syntax."""

    def __init__(self, key, template, since=12):
        self.key, self.template, self.since = key, template, since


PLACES = [
    Place("value", "x = $E"),
    Place("statement", "$E"),
    Place("if", "if r:\n    x = $E"),
    Place("annotation", "x: $E"),
    Place("annotated-value", "x: int = $E"),
    Place("decorator", "@$E\ndef m(self):\n    pass"),
    Place("default", "def m(self, p=$E):\n    pass"),
    Place("keyword-default", "def m(self, *, p=$E):\n    pass"),
    Place("method-annotation", "def m(self, p: $E):\n    pass"),
    Place("method-return", "def m(self) -> $E:\n    pass"),
    Place("method-body", "def m(self):\n    return $E"),
    Place("base", "class D($E):\n    pass"),
    Place("class-keyword", "class D(k=$E):\n    pass"),
    Place("nested-class-body", "class D:\n    x = $E"),
    Place("generic-class-body", "class D[U]:\n    x = $E"),
    Place("method-bound", "def m[T: $E](self):\n    pass"),
    Place("method-type-default", "def m[T = $E](self):\n    pass", since=13),
    Place("class-bound", "class D[T: $E]:\n    pass"),
    Place("alias", "type X = $E"),
    Place("generic-alias", "type X[T] = $E"),
]


class Context:
    """Where class C stands: TEMPLATE with $C for the class (at that line's indentation), $F for
    the lines of the function around it that bind the name, $G for those of a function around
    that one, $P for that function's parameters and $A for its call's arguments; FUNCTION: it
    has a function whose SCOPES apply."""

    def __init__(self, key, template, since=12):
        self.key, self.template, self.since = key, template, since
        self.function = "$F" in template
        self.outer = "$G" in template


CONTEXTS = [
    Context("module", "$C"),
    Context("module-scope", "$F\n$C"),  # the module binds the name
    Context("class", "class O:\n    $C"),
    Context("class-class", "class O:\n    class P:\n        $C"),
    Context("generic-class", "class O[T]:\n    $C"),
    Context("function", "def f($P):\n    $F\n    $C\nf($A)"),
    Context("method", "class O:\n    def f(self$P):\n        $F\n        $C\nO().f($A)"),
    Context("function-class", "def f($P):\n    $F\n    class O:\n        $C\nf($A)"),
    Context("generic-function", "def f[T]($P):\n    $F\n    $C\nf($A)"),
    Context("function-function", "def g():\n    $G\n    def f($P):\n        $F\n        $C\n    f($A)\ng()"),
]

# (label, parameter, lines of f, lines of g, binds): how the function around the class binds
# the name; `binds`: a `nonlocal` of the class finds the binding.
SCOPES = [
    ("none", False, "", "", False),
    ("assign", False, "$N = 1", "", True),
    ("parameter", True, "", "", True),
    ("global", False, "global $N", "", False),
    ("cell", False, "$N = 1\nk = lambda: $N", "", True),
    ("outer", False, "", "$N = 1", True),
    ("outer-nonlocal", False, "nonlocal $N", "$N = 1", True),
]

# (label, where): a statement the code generator refuses (`break` outside a loop) beside the
# read, where the code generator meets it before or after the failure a probe may hold: first
# or last in the module, first or last in the class body, in a method's body, right after the
# class.
ERRORS = [("first", "module-first"), ("class-first", "class-first"), ("class-last", "class-last"),
          ("method", "class-last"), ("after-class", "after-class"), ("last", "module-last")]
ERROR_STATEMENT = "break"

# A comprehension of the class body that binds the name itself, with a read of it inside (the
# groups `own*`). (label, template): $R is the read (OWN_READS), $N the name.
OWN_BINDINGS = [
    ("target", "[$R for $N in r]"),
    ("set-target", "{$R for $N in r}"),
    ("dict-target", "{q: $R for $N in r}"),
    ("later-target", "[$R for q in r for $N in r]"),
    ("tuple-target", "[$R for ($N, q) in r]"),
    ("starred-target", "[$R for [*$N] in r]"),
    ("nested-target", "[[$R for $N in r] for q in r]"),
    ("outer-target", "[[$R for q in r] for $N in r]"),
    ("deep-target", "[[[$R for q in r] for p in r] for $N in r]"),
    ("both-targets", "[[$R for $N in r] for $N in r]"),
    ("generator-target", "($R for $N in r)"),
    ("list-in-generator", "([$R for $N in r] for q in r)"),
    ("generator-in-list", "[($R for $N in r) for q in r]"),
    ("list-in-lambda", "lambda: [$R for $N in r]"),
    ("walrus", "[($N := q) for q in r if $R]"),
]
# (label, template): the read inside the binding comprehension.
OWN_READS = [
    ("bare", "$N"),
    ("lambda", "(lambda: $N)"),
    ("lambda-call", "(lambda: $N)()"),
    ("lambda-lambda", "(lambda: lambda: $N)"),
    ("lambda-default", "(lambda p=$N: p)"),
    ("generator", "($N for _ in r)"),
    ("lambda-in-generator", "((lambda: $N) for _ in r)"),
    ("generator-in-lambda", "(lambda: ($N for _ in r))"),
    ("list", "[$N for _ in r]"),
    ("lambda-in-list", "[(lambda: $N) for _ in r]"),
    ("f-string", "f'{$N}'"),
    ("f-string-lambda", "f'{(lambda: $N)()}'"),
    ("super-lambda", "(lambda: super())"),
]
# (label, lines of the class body before the comprehension, lines after it): every way the
# class gets its implicit cells (and the class binding the name itself).
OWN_CELLS = [
    ("cell-none", "", ""),
    ("cell-type-alias", "type A = int", ""),
    ("cell-generic-class", "class D[T]:\n    pass", ""),
    ("cell-generic-method", "def m[T](self):\n    pass", ""),
    ("cell-super-method", "def m(self):\n    return super()", ""),
    ("cell-class-method", "def m(self):\n    return __class__", ""),
    ("cell-super-comprehension", "z = [super() for _ in r]", ""),
    ("cell-class-comprehension", "z = [__class__ for _ in r]", ""),
    ("cell-classdict-comprehension", "z = [__classdict__ for _ in r]", ""),
    ("cell-lambda-comprehension", "z = [(lambda: __class__) for _ in r]", ""),
    ("cell-annotation", "x: int", ""),
    ("cell-conditional-annotation", "if r:\n    x: int", ""),
    ("cell-method-annotation", "def m(self, p: int):\n    pass", ""),
    ("cell-bind", "$N = 1", ""),
    ("cell-global", "global $N", ""),
    ("cell-type-alias-after", "", "type A = int"),
    ("cell-super-method-after", "", "def m(self):\n    return super()"),
    ("cell-annotation-after", "", "x: int"),
    ("cell-bind-after", "", "$N = 1"),
]
CHIEF_OWN_BINDINGS = ("target", "nested-target", "outer-target", "generator-in-list")
CHIEF_OWN_READS = ("lambda", "generator", "list", "f-string-lambda")
CHIEF_OWN_CELLS = ("cell-none", "cell-type-alias", "cell-generic-method", "cell-super-method",
                   "cell-super-comprehension", "cell-annotation", "cell-bind", "cell-global")
FEW_OWN_CELLS = ("cell-none", "cell-type-alias", "cell-super-method")


def own_wrappers():
    """(label, template) of every binding comprehension with every read in it."""
    return [(f"own-{b}+{r}", bt.replace("$R", rt)) for b, bt in OWN_BINDINGS for r, rt in OWN_READS]


CHIEF_BINDINGS = ("none", "assign", "annotate", "global", "load", "delete", "import", "nonlocal")
CHIEF_WRAPPERS = ("bare", "list", "condition", "later-iterable", "nested", "generator", "lambda", "lambda-in-list",
                  "f-string-in-list")
CHIEF_PLACES = ("value", "annotation", "decorator", "default", "method-annotation", "method-body", "base",
                "method-bound", "alias", "generic-class-body")
FEW_BINDINGS = ("none", "assign", "global", "load")
FEW_WRAPPERS = ("bare", "list", "lambda")
FEW_CONTEXTS = ("class", "function", "method", "function-class")
ERROR_BINDINGS = ("none", "assign", "global")
ERROR_WRAPPERS = ("list", "lambda", "lambda-in-list")
ERROR_PLACES = ("value", "annotation", "method-annotation", "method-bound", "base")
ERROR_CONTEXTS = ("module", "class", "function", "method")


def fill(template, marks):
    """The template with each line that is only a mark replaced by its lines (indented as the
    mark, dropped where empty), and the other marks replaced in place."""
    out = []
    for line in template.split("\n"):
        stripped = line.strip()
        if stripped in marks:
            if marks[stripped]:
                out.append(lines_at(marks[stripped], line[:len(line) - len(line.lstrip())]))
            continue
        for mark, text in marks.items():
            line = line.replace(mark, text)
        out.append(line)
    return "\n".join(out)


def build(name, binding, wrapper, place, context, scope, error=None):
    expression = wrapper[1].replace("$N", name[1])
    before, after = binding[1].replace("$N", name[1]), binding[2].replace("$N", name[1])
    label, where = error or (None, None)
    statement = "def z(self):\n    " + ERROR_STATEMENT if label == "method" else ERROR_STATEMENT
    parts = [before, place.template.replace("$E", expression), after]
    if where == "class-first":
        parts.insert(0, statement)
    elif where == "class-last":
        parts.append(statement)
    body = "\n".join(part for part in parts if part)
    klass = "class C:\n" + lines_at(body, "    ")
    if where == "after-class":
        klass += "\n" + statement
    label, parameter, f_lines, g_lines, _ = scope
    params = name[1] if parameter else ""
    if context.key == "method" and params:
        params = ", " + params
    marks = {"$C": klass, "$F": f_lines.replace("$N", name[1]), "$G": g_lines.replace("$N", name[1]),
             "$P": params, "$A": "1" if parameter else ""}
    module = fill(context.template, marks) + "\n"
    if where == "module-first":
        return statement + "\n" + module
    if where == "module-last":
        return module + statement + "\n"
    return module


class Probe:
    def __init__(self, parts, source, since):
        self.parts, self.source, self.since = parts, source, since

    def key(self):
        return "/".join(self.parts)


KEY_PARTS = "group/name/binding/wrapper/place/context/scope"


def valid(binding, context, scope):
    """Whether the combination is a module CPython reads: a class's `nonlocal` needs a function
    around it that binds the name; a function's `nonlocal` and a free name need `g`."""
    if scope[0] in ("outer", "outer-nonlocal") and not context.outer:
        return False
    if scope[0] != "none" and not context.function or scope[1] and "$P" not in context.template:
        return False
    if scope[0] == "none" and "$P" not in context.template and context.function:
        return False  # the module's own bindings: the module context without them is "module"
    if binding[0] == "nonlocal":
        return "$P" in context.template and scope[4]
    return True


def all_probes():
    """Every probe once (the builds compile each once); Probe.since says which targets have it."""
    by = {k: {e[0]: e for e in table} for k, table in (("binding", BINDINGS + OWN_CELLS),
                                                          ("wrapper", WRAPPERS + own_wrappers()),
                                                          ("scope", SCOPES))}
    places = {p.key: p for p in PLACES}
    contexts = {c.key: c for c in CONTEXTS}
    seen, out = set(), []

    def add(group, binding, wrapper, place, context, scope, error=None):
        b, w, p, c, s = by["binding"][binding], by["wrapper"][wrapper], places[place], contexts[context], \
            by["scope"][scope]
        if not valid(b, c, s):
            return
        for name in NAMES:
            parts = (name[0], binding, wrapper, place, context, scope)
            if error is None and parts in seen:
                continue
            seen.add(parts)
            out.append(Probe((group,) + parts, build(name, b, w, p, c, s, error), max(p.since, c.since)))

    for b in BINDINGS:
        for w in WRAPPERS:
            add("wrappers", b[0], w[0], "value", "module", "none")
    for b in CHIEF_BINDINGS:
        for w in CHIEF_WRAPPERS:
            for p in PLACES:
                add("places", b, w, p.key, "module", "none")
    for b in CHIEF_BINDINGS:
        for w in CHIEF_WRAPPERS:
            for c in CONTEXTS:
                for s in SCOPES:
                    add("contexts", b, w, "value", c.key, s[0])
    for b in FEW_BINDINGS:
        for w in FEW_WRAPPERS:
            for p in CHIEF_PLACES:
                for c in FEW_CONTEXTS:
                    for s in ("none", "assign", "parameter"):
                        add("places-in-contexts", b, w, p, c, s)
    # A comprehension that binds the name itself: every binding with every read, beside the chief
    # ways the class gets its cells; the chief ones beside every way, in every place and in every
    # context and scope.
    for ob, _ in OWN_BINDINGS:
        for r, _ in OWN_READS:
            for c in CHIEF_OWN_CELLS:
                add("own", c, f"own-{ob}+{r}", "value", "module", "none")
    for ob in CHIEF_OWN_BINDINGS:
        for r in CHIEF_OWN_READS:
            for c, _, _ in OWN_CELLS:
                add("own-cells", c, f"own-{ob}+{r}", "value", "module", "none")
            for p in PLACES:
                for c in FEW_OWN_CELLS:
                    add("own-places", c, f"own-{ob}+{r}", p.key, "module", "none")
            for ctx in CONTEXTS:
                for sc in SCOPES:
                    for c in FEW_OWN_CELLS:
                        add("own-contexts", c, f"own-{ob}+{r}", "value", ctx.key, sc[0])
    for e in ERRORS:
        for b in ERROR_BINDINGS:
            for w in ERROR_WRAPPERS:
                for p in ERROR_PLACES:
                    for c in ERROR_CONTEXTS:
                        for s in ("none", "assign"):
                            add("error-" + e[0], b, w, p, c, s, e)
    return out


# ----- the builds ---------------------------------------------------------------------------------
@contextlib.contextmanager
def probe_dirs(out, prefix):
    """(root, work): the probes' directory (`out`, kept, or a temporary one) and a temporary work
    directory, both removed on the way out but a kept `out`."""
    root = os.path.abspath(out) if out else tempfile.mkdtemp(prefix=prefix)
    work = tempfile.mkdtemp(prefix=prefix + "work-")
    try:
        yield root, work
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if not out:
            shutil.rmtree(root, ignore_errors=True)


def run_inside(kind, minor, command, paths, work, tag):
    """{path: (outcome, message)} of inside.py COMMAND over paths in one build, started again
    after a path it dies on (that path: "crash")."""
    done = run_restarting(kind, minor, INSIDE, command, paths, work, tag, str, str, 2)
    return {path: (rec["outcome"], rec["message"]) for path, rec in done.items()}


def compile_in_build(build, paths, work, jobs):
    """{path: (outcome, message)} of one build over the probes."""
    label, kind, minor = build
    parts = max(1, jobs)
    size = max(1, -(-len(paths) // parts))
    chunks = [paths[i:i + size] for i in range(0, len(paths), size)]
    with concurrent.futures.ThreadPoolExecutor(parts) as pool:
        results = list(pool.map(lambda ic: run_inside(kind, minor, "compile", ic[1], work, f"{label}-{ic[0]}"),
                                enumerate(chunks)))
    found = {}
    for r in results:
        found.update(r)
    if kind != "pyodide":
        return found
    # One process compiles many probes: a probe it died on is compiled alone, and every probe
    # again in the reverse order; one whose outcome moves is compiled alone.
    again = {}
    for i, chunk in enumerate(chunks):
        again.update(run_inside(kind, minor, "compile", chunk[::-1], work, f"{label}-r{i}"))
    def seen(o):
        return o and (o[0], normalise_error(o[1]))
    alone = [p for p in paths if found[p][0] == "crash" or seen(again.get(p)) != seen(found[p])]
    for i, p in enumerate(alone):
        found[p] = run_inside(kind, minor, "compile", [p], work, f"{label}-a{i}")[p]
    return found


def compile_in_builds(paths, since, work, jobs):
    """{path: {build: (outcome, message)}} of every build over the probes whose syntax it has
    (`since`: the first minor release of each probe's), with a line on standard error per build."""
    outcomes = {path: {} for path in paths}
    for b in BUILDS:
        mine = [path for path, first in zip(paths, since) if int(b[2].split(".")[1]) >= first]
        for path, o in compile_in_build(b, mine, work, jobs).items():
            outcomes[path][b[0]] = o
        sys.stderr.write(f"{b[0]}: {len(mine)} probes compiled\n")
    return outcomes


def normalise_error(message):
    """A SystemError's text as it is compared: a `_PyST_GetScope` text stops before the address
    that follows the unit's name (and the symbol tables after it)."""
    m = re.match(r"(SystemError: _PyST_GetScope\(.*?\) failed: unknown scope in unit .*?) \(\d+\); symbols:", message)
    return m.group(1) if m else message


# ----- the target's verdict -------------------------------------------------------------------------
def target_verdict(version, outcomes, shapes):
    """(outcome, message, build) the exact release gives, from the builds' outcomes and the
    release judge's shapes of the probe: the primary build's, but where it fails, the later
    build's where the probe holds a listed change the target has and the primary build lacks
    (gh-145701 on 3.14), where the later build compiles or refuses it (the release's failure is
    compiled as the later release compiles it, and so meets the errors the later release meets
    in the same source), or where it dies (the release dies: pyodide's
    WebAssembly reads the memory a native build faults on)."""
    primary, later, _ = RELEASES[version]
    o, m = outcomes[primary]
    if o in ("system-error", "crash") and later:
        changes = releases.TARGETS[version].changes
        has = any(k in changes and changes[k].side == "has" for k in shapes)
        if has or outcomes[later][0] in ("compiled", "crash", "refused"):
            return outcomes[later][0], outcomes[later][1], later
    return o, m, primary


def tulo_row(version, verdict, tulo, record, ran):
    """The outcome of tulo on one probe and target."""
    written, message = tulo
    if "internal" in message and "error" in message:
        return "internal-error"
    dead = [b for b, (o, _) in ran.items() if o == "crash"]
    if dead:
        return "crashes-" + "-".join(dead)
    kind, text, _ = verdict
    if kind == "compiled":
        if written != "written":
            return "tulo-refuses"
        return "same" if record and record["cls"] == "same" else (record or {}).get("cls", "not-judged")
    if written == "written":
        return "tulo-accepts"
    if kind == "refused" and re.match(r"Python 3\.\d+\.\w+ cannot compile ", message):
        return "other-text"  # the release refuses the source, tulo names a failure of the release
    if kind == "system-error":
        said = message.split("cannot compile this module: ", 1)[-1]
        return "same-refusal" if said == normalise_error(text) else "other-text"
    if kind == "crash":
        return "both-refuse" if re.match(r"Python 3\.\d+\.\w+ cannot compile ", message) else "other-text"
    return "both-refuse"


GOOD = ("same", "same-refusal", "both-refuse")


def judge_target(version, probes, paths, root, tulo, outcomes, sample, jobs, work):
    """{key: row} of one target."""
    mine = [(p, path) for p, path in zip(probes, paths) if int(version.split(".")[1]) >= p.since]
    files = [path for _, path in mine]
    written = tulo_outcomes(tulo, version, root, files)
    records = releases.judge(version, files, written, sample=sample, jobs=jobs)
    pycs = [releases.pyc_path(f, version) for f in files if written[f][0] == "written"]
    runs = {}
    for label in RELEASES[version][2]:
        build = next(b for b in BUILDS if b[0] == label)
        found = {}
        if pycs:
            size = max(1, -(-len(pycs) // jobs))
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                for r in pool.map(lambda ic: run_inside(build[1], build[2], "run", ic[1], work,
                                                        f"run-{version}-{label}-{ic[0]}"),
                                  enumerate(pycs[i:i + size] for i in range(0, len(pycs), size))):
                    found.update(r)
        runs[label] = found
    rows = {}
    for probe, path in mine:
        record = records.get(path)
        verdict = target_verdict(version, outcomes[path], (record or {}).get("shapes") or [])
        pyc = releases.pyc_path(path, version)
        ran = {label: runs[label][pyc] for label in runs if pyc in runs[label]}
        rows[probe.key()] = {
            "source": probe.source, "builds": {b: list(o) for b, o in outcomes[path].items()},
            "verdict": list(verdict), "tulo": list(written[path]), "ran": {b: list(o) for b, o in ran.items()},
            "judge": (record or {}).get("cls"), "judge_key": (record or {}).get("key") or "",
            "reasons": (record or {}).get("reasons") or [],
            "outcome": tulo_row(version, verdict, written[path], record, ran)}
    return rows


# ----- the report ---------------------------------------------------------------------------------
def short(outcome, message):
    if outcome == "compiled":
        return "c"
    if outcome == "system-error":
        text = normalise_error(message)
        text = re.sub(r"^SystemError: ", "", text)
        text = re.sub(r" failed in .*", " failed", text)
        text = re.sub(r" in unit .*", "", text)
        return "S[" + text[:60] + "]"
    if outcome == "crash":
        return "X"
    if outcome == "refused":
        return "R[" + message.split(":")[0] + "]"
    return outcome


def print_patterns(results, probes, outcomes_by_key):
    """Every combination of the builds' outcomes: its count, an example, tulo's outcomes."""
    groups = collections.OrderedDict()
    for p in probes:
        out = outcomes_by_key[p.key()]
        pattern = tuple(short(*out[b[0]]) if b[0] in out else "-" for b in BUILDS)
        groups.setdefault(pattern, []).append(p.key())
    print("| " + " | ".join(b[0] for b in BUILDS) + " | probes | tulo | example |")
    print("|" + "---|" * (len(BUILDS) + 3))
    for pattern, keys in sorted(groups.items(), key=lambda kv: -len(kv[1])):
        tulo = collections.Counter()
        for v, rows in results.items():
            for k in keys:
                if k in rows:
                    tulo[f"{v} {rows[k]['outcome']}"] += 1
        print("| " + " | ".join(pattern) + f" | {len(keys)} | " + ", ".join(f"{k} {n}" for k, n in sorted(tulo.items()))
              + f" | {keys[0]} |")
    print()


def print_summary(results):
    for v, rows in results.items():
        verdicts = collections.Counter(r["verdict"][0] + ("" if r["verdict"][2] == RELEASES[v][0] else
                                                           f" (as {r['verdict'][2]})") for r in rows.values())
        tulo = collections.Counter(r["outcome"] for r in rows.values())
        texts = collections.Counter(normalise_error(r["verdict"][1]) for r in rows.values()
                                    if r["verdict"][0] == "system-error")
        print(f"{v}: {len(rows)} probes; the release: " + ", ".join(f"{k} {n}" for k, n in sorted(verdicts.items())))
        print(f"  tulo: " + ", ".join(f"{k} {n}" for k, n in sorted(tulo.items())))
        for text, n in texts.most_common():
            print(f"  SystemError {n}: {text}")


def main():
    ap = probe_tables.arguments(__doc__, KEY_PARTS, jobs=3)
    ap.add_argument("--sample", type=int, default=1, help="the judge's --sample (3.14, 3.15)")
    ap.add_argument("--out", default=None, help="write the probes here and keep them")
    ap.add_argument("--patterns", action="store_true", help="print every combination of the builds' outcomes")
    args = ap.parse_args()
    releases.require_oracle()
    versions = args.versions.split(",")
    probes = [p for p in all_probes() if not args.only or re.search(args.only, p.key())]
    minors = {int(v.split(".")[1]) for v in versions}
    probes = [p for p in probes if any(m >= p.since for m in minors)]
    with probe_dirs(args.out, "tulo-class-cells-") as (root, work):
        paths = write_probes(root, [p.source for p in probes])
        outcomes = compile_in_builds(paths, [p.since for p in probes], work, args.j)
        results = {}
        for v in versions:
            results[v] = judge_target(v, probes, paths, root, os.path.abspath(args.tulo), outcomes, args.sample,
                                      args.j, work)
            sys.stderr.write(f"{v}: {len(results[v])} probes judged\n")
        dims = [("group", 0, list(dict.fromkeys(p.parts[0] for p in probes))), ("name", 1, [n for n, _ in NAMES]),
                ("binding", 2, [b[0] for b in BINDINGS + OWN_CELLS]),
                ("wrapper", 3, [w for w, _ in WRAPPERS] + [f"own-{b}" for b, _ in OWN_BINDINGS],
                 lambda part: part.split("+")[0]),
                ("own read", 3, [r for r, _ in OWN_READS], lambda part: part.split("+")[1] if "+" in part else None),
                ("place", 4, [p.key for p in PLACES]), ("context", 5, [c.key for c in CONTEXTS]),
                ("scope", 6, [s[0] for s in SCOPES])]
        probe_tables.print_tables(results, dims, good=GOOD)
        print_summary(results)
        if args.patterns:
            print_patterns(results, probes, {p.key(): outcomes[path] for p, path in zip(probes, paths)})
        if args.failures:
            for v, rows in results.items():
                for k, r in rows.items():
                    if r["outcome"] not in GOOD:
                        builds_text = ", ".join(f"{b} {short(*o)}" for b, o in r["builds"].items())
                        print(f"\n{v} {k}: {r['outcome']} {r['judge_key']}\n  builds: {builds_text}\n"
                              f"  release: {r['verdict'][0]} {normalise_error(r['verdict'][1])} ({r['verdict'][2]})\n"
                              f"  tulo: {r['tulo'][0]} {r['tulo'][1]}\n{r['source']}", end="")
            args.failures = False
        return probe_tables.finish(args, results, good=GOOD)


if __name__ == "__main__":
    sys.exit(main())
