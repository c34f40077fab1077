"""The half of bodies.py that runs inside a reference interpreter (started by
tools/target_python.sh: native, Debian's or pyodide's build).

    bodies_inside.py judge LIST OUT
        LIST holds one JSON item a line: {"path": SOURCE, "pycs": {TAG: PYC}, "run": BOOL}. For
        each item, appends a JSON line to OUT: {"path", "outcome", "message", "cmp", "fp"}.
        outcome and message are this build's compile of SOURCE ("compiled", "refused" with the
        SyntaxError's text, "system-error" with the compiler's exception, "crash" where the
        compile killed the process); cmp[TAG] is None where the code object of PYC (a file tulo
        wrote) equals this build's, field by field and recursively through the constants, else
        the first difference ("unit: field"), or "not compiled" where this build did not compile
        SOURCE; with "run", fp["own"] is the fingerprint of running this build's code object
        and fp[TAG] that of running PYC's, each in a child forked for it with a time limit.
    bodies_inside.py compile LIST OUT
        the same without the comparisons and runs (pyodide's builds, the reverse-order pass)

A fingerprint is a deterministic text of what running the module gives: the exception that
escaped, or, to a small depth, every value of the module's namespace: classes by their qualified
name and namespace entries (with `__annotations__` evaluated), functions that take no argument
called (methods that take only `self` called on an instance where one can be made), lambdas and
functions in lists, tuples, dicts and sets called, generators iterated a few steps, sets sorted,
reprs that hold an address left out (of a text the program made with repr(), the kinds of object
it names alone, and of a dict keyed by such texts, the keys alone: whether a freed object's
address is taken again is the allocator's), the items of braces in the other texts the program
made sorted (a set's repr follows its hashes). The namespace binds what the programs use: `r`, `rr`, `rn`, `a`,
`E`, `k`, `dec`, `base`, `B`, the implicit names and the plain ones as globals, and modules of
those names (every attribute 1).

Where the build can fork (the native and Debian builds), each item is handled by a child of a
process that has compiled and run nothing, so that a crash loses one item; pyodide's builds
handle the list in one process, and the host starts them again after the first item without a
record where one dies.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from in_build import EMSCRIPTEN, compile_one, forked, host  # noqa: E402

FIELDS = ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_stacksize", "co_flags",
          "co_firstlineno", "co_name", "co_qualname", "co_names", "co_varnames", "co_cellvars",
          "co_freevars", "co_code", "co_linetable", "co_exceptiontable")
IMPORTED = ("__classdict__", "__class__", "__conditional_annotations__", "cd", "m", "q", "p", "z")
GLOBALS = {"__classdict__": "g-classdict", "__class__": "g-class", "__conditional_annotations__": "g-cond",
           "cd": "g-cd", "q": "g-q", "p": "g-p", "z": "g-z"}
DEPTH = 4
ITEMS = 3  # of a generator
TEXT = 4000  # characters of a fingerprint kept for reading
ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")
RUN_SECONDS = 10


def load_pyc(path):
    import marshal
    with open(host(path), "rb") as f:
        return marshal.loads(f.read()[16:])


def first_difference(x, y, unit="<module>"):
    """None where code objects x and y are equal, else "UNIT: FIELD"."""
    here = f"{unit}/{x.co_qualname}" if unit != "<module>" or x.co_name != "<module>" else unit
    for field in FIELDS:
        if getattr(x, field) != getattr(y, field):
            return f"{here}: {field}"
    cx, cy = x.co_consts, y.co_consts
    if len(cx) != len(cy):
        return f"{here}: co_consts (length)"
    for a, b in zip(cx, cy):
        if hasattr(a, "co_code") or hasattr(b, "co_code"):
            if not (hasattr(a, "co_code") and hasattr(b, "co_code")):
                return f"{here}: co_consts (code object)"
            d = first_difference(a, b, here)
            if d:
                return d
        elif type(a) is not type(b) or repr(a) != repr(b):
            return f"{here}: co_consts"
    return None


# ----- running ----------------------------------------------------------------------------------
def prepare_modules():
    import types
    for name in IMPORTED:
        module = types.ModuleType(name)
        module.__getattr__ = lambda attribute: 1
        sys.modules[name] = module


class B:
    def __init_subclass__(cls, **kw):
        pass


def namespace():
    import contextlib

    def k(*args, **kw):
        return args[0] if len(args) == 1 else args

    def dec(*args):
        return lambda f: f

    def base(*args):
        return B

    ns = {"__name__": "probe", "__builtins__": __builtins__, "r": (1, 2), "rr": ((1, 2), (3, 4)),
          "rn": ((1, (2, 3)),),
          "a": contextlib.nullcontext(1), "E": ValueError, "k": k, "dec": dec, "base": base, "B": B}
    ns.update(GLOBALS)
    return ns


SKIP = {"__builtins__", "__module__", "__dict__", "__weakref__", "__doc__"}


FLAT_BRACES = re.compile(r"\{([^{}]*)\}")


OBJECT = re.compile(r"<[^<>]*? at 0x[0-9a-fA-F]+>")


def scrub(text):
    """A text the program made with repr() as the fingerprint keeps it: where it holds addresses,
    the kinds of object it names alone (how many distinct texts a set or dict of such reprs holds
    is the allocator's: whether it took a freed object's address again); else the items of each
    brace (a set's repr, whose order is its hashes') sorted."""
    if ADDRESS.search(text):
        return "objects{" + ", ".join(sorted({ADDRESS.sub("", o) for o in OBJECT.findall(text)})) + "}"
    return FLAT_BRACES.sub(lambda m: "{" + ", ".join(sorted(m.group(1).split(", "))) + "}", text)


def exception_text(e):
    return f"!{type(e).__name__}: {ADDRESS.sub(' at ?', str(e))}"


class Printer:
    def __init__(self):
        self.seen = set()
        self.kept = []  # what `seen` names stays alive, so that no later object takes its id
        self.given = set(namespace())

    def call(self, f, depth):
        try:
            return self.value(f(), depth + 1)
        except BaseException as e:
            return exception_text(e)

    def value(self, v, depth):
        import types
        if depth > DEPTH:
            return "..."
        if isinstance(v, type):
            return self.klass(v, depth)
        if isinstance(v, types.FunctionType):
            text = f"function {v.__qualname__}"
            code = v.__code__
            if code.co_argcount == code.co_kwonlyargcount == 0 and not code.co_flags & 0x0C:
                text += " -> " + self.call(v, depth)
            return text
        if isinstance(v, (classmethod, staticmethod)):
            return type(v).__name__ + " " + self.value(v.__func__, depth)
        if isinstance(v, types.GeneratorType):
            out = []
            try:
                for _ in range(ITEMS):
                    out.append(self.value(next(v), depth + 1))
            except StopIteration:
                out.append("stop")
            except BaseException as e:
                out.append(exception_text(e))
            return "generator(" + ", ".join(out) + ")"
        if isinstance(v, (list, tuple)):
            o, c = ("[", "]") if isinstance(v, list) else ("(", ")")
            return o + ", ".join(self.value(x, depth + 1) for x in v[:20]) + c
        if isinstance(v, (set, frozenset)):  # elements alike once addresses are left out count once
            return "{" + ", ".join(sorted(set(self.value(x, depth + 1) for x in v))) + "}"
        if isinstance(v, dict):
            keys = sorted(v, key=lambda x: (self.key(x), repr(x)))
            if id(v) in self.seen:
                return "dict(seen)"
            self.seen.add(id(v))
            self.kept.append(v)
            # a key made from an address stands for one entry or several, as the allocator took
            # addresses again or not: its values are left out
            entries = dict.fromkeys(f"{self.key(x)}: " + ("?" if ADDRESS.search(repr(x)) else self.value(v[x], depth + 1))
                                    for x in keys[:40])
            entries = sorted(entries)
            return "{" + ", ".join(entries) + "}"
        if isinstance(v, types.ModuleType):
            return f"module {v.__name__}"
        if isinstance(v, str):  # a repr() the program took holds addresses
            return scrub(repr(v))[:200]
        try:
            text = repr(v)
        except BaseException as e:
            return exception_text(e)
        if ADDRESS.search(text):
            return f"<{type(v).__qualname__}>"
        return text[:200]

    def key(self, k):
        return scrub(repr(k)) if isinstance(k, (str, int, tuple)) else f"<{type(k).__name__}>"

    def klass(self, cls, depth):
        name = f"class {cls.__qualname__}"  # a class the module did not make: its name alone
        if id(cls) in self.seen or cls.__module__ != "probe":
            return name
        self.seen.add(id(cls))
        self.kept.append(cls)
        entries = []
        for k in sorted(vars(cls)):
            if k in SKIP or k == "__annotations__":
                continue
            v = vars(cls)[k]
            if k in ("__annotate__", "__annotate_func__"):
                entries.append(f"{k}={'function' if v is not None else None}")
                continue
            if isinstance(v, __import__("types").FunctionType) and self.method(v):
                entries.append(f"{k}={self.value(v, depth + 1)} / self -> {self.instance_call(cls, v, depth)}")
                continue
            entries.append(f"{k}={self.value(v, depth + 1)}")
        try:
            entries.append("__annotations__=" + self.value(dict(cls.__annotations__), depth + 1))
        except BaseException as e:
            entries.append("__annotations__" + exception_text(e))
        return name + " {" + "; ".join(entries) + "}"

    @staticmethod
    def method(f):
        code = f.__code__
        return code.co_argcount == 1 and code.co_kwonlyargcount == 0 and not code.co_flags & 0x0C and \
            f.__defaults__ is None

    def instance_call(self, cls, f, depth):
        try:
            obj = object.__new__(cls)
        except BaseException as e:
            return exception_text(e)
        return self.call(lambda: f(obj), depth)

    def module(self, ns):
        out = []
        for k in ns:
            if k in SKIP or k in self.given and ns[k] is namespace_values().get(k):
                continue
            out.append(f"{k}={self.value(ns[k], 1)}")
        return "\n".join(out)


_VALUES = {}


def namespace_values():
    return _VALUES


def fingerprint(code):
    ns = namespace()
    _VALUES.clear()
    _VALUES.update(ns)
    try:
        exec(code, ns)
    except BaseException as e:
        return "raised " + exception_text(e)
    try:
        return Printer().module(ns)
    except BaseException as e:
        return "fingerprint " + exception_text(e)


def run_child(code):
    """(fingerprint text or None, status) of running code in a forked child."""
    def work():
        try:
            sys.setrecursionlimit(200)
            text = fingerprint(code)
        except BaseException as e:
            text = "run " + exception_text(e)
        return text.encode("utf-8", "surrogatepass")
    data, died = forked(work, RUN_SECONDS)
    if died and died.startswith("signal"):
        return None, f"crash: {died}"
    return data.decode("utf-8", "surrogatepass"), "ran"


def digest(text):
    import hashlib
    return hashlib.sha1(text.encode("utf-8", "surrogatepass")).hexdigest()


def judge_one(item, compare=True):
    outcome, message, code = compile_one(item["path"])
    rec = {"path": item["path"], "outcome": outcome, "message": message, "cmp": {}, "fp": {}}
    if not compare:
        return rec
    codes = {}
    for tag, pyc in item.get("pycs", {}).items():
        try:
            codes[tag] = load_pyc(pyc)
        except Exception as e:
            rec["cmp"][tag] = f"unreadable: {type(e).__name__}: {e}"
            continue
        rec["cmp"][tag] = first_difference(codes[tag], code) if code is not None else "not compiled"
    if item.get("run") and not EMSCRIPTEN:
        runs = ([("own", code)] if code is not None else []) + sorted(codes.items())
        for tag, c in runs:
            text, status = run_child(c)
            rec["fp"][tag] = {"status": status, "digest": digest(text) if text is not None else None,
                              "text": (text or "")[:TEXT]}
    return rec


def in_child(work):
    """work() in a forked child: its record, or None where the child dies."""
    def record():
        try:
            return json.dumps(work()).encode("utf-8", "surrogatepass")
        except BaseException as e:
            return json.dumps({"tool-error": f"{type(e).__name__}: {e}"}).encode()
    data, died = forked(record)
    if died:
        return None, died
    return json.loads(data.decode("utf-8", "surrogatepass")), ""


def main(argv):
    command, listing, out = argv[1], argv[2], argv[3]
    compare = command == "judge"
    with open(host(listing), encoding="utf-8") as f:
        items = [json.loads(line) for line in f if line.strip()]
    if compare:
        prepare_modules()
    forks = hasattr(os, "fork") and not EMSCRIPTEN
    with open(host(out), "a", encoding="utf-8", errors="surrogatepass") as f:
        for item in items:
            if forks:
                rec, why = in_child(lambda: judge_one(item, compare))
                if rec is None:
                    rec = {"path": item["path"], "outcome": "crash", "message": f"the build died: {why}",
                           "cmp": {}, "fp": {}}
                elif "tool-error" in rec:
                    rec = {"path": item["path"], "outcome": "tool-error", "message": rec["tool-error"],
                           "cmp": {}, "fp": {}}
            else:
                rec = judge_one(item, compare)
            f.write(json.dumps(rec, ensure_ascii=False) + "\n")
            f.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
