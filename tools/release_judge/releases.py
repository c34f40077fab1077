"""Judging tulo's .pyc files against the exact CPython release of each target.

The reference builds bracket the targets; CPython's release notes say which side each target
is on (decisions.md, "The exact release decides"). Each target has a primary build, the one the
exact release follows by default, and the changes between the primary build and the exact
release ("has": the target has the change, the primary build lacks it) or between the exact
release and the other build ("lacks": the other build has it, the target does not):

    3.12.14    pyodide 3.12.7 plus the 3.12.9/3.12.10 fixes: f-string debug texts as pyodide's
               3.13.2 (released with 3.12.9) writes them, patched into 3.12.7's constants;
               `__classdict__` as a type parameter refused and `barry_as_FLUFL` in a file
               (3.12.7's compile of the source with `<>` written `!=`) as Debian's 3.13.15
               shows them (3.13.2 has neither fix)
    3.13.15    Debian's 3.13.15 alone, byte for byte
    3.14.5     pyodide 3.14.2 plus the 3.14.3/3.14.4 changes (which Debian's 3.14.8 shows), not
               the changes only 3.14.8 has
    3.15.0rc2  pyodide 3.15.0rc1 plus the folding of long constant displays iterated (for, in,
               yield from; as Debian's 3.15.0, which is rc3, shows), not rc3's own changes

A change is recognised by its shape in the source (inside.py, SHAPES), per code object: where
the two builds differ in a code object that holds a change's shape, the target follows the
build on the change's side; where they differ and no listed change's shape is there, the target
follows the primary build and the difference is "unlisted" (kept for reading). Where the primary
build crashes or raises SystemError, the other build decides. Folded floats a few units in the
last place apart are pyodide's libm: glibc's build decides there.

Where tulo's code objects are Debian's and the exact release's (3.13 always; 3.14 and 3.15 where
the builds agree or the target follows Debian), the marshal stream is compared byte for byte
with Debian's own as a fresh process writes it (fresh.py: tools/marshal_fixtures/write_pyc.py in
a child forked per file), since a process that compiled other files first has interned other
strings.

Both builds: Debian's build (native speed) compiles every file and finds the shapes, and by
default every file goes to the pyodide build (wasm, seconds per batch) too, since a file on
which the builds differ where no listed change's shape is there shows only so. SAMPLE > 1 is a
faster mode: only files Debian's build does not settle go to the pyodide build (files tulo does
not match Debian on, files with a listed change's shape, and every SAMPLE-th other file); the
others are judged by Debian's build alone, and the summaries count them. 3.12 has no native
build of its primary, so every file goes to pyodide's 3.12.7.
"""
import concurrent.futures
import marshal
import os
import re
import shutil
import subprocess
import tempfile
import threading
import zlib

from inside import read_json, write_json  # the JSON both halves exchange (lone surrogates kept)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
INSIDE = os.path.join(HERE, "inside.py")
TARGET_PYTHON = os.path.join(ROOT, "tools", "target_python.sh")
# the oracle (the reference builds and the script that runs them) lives beside the checkout; its
# real path, since pyodide's builds see the host's files without following links
ORACLE_DIR = os.path.realpath(os.environ.get("ORACLE_DIR") or os.path.join(os.path.dirname(ROOT), "shared", "oracle"))
ORACLE = os.path.realpath(os.environ.get("ORACLE") or os.path.join(ORACLE_DIR, "oracle"))
TAGS = {"3.12": "cpython-312", "3.13": "cpython-313", "3.14": "cpython-314", "3.15": "cpython-315"}


class Change:
    def __init__(self, shape, side, text):
        self.shape, self.side, self.text = shape, side, text  # side: "has" or "lacks"


class Target:
    def __init__(self, version, exact, primary, other, changes, byte_judge, helper=None):
        self.version, self.exact = version, exact
        self.primary, self.other = primary, other  # (kind, release) of the builds
        self.changes = {c.shape: c for c in changes}
        self.byte_judge = byte_judge  # Debian's bytes decide where its code objects are the target's
        self.helper = helper  # 3.12: native 3.12.1 compares (and gives glibc's floats)


TARGETS = {
    "3.12": Target("3.12", "3.12.14", ("pyodide", "3.12.7"), ("fixed", "3.12.7 with the fixed forms of 3.13.2 and 3.13.15"), [
        Change("debug-noteq", "has", "full f'{a!=b=}' debug text (3.12.9/3.12.10)"),
        Change("debug-escape", "has", "debug text kept as written (3.12.9/3.12.10)"),
        Change("debug-kwarg-stretch", "has",
               "full f'{f(x=1)[1:2]=}' debug text: the last tracked `}`/`!`/`:` ends it (3.12.9/3.12.10)"),
        Change("classdict-type-param", "has", "__classdict__ as a type parameter is a SyntaxError (3.12.9/3.12.10)"),
        Change("barry", "has", "barry_as_FLUFL in a file accepts <> and refuses != (3.12.9/3.12.10)"),
    ], byte_judge=False, helper=("native", "3.12.1")),
    "3.13": Target("3.13", "3.13.15", ("debian", "3.13.15"), None, [], byte_judge=True),
    "3.14": Target("3.14", "3.14.5", ("pyodide", "3.14.2"), ("debian", "3.14.8"), [
        Change("classdict-comprehension", "has",
               "class-scope comprehensions using __classdict__/__conditional_annotations__ compile (3.14.3/3.14.4)"),
        Change("named-escape-lowercase", "has", "\\N{} lower-case CJK/Hangul and Tangut names (3.14.3/3.14.4)"),
        Change("codec-newlines", "has", "newline normalisation after codec decoding (3.14.3/3.14.4)"),
        Change("async-genexp-call", "has",
               "tuple/all/any of an asynchronous generator expression called as a generator, not inlined into a "
               "loop: the fix of its inlined form's run-time crash (gh-149122, 3.14.5rc1)"),
        Change("long-constant-display", "lacks", "folding of constant lists/sets over 30 items under for/in (3.14.8)"),
        Change("tstring-trailing-blank", "lacks", "t-string expression text keeping trailing blanks (3.14.8)"),
        Change("debug-comment-escape", "lacks",
               "escaped quotes kept where comments are taken out of f-string debug and t-string texts (3.14.8, "
               "gh-154719)"),
        Change("debug-noteq-spec", "lacks", "full f\"{a!=b=:>5}\" debug text (3.14.8)"),
        Change("nested-comprehensions", "lacks", "nested-comprehension depth SyntaxError (3.14.8)"),
        Change("classdict-annotation", "lacks",
               "a class body binding __classdict__ beside annotations keeps a __classdict__ cell and stores "
               "__classdictcell__ (gh-149805, 3.14.6)"),
        Change("iana-codec-names", "lacks", "codec aliases of the IANA names with leading zeros (3.14.6, gh-149801)"),
        Change("class-cell-closure", "lacks",
               "a lambda or generator expression in a class-scope comprehension that reads one of the class's "
               "implicit cells gives the class that cell (gh-150700, 3.14.6)"),
    ], byte_judge=True),
    "3.15": Target("3.15", "3.15.0rc2", ("pyodide", "3.15.0rc1"), ("debian", "3.15.0"), [
        Change("long-constant-display", "has",
               "constant list/set displays over 30 items under for/in/yield from fold into a tuple/frozenset "
               "(3.15.0rc2)"),
        Change("pattern-unary-plus", "lacks", "unary + kept in pattern trees, their locations (3.15.0rc3)"),
        Change("tstring-trailing-blank", "lacks", "t-string expression text keeping trailing blanks (3.15.0rc3)"),
        Change("debug-comment-escape", "lacks",
               "escaped quotes kept where comments are taken out of f-string debug and t-string texts (3.15.0rc3, "
               "gh-154719)"),
        Change("debug-noteq-spec", "lacks", "full f\"{a!=b=:>5}\" debug text (3.15.0rc3)"),
    ], byte_judge=True),
}
# Why the builds of a pair differ, beside the listed changes
LIBM = "libm"  # pyodide's libm rounds folded floats otherwise than glibc: glibc's build decides
WASM32 = "wasm32-size"  # pyodide's builds are wasm32: a size past 2**31-1 is not folded there
LIBM_POW = "libm-pow"  # a power of float or complex constants: pyodide's libm may fold what glibc's raises on
PLATFORM = (WASM32, LIBM_POW)  # shapes where the builds' platforms differ: the glibc (64-bit) build decides
PRIMARY_CRASH = "primary-crash"  # the primary build crashes or raises SystemError: the other decides
OTHER_CRASH = "other-crash"
UNLISTED = "unlisted"  # no listed change explains it: the primary build decides; kept for reading
MIXED = "mixed"  # changes of both sides in one code object: each part is judged against its own side
UNPATCHABLE = "unpatchable"  # 3.12: the debug-text fix cannot be patched into 3.12.7's constants
# the primary build crashes on comprehensions nested past the exception handlers its flow graph
# holds: so does the exact release (no target release has the fix), and the target refuses the
# file as 3.14.8 does, the release that fixed it (gh-156091)
COMPREHENSION_CRASH = "comprehension-crash"
NESTED_BLOCKS = "too many statically nested blocks"
REASONS = {LIBM: "pyodide's libm rounds folded floats otherwise than glibc (glibc's build decides)",
           WASM32: "pyodide's builds are wasm32, whose 32-bit Py_ssize_t cannot hold a repetition count past "
                   "2**31-1, so they do not fold it (the 64-bit build decides)",
           LIBM_POW: "a power of float or complex constants that pyodide's libm folds otherwise than glibc, "
                     "or folds where glibc raises (glibc's build decides)",
           PRIMARY_CRASH: "the primary build crashes or raises SystemError (the later release decides)",
           OTHER_CRASH: "the other build crashes (the primary build decides)",
           UNLISTED: "no listed change explains it (the primary build decides; for reading)",
           MIXED: "changes of both sides in one code object (each part judged against its own side's build)",
           UNPATCHABLE: "3.12.14's debug texts cannot be patched into 3.12.7's constants (for reading)",
           COMPREHENSION_CRASH: "the release crashes on comprehensions nested past the exception handlers its "
                                "flow graph holds (refused as 3.14.8 refuses them, gh-156091)",
           "class-cell-model": "no build shows 3.14.5's class cells (it has gh-145701, not gh-149805 and "
                               "gh-150700): tulo's model of them gives 3.14.2's and 3.14.8's own output by "
                               "their fixes"}
FOR_READING = (UNLISTED, UNPATCHABLE)


def comprehension_crash(outcome, kinds):
    """The refusal that stands in for a build's crash on nested comprehensions, or None."""
    if outcome in BAD and "nested-comprehensions" in kinds:
        return {"outcome": "refused", "message": "SyntaxError: " + NESTED_BLOCKS + " (where the release crashes)"}
    return None


def reason_text(version, reason):
    t = TARGETS[version]
    if reason in t.changes:
        c = t.changes[reason]
        return f"{t.exact} {c.side}: {c.text}"
    return REASONS.get(reason, reason)


def pyc_path(src, version):
    d, base = os.path.split(src)
    return os.path.join(d, "__pycache__", f"{os.path.splitext(base)[0]}.{TAGS[version]}.pyc")


def build_name(version, label):
    t = TARGETS[version]
    if label == "fixed":
        return f"{t.exact} ({t.other[1]})"
    for b in (t.primary, t.other, t.helper):
        if b and b[0] == label:
            return f"{b[0]} {b[1]}"
    return {"fixed": f"{t.exact} (3.12.7 with the fixes)", "standin": "pyodide 3.12.7 (stand-in source)"}.get(label, label)


# ----- running the builds -----------------------------------------------------------------------
def require_oracle(path=None):
    """Stop with a message where the oracle is missing (path: its script; default the
    directory target_python.sh runs the builds from)."""
    where = path or ORACLE_DIR
    if not os.path.exists(where):
        raise SystemExit(f"no oracle at {where}: it belongs in shared/oracle beside the checkout "
                         f"(ORACLE_DIR names another directory, ORACLE another script)")
    return where


def inside(kind, version, args, timeout=None, cwd=None):
    """Run inside.py in a build; (returncode, stderr). kind: debian, pyodide, native."""
    env = dict(os.environ, KIND=kind)
    with tempfile.TemporaryFile() as fe:  # files, not pipes: node exits before a pipe has drained
        try:
            p = subprocess.run([TARGET_PYTHON, version, INSIDE] + args, stdout=subprocess.DEVNULL, stderr=fe,
                               env=env, timeout=timeout, cwd=cwd)
            code = p.returncode
        except subprocess.TimeoutExpired:
            code = "timeout"
        fe.seek(0)
        return code, fe.read().decode("utf-8", "replace")


def write_list(path, entries):
    with open(path, "w", encoding="utf-8") as f:
        for e in entries:
            f.write((e if isinstance(e, str) else "\t".join(e)) + "\n")


def keep_smallest(d, name, text, detail, most):
    """Keep the program text as D/NAME with its DETAIL beside it (NAME with .txt for .py) where D
    holds fewer than MOST programs or a larger one, which it replaces: the smallest examples of a
    kind of failure. Callers that run in threads hold a lock around it."""
    os.makedirs(d, exist_ok=True)
    have = sorted((os.path.getsize(os.path.join(d, f)), f) for f in os.listdir(d) if f.endswith(".py"))
    if len(have) >= most:
        if have[-1][0] <= len(text.encode()):
            return
        os.remove(os.path.join(d, have[-1][1]))
        t = os.path.join(d, have[-1][1][:-3] + ".txt")
        if os.path.exists(t):
            os.remove(t)
    with open(os.path.join(d, name), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(d, name[:-3] + ".txt"), "w", encoding="utf-8") as f:
        f.write(detail)


def save(kind, version, entries, work, tag, fstrings=False, cwd=None):
    """Compile entries in a build, as inside.py save; returns the refs file. A file the build dies
    on (or times out on) is recorded as a crash and the rest go on in a new run."""
    out = os.path.join(work, f"{tag}.refs")
    progress = os.path.join(work, f"{tag}.progress")
    todo = list(entries)
    while todo:
        lst = os.path.join(work, f"{tag}.list")
        write_list(lst, todo)
        done_before = set(read_progress(progress))
        sizes = sum(os.path.getsize(os.path.join(cwd or "", e if isinstance(e, str) else e[1])) for e in todo)
        code, err = inside(kind, version, ["save", out, progress, lst] + (["--fstrings"] if fstrings else []),
                           timeout=120 + len(todo) + sizes / 20_000, cwd=cwd)
        done = set(read_progress(progress)) - done_before
        names = [e if isinstance(e, str) else e[0] for e in todo]
        rest = [e for e, n in zip(todo, names) if n not in done]
        if not rest:
            break
        if code == 0:  # finished without naming them: should not happen
            why = "the build skipped the file"
        else:
            lines = [l for l in err.splitlines() if l.strip() and "Warning" not in l and not l.startswith(" ")]
            why = "timed out" if code == "timeout" else (lines[-1][:300] if lines else f"exit status {code}")
        first = rest[0] if isinstance(rest[0], str) else rest[0][0]
        with open(out, "ab") as f:
            marshal.dump((first, "crash", f"the build died on the file: {why}", None), f)
        todo = rest[1:]
    return out


def read_progress(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [l.rstrip("\n") for l in f]


def compare(kind, version, items, refs, work, tag, self_label=None, cwd=None):
    """inside.py compare in a build: {src: comparison record}."""
    spec = os.path.join(work, f"{tag}.spec.json")
    out = os.path.join(work, f"{tag}.out.json")
    write_json(spec, {"files": items, "refs": refs, "self": self_label})
    code, err = inside(kind, version, ["compare", spec, out], cwd=cwd)
    if code != 0 or not os.path.exists(out):
        if len(items) > 1:  # a file the build cannot even compile in-process: narrow it down
            half = len(items) // 2
            res = compare(kind, version, items[:half], refs, work, tag + "a", self_label, cwd)
            res.update(compare(kind, version, items[half:], refs, work, tag + "b", self_label, cwd))
            return res
        lines = [l for l in err.splitlines() if l.strip() and "Warning" not in l and not l.startswith(" ")]
        why = (lines[-1] if lines else f"exit status {code}")[:300]
        if self_label:  # the build died compiling the file itself: judge without it, with its shapes
            res = compare(kind, version, [dict(items[0], detect=True)], refs, work, tag + "x", None, cwd)
            rec = res[items[0]["src"]]
            if "error" not in rec:
                rec["refs"][self_label] = {"outcome": "crash", "message": f"the build died on the file: {why}"}
                return res
        return {items[0]["src"]: {"error": why}}
    return read_json(out)


def shapes_312(files, work, cwd=None):
    """Shapes of 3.12 sources, and for those with a fix shape the fixed forms: the verdict on
    `__classdict__` type parameters and `barry_as_FLUFL` Debian's 3.13.15 gives, the debug texts
    pyodide's 3.13.2 writes (released with 3.12.9: 3.13.15 cut `f'{a!=b=:>5}'` to `'a'` again,
    3.12.14 keeps `'a!=b='`)."""
    lst = os.path.join(work, "shapes.list")
    out = os.path.join(work, "shapes.json")
    write_list(lst, files)
    code, err = inside("debian", "3.13", ["shapes", lst, out, "--release-fix"], cwd=cwd)
    if code != 0:
        return {f: {"shapes": [], "error": err.strip().splitlines()[-1:] or ["?"]} for f in files}
    result = read_json(out)
    debug = [f for f in files if (result.get(f) or {}).get("fix") and
             any(s["kind"] in DEBUG_FIXES for s in result[f]["shapes"])]
    texts = debug_texts(debug, work, "t", cwd) if debug else {}
    for f in debug:
        fix, t = result[f]["fix"], texts.get(f)
        if t and t["parsed"]:
            fix["fstrings"], fix["strings"] = t["fstrings"], t["strings"]
        else:  # 3.13.2 does not parse it (or dies on it): its texts are not known
            fix["fstrings"], fix["strings"] = None, []
    return result


def debug_texts(files, work, tag, cwd=None):
    """{src: inside.py texts record} of pyodide's 3.13.2; a file it dies on is left out."""
    lst = os.path.join(work, f"{tag}.list")
    out = os.path.join(work, f"{tag}.json")
    write_list(lst, files)
    code, _ = inside("pyodide", "3.13", ["texts", lst, out], timeout=120 + 5 * len(files), cwd=cwd)
    if code == 0 and os.path.exists(out):
        return read_json(out)
    if len(files) == 1:
        return {}
    half = len(files) // 2
    res = debug_texts(files[:half], work, tag + "a", cwd)
    res.update(debug_texts(files[half:], work, tag + "b", cwd))
    return res


# ----- the verdict ------------------------------------------------------------------------------
def normalise(msg):
    """A message without the parts that vary between programs: names, numbers, positions."""
    m = (msg or "").strip()
    m = re.sub(r" at byte range \d+\.\.\d+", "", m)
    m = re.sub(r" \([^()]*, line \d+\)$", "", m)
    m = re.sub(r"\bline \d+", "line N", m)
    m = re.sub(r"'[^']*'", "'N'", m)
    m = re.sub(r'"[^"]*"', '"N"', m)
    m = re.sub(r"`[^`]*`", "`N`", m)
    m = re.sub(r"\b\d+\b", "N", m)
    return m[:160]


def unit_order(path):
    if path in ("header", "tree"):
        return (0, ())
    return (1, tuple(int(p) for p in path.strip("/").split("/") if p))


def diff(units, path, a, b):
    """The fields in which builds a and b differ in one code object, or None where they agree."""
    u = units.get(path)
    if not u:
        return None
    return u["fields"].get(f"{a}:{b}") or u["fields"].get(f"{b}:{a}") or None


def floats(units, path, a, b):
    """Do builds a and b differ in one code object only in folded floats a few units apart?"""
    u = units.get(path) or {}
    return bool(u.get("floats", {}).get(f"{a}:{b}") or u.get("floats", {}).get(f"{b}:{a}"))


def sides(target):
    """{shape kind: "o" or "p"}: the build each listed change puts the target with ("has": the
    other build, "lacks": the primary), for judging code objects holding changes of both sides."""
    return {k: "o" if c.side == "has" else "p" for k, c in target.changes.items()}


def folds_differ(units, path, a, b):
    """Do builds a and b fold a power or repetition of one code object otherwise (the
    instructions located at its shape differ)? It is a platform difference only then."""
    u = units.get(path) or {}
    f = u.get("folds", {})
    return f.get(f"{a}:{b}", f.get(f"{b}:{a}", bool(diff(units, path, a, b))))


def decide(target, kinds, P, O):
    """(expected label, reasons) where P and O differ and the listed changes of `kinds` are there;
    the label is None where changes of both sides are there."""
    listed = sorted(k for k in set(kinds) if k in target.changes)
    has = [k for k in listed if target.changes[k].side == "has"]
    lacks = [k for k in listed if target.changes[k].side == "lacks"]
    if has and lacks:
        return None, [MIXED] + has + lacks
    if has:
        return O, has
    if lacks:
        return P, lacks
    return P, [UNLISTED]


class Expectation:
    """Which build's output the exact release has, for one file: `file` is the label of the build
    whose verdict (compiles or refuses) is the target's, None where neither's is; `units` gives,
    for every code object in which the two builds differ, (label or None, reasons); `reasons`
    lists why the builds differ (listed changes, LIBM, PRIMARY_CRASH, UNLISTED, ...)."""

    def __init__(self, version, cmp, labels):
        target = TARGETS[version]
        self.P, self.O, self.L = labels["P"], labels.get("O"), labels.get("L")
        self.refs, self.units = cmp.get("refs", {}), cmp.get("units", {})
        self.shapes = cmp.get("shapes") or []
        self.over = labels.get("outcomes", {})
        P, O = self.P, self.O
        kinds = [s["kind"] for s in self.shapes]
        crash = comprehension_crash(self.outcome(P), kinds)
        if crash:
            self.over = dict(self.over, **{P: crash})
        oP, oO = self.outcome(P), (self.outcome(O) if O else None)
        self.file, self.reasons, self.fails = P, [], False
        if O and oP in BAD and oO not in BAD:
            self.file, self.reasons = O, [PRIMARY_CRASH]
        elif O and oO in BAD and oP not in BAD:
            self.reasons = [OTHER_CRASH]
        elif O and oP != oO and oP not in BAD:
            self.file, self.reasons = decide(target, kinds, P, O)
        self.fails = oP in BAD and (not O or oO in BAD)
        if crash:
            self.reasons.insert(0, COMPREHENSION_CRASH)
        self.unit, self.platform = {}, {}
        if O and oO == "compiled" and oP == "compiled":
            for path in sorted(self.units, key=unit_order):
                if not diff(self.units, path, P, O):
                    continue
                held = [self.shapes[i]["kind"] for i in self.units[path].get("shapes", []) if i < len(self.shapes)]
                if self.L == O and floats(self.units, path, P, O):
                    want, why = O, [LIBM]
                elif self.L == O and set(held) & set(PLATFORM) and folds_differ(self.units, path, P, O):
                    platform = sorted(set(held) & set(PLATFORM))
                    listed = sorted({k for k in held if k in target.changes})
                    if listed:
                        # the listed change decides; where tulo is not that build, the platform
                        # may be why: not judged there
                        want, why = decide(target, listed, P, O)
                        self.platform[path] = platform
                    else:
                        want, why = O, platform
                else:
                    if labels.get("file_level") and not any(k in target.changes for k in held):
                        held = kinds
                    want, why = decide(target, held, P, O)
                self.unit[path] = (want, why)
                for r in why:
                    if r not in self.reasons:
                        self.reasons.append(r)

    def outcome(self, label):
        return (self.over.get(label) or self.refs.get(label) or {}).get("outcome", "missing")

    def message(self, label):
        return (self.over.get(label) or self.refs.get(label) or {}).get("message", "")

    def want(self, path):
        return self.unit.get(path, (self.file, []))


BAD = ("crash", "missing", "bad-pyc")


def verdict(version, tulo, cmp, labels):
    """The record of one file. tulo: (outcome, message), outcome 'written' or 'refused' (the
    message empty where it is not known). cmp: the comparison record (inside.py compare). labels: P, the primary build's label; O, the
    other build's (or None); L, the glibc build that decides folded floats (or None);
    outcomes, outcomes that stand in for a build's own ({label: {outcome, message}});
    file_level, whether a listed change found anywhere in the file explains every difference."""
    e = Expectation(version, cmp, labels)
    P, O, L, units = e.P, e.O, e.L, e.units
    rec = {"tulo": tulo[0], "tulo_message": tulo[1], "reasons": list(e.reasons), "rule": "", "cpython_accepts": None}
    if set(e.reasons) & set(FOR_READING):
        rec["reading"] = describe(version, cmp)
    if e.fails:
        rec.update(cls="reference-disagreement", key="reference fails: " + normalise(e.message(P)),
                   detail="\n".join(f"{build_name(version, b)}: {e.message(b)}" for b in (P, O) if b))
        return rec
    if e.file is None:
        rec.update(cls="reference-disagreement", key="one build refuses; changes of both sides there",
                   detail=f"{build_name(version, P)}: {e.message(P)}\n{build_name(version, O)}: {e.message(O)}")
        return rec
    expected = e.file
    alt = (O if expected == P else P) if O else None
    oE = e.outcome(expected)
    rec["cpython_accepts"] = oE == "compiled"
    if e.refs.get("tulo", {}).get("outcome") == "bad-pyc":
        rec.update(cls="differs", key="bad-pyc", detail=e.message("tulo"))
        return rec
    if tulo[0] == "refused" or oE != "compiled":
        if tulo[0] == "refused" and oE == "refused" and COMPREHENSION_CRASH in e.reasons and tulo[1] and \
                NESTED_BLOCKS not in tulo[1]:
            rec.update(cls="differs", key="refused otherwise than as 3.14.8 refuses where the release crashes",
                       detail=f"tulo: {tulo[1]}\n{build_name(version, P)}: {e.refs.get(P, {}).get('message', '')}")
        elif tulo[0] == "refused" and oE == "refused":
            rec.update(cls="same", key="", detail="", rule="both refuse")
        elif tulo[0] == "refused":
            wrong = bool(alt) and e.outcome(alt) == "refused"
            rec.update(cls="wrong-release" if wrong else "tulo-refuses",
                       key=wrong_key(version, alt, e.reasons) if wrong else normalise(tulo[1]),
                       detail=f"tulo: {tulo[1]}" + (f"\n{build_name(version, alt)} refuses too: {e.message(alt)}"
                                                    if wrong else ""))
        else:
            wrong = bool(alt) and e.outcome(alt) == "compiled" and not diff_any(units, "tulo", alt)
            rec.update(cls="wrong-release" if wrong else "tulo-accepts",
                       key=wrong_key(version, alt, e.reasons) if wrong else normalise(e.message(expected)),
                       detail=f"{build_name(version, expected)}: {e.message(expected)}")
        return rec
    failing, used, unjudged = [], {expected}, []
    target = TARGETS[version]
    for path in sorted(units, key=unit_order):
        want, why = e.want(path)
        if want is None:  # changes of both sides: each part is judged against its own side
            split, detail = units[path].get("split") or ("unsplit", "")
            if split == "same":
                used.update((P, O))
            elif split == "differs":
                failing.append((path, ["split"], None, None, why))
                rec.setdefault("split_detail", {})[path] = detail
            else:
                unjudged.append((path, [k for k in why if k != MIXED], "both"))
                if detail:
                    rec.setdefault("split_detail", {})[path] = detail
            continue
        fields = diff(units, path, "tulo", want)
        if not fields:
            used.add(want)
            continue
        if L and L not in (P, O) and floats(units, path, want, L) and not diff(units, path, "tulo", L):
            if LIBM not in rec["reasons"]:
                rec["reasons"].append(LIBM)
            used.add(L)
            continue
        if L and want != L and floats(units, path, "tulo", want) and \
                L in units[path].get("float_sources", {}).get(f"tulo:{want}", []):
            # tulo is the build the target follows there but for folded floats, which are glibc's
            if LIBM not in rec["reasons"]:
                rec["reasons"].append(LIBM)
            used.add(want)
            continue
        platform = [k for k in held_kinds(e, path) if k in PLATFORM]
        if L and L not in (P, O) and platform and folds_differ(units, path, P, L):
            # 3.12: pyodide's 3.12.7 and the native 3.12.1 fold a power or repetition there otherwise
            if not diff(units, path, "tulo", L):
                # the native (glibc, 64-bit) build folds as the target does, and tulo is it there
                for k in platform:
                    if k not in rec["reasons"]:
                        rec["reasons"].append(k)
                used.add(L)
            else:  # 3.12.1 differs from 3.12.14 in other ways too: not judged there
                unjudged.append((path, platform, "platform"))
            continue
        if path in e.platform:
            unjudged.append((path, e.platform[path] + [k for k in why if k in target.changes], "platform"))
            continue
        lacking = [k for k in held_kinds(e, path) if k in target.changes and target.changes[k].side == "lacks"]
        if PRIMARY_CRASH in e.reasons and want == O and lacking:
            # the primary build failed, and the other build has a change the target lacks here
            unjudged.append((path, lacking, "lacks"))
            continue
        other = (O if want == P else P) if O else None
        failing.append((path, fields, want, other, why or e.reasons))
    if e.refs.get("debian", {}).get("outcome") == "compiled":
        rec["debian_structure"] = not diff_any(units, "tulo", "debian")
    if not failing and unjudged:
        kinds = sorted({k for _, ks, _ in unjudged for k in ks})
        for k in kinds:
            if k not in rec["reasons"]:
                rec["reasons"].append(k)
        for how, head in (("both", "changes of both sides in one code object: "),
                          ("platform", "a platform difference where no build is the target's (not judged): ")):
            if any(h == how for _, _, h in unjudged):
                rec.update(cls="reference-disagreement",
                           key=head + "; ".join(reason_text(version, k) for k in kinds),
                           detail="\n".join(f"{path} {units[path].get('name', '')}: {', '.join(ks)}"
                                            + (f" ({rec['split_detail'][path]})" if path in rec.get("split_detail", {})
                                               else "") for path, ks, h in unjudged if h == how))
                return rec
        c = target.changes[kinds[0]]
        rec.update(cls="reference-disagreement",
                   key=f"{build_name(version, P)} fails; {target.exact} {c.side}: {c.text} where tulo is not "
                       f"{build_name(version, O)}",
                   detail=f"{build_name(version, P)}: {e.message(P)}\n" + "\n".join(
                       f"{path} {units[path].get('name', '')}: tulo differs from {build_name(version, O)}, which has "
                       f"{', '.join(ks)} there" for path, ks, _ in unjudged))
        return rec
    if not failing:
        rec.update(cls="same", key="", detail="",
                   rule="structure of " + " and ".join(build_name(version, b) for b in sorted(used)))
        return rec
    path, fields, want, other, why = failing[0]
    if want is None:  # a code object judged part by part
        rec.update(cls="differs", key="parts of both sides",
                   detail=f"{path} {units[path].get('name', '')}: {rec['split_detail'][path]}")
        return rec
    detail = cmp.get("details", {}).get(want, {}).get(path) or \
        f"{path} {units[path].get('name', '')}: {', '.join(fields)} differ from {build_name(version, want)}"
    if other and e.outcome(other) == "compiled" and not diff(units, path, "tulo", other):
        rec.update(cls="wrong-release", key=wrong_key(version, other, why), detail=detail)
    else:
        key = "header" if path == "header" else "code objects" if path == "tree" else fields[0]
        rec.update(cls="differs", key=key, detail=detail)
    return rec


def held_kinds(e, path):
    """The kinds of the shapes that the code object at path holds."""
    return [e.shapes[i]["kind"] for i in (e.units.get(path) or {}).get("shapes", []) if i < len(e.shapes)]


def diff_any(units, a, b):
    return any(diff(units, p, a, b) for p in units)


def wrong_key(version, build, reasons):
    """The key of a file where tulo follows the build the target does not follow there."""
    t = TARGETS[version]
    listed = [r for r in reasons if r in t.changes]
    if listed:
        c = t.changes[listed[0]]
        return f"follows {build_name(version, build)}; {t.exact} {c.side}: {c.text}"
    return f"follows {build_name(version, build)}; " + (REASONS.get(reasons[0], reasons[0]) if reasons else "no listed change")


# ----- the judge --------------------------------------------------------------------------------
DEBUG_FIXES = ("debug-noteq", "debug-escape", "debug-kwarg-stretch")  # 3.12 fixes patched into 3.12.7's texts


def fix_patch(shape_rec, saved_fstrings):
    """3.12: {path-independent old text: new text} of the debug texts 3.12.7 writes otherwise than
    3.12.14 (3.13.2's texts), from the f-string parts of the two parsers; None where ambiguous
    or where 3.13.2's texts are not known."""
    fix = shape_rec.get("fix") or {}
    if "fstrings" in fix and fix["fstrings"] is None:
        # 3.13.2 does not parse the source: patching is needed only where 3.12.7 does
        return None if saved_fstrings else {}
    theirs = fix.get("fstrings") or {}
    ranges = [s["range"] for s in shape_rec.get("shapes", []) if s["kind"] in DEBUG_FIXES]
    mapping = {}
    for pos, parts in (saved_fstrings or {}).items():
        new = theirs.get(pos)
        if new is None or len(new) != len(parts):
            continue
        line, col = (int(x) for x in pos.split(":"))
        # a shape's range is the outermost string around the field: an f-string nested in
        # another one lies inside it
        if not any((r[0], r[1]) >= (line, col) or (r[0], r[1]) <= (line, col) <= (r[2], r[3]) for r in ranges):
            continue
        for a, b in zip(parts, new):
            if a != b and isinstance(a, str) and isinstance(b, str):
                if mapping.get(a, b) != b:
                    return None  # one 3.12.7 text for two 3.12.14 texts
                mapping[a] = b
    strings = set(fix.get("strings") or [])
    if any(old in strings for old in mapping):
        return None  # 3.12.7's text is also a constant of its own in 3.13.2: patching would merge them
    return mapping


def judge(version, files, tulo, work=None, sample=1, byte_check=True, jobs=1, chunk=250):
    """{src: record} for sources whose tulo output lies at pyc_path(src) (tulo[src] =
    (outcome, message), outcome 'written' or 'refused'). Records carry cls (same, differs,
    tulo-refuses, tulo-accepts, wrong-release, reference-disagreement), key, detail, reasons (why
    the builds differ), rule (which build's output passed), cpython_accepts, and 'primary'
    (whether the primary build was run)."""
    require_oracle()
    own = work is None
    work = work or tempfile.mkdtemp(prefix="tulo-judge-")
    try:
        groups = [files[i:i + chunk] for i in range(0, len(files), chunk)]
        out = {}
        if jobs > 1 and len(groups) > 1:
            with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
                futs = [ex.submit(judge_group, version, g, tulo, os.path.join(work, f"g{i}"), sample, byte_check, 1)
                        for i, g in enumerate(groups)]
                for f in futs:
                    out.update(f.result())
        else:
            for i, g in enumerate(groups):
                out.update(judge_group(version, g, tulo, os.path.join(work, f"g{i}"), sample, byte_check, jobs))
        return out
    finally:
        if own:
            shutil.rmtree(work, ignore_errors=True)


SAMPLE_LIMIT = 100_000  # bytes: larger files take the wasm build many seconds; they are not sampled


def sampled(src, sample):
    """Does src also go to the pyodide build where Debian's settles it? sample 1: every file
    (a file on which the builds differ, with no listed change's shape, is seen only so); N > 1:
    every N-th file of up to SAMPLE_LIMIT bytes; 0: none."""
    if sample == 1:
        return True
    return sample > 1 and zlib.crc32(os.path.basename(src).encode()) % sample == 0 and \
        os.path.getsize(src) <= SAMPLE_LIMIT


def item(src, version, tulo):
    return {"src": src, "tulo": pyc_path(src, version) if tulo[src][0] == "written" else None}


def judge_group(version, files, tulo, work, sample, byte_check, jobs):
    os.makedirs(work, exist_ok=True)
    target = TARGETS[version]
    records = {}
    if version == "3.13":
        cmp = compare("debian", version, [item(f, version, tulo) for f in files], {}, work, "d", "debian")
        for f in files:
            records[f] = finish(version, f, tulo[f], cmp[f], {"P": "debian"})
    elif version in ("3.14", "3.15"):
        items = [dict(item(f, version, tulo), detect=True) for f in files]
        first = compare("debian", version, items, {}, work, "d", "debian")
        need = []
        for f in files:
            c = first[f]
            kinds = {s["kind"] for s in c.get("shapes", [])} & set(target.changes)
            tulo_ok = "error" not in c and not c.get("units") and c["refs"].get("debian", {}).get("outcome") in (
                "compiled", "refused") and (c["refs"]["debian"]["outcome"] == "compiled") == (tulo[f][0] == "written")
            if "error" in c:
                # the judge failed inside Debian's build, so the file's shapes are unknown: a
                # "judge failed" record, not a verdict without them
                records[f] = finish(version, f, tulo[f], c, {"P": "debian"})
            elif kinds or not tulo_ok or sampled(f, sample):
                need.append(f)
            else:
                records[f] = finish(version, f, tulo[f], c, {"P": "debian"}, primary=False)
        settled = [f for f in files if f in records]
        early = None
        if byte_check and settled and need:
            # Debian's bytes for the files it settled while the pyodide build works on the rest
            early = threading.Thread(target=check_bytes, args=(version, settled, records))
            early.start()
        if need:
            refs = save("pyodide", version, need, work, "p")
            split = {"P": "pyodide", "O": "debian", "sides": sides(target)}
            second = compare("debian", version, [dict(item(f, version, tulo), shapes=first[f].get("shapes", []),
                                                      split=split) for f in need],
                             {"pyodide": [refs]}, work, "dp", "debian")
            for f in need:
                c = second[f]
                c["shapes"] = first[f].get("shapes", [])
                records[f] = finish(version, f, tulo[f], c, {"P": "pyodide", "O": "debian", "L": "debian"})
        if early:
            early.join()
            checked = set(settled)
            files = [f for f in files if f not in checked]
        if version == "3.14":
            judge_by_model(version, list(records), records, work)
    else:  # 3.12
        # the shapes (in Debian's 3.13.15) while pyodide's 3.12.7 compiles every file, with its
        # f-string texts for the files that turn out to hold a debug-text fix
        with concurrent.futures.ThreadPoolExecutor(1) as ex:
            shaping = ex.submit(shapes_312, files, work)
            refs = save("pyodide", version, files, work, "p", fstrings=True)
            shapes = shaping.result()
        fix_files = [f for f in files if shapes.get(f, {}).get("fix")]
        saved = load_saved(refs)
        stand = [f for f in fix_files if "stand_in" in shapes[f]["fix"]]
        extra = {}
        if stand:
            entries = []
            for i, f in enumerate(stand):
                alt = os.path.join(work, f"standin{i}.py")
                with open(alt, "wb") as fh:
                    fh.write(shapes[f]["fix"]["stand_in"].encode("latin-1"))
                entries.append((f, alt))
            extra["standin"] = [save("pyodide", version, entries, work, "s")]
        items = []
        for f in files:
            sh = shapes.get(f, {})
            it = dict(item(f, version, tulo), shapes=sh.get("shapes", []))
            if sh.get("fix") and any(s["kind"] in DEBUG_FIXES for s in sh["shapes"]):
                mapping = fix_patch(sh, (saved.get(f) or (None,) * 4)[3])
                strings = sh["fix"].get("strings")
                if mapping is not None and (mapping or strings):
                    # 3.13.2's string constants pair an annotation text of a debug field too
                    it["patch"] = {"fixed": {"base": "pyodide", "map": mapping, "pair": sorted(strings or [])}}
                elif mapping is None:
                    sh["unpatchable"] = True
            items.append(it)
        cmp = compare("native", version, items, dict({"pyodide": [refs]}, **extra), work, "n", "native")
        for f in files:
            records[f] = finish_312(f, tulo[f], cmp[f], shapes.get(f, {}))
    if byte_check and target.byte_judge:
        check_bytes(version, files, records)
    return records


# ----- 3.14.5's class cells, which no build shows -----------------------------------------------
# 3.14.5 has gh-145701 and lacks gh-149805 and gh-150700, which move the same code objects: where a
# file holds their shapes and tulo is neither build, the two builds cannot show the release. tulo's
# model of each release's class cells is judged there by the builds it reproduces: compile_as (a
# tool of the build tree) compiles the file by 3.14.2's fixes and by 3.14.8's, and where each is
# that build's own output (its code objects, or its refusal), the file passes by the model.
CLASS_CELL_CHANGES = {"classdict-comprehension", "classdict-annotation", "class-cell-closure"}
CLASS_CELL_MODEL = "class-cell-model"
COMPILE_AS = os.environ.get("TULO_COMPILE_AS") or os.path.join(ROOT, "build", "release", "tools", "class_cells",
                                                                  "compile_as")
FAULT_CLASSES = ("differs", "wrong-release", "tulo-refuses", "tulo-accepts")
# (the build compile_as reproduces, the judge's label of it, where it runs)
MODEL_BUILDS = (("3.14.2", "pyodide"), ("3.14.8", "debian"))


# A line of tulo's standard error about one file (and of compile_as's): what befell it, its path,
# the message.
FAILURE_LINE = re.compile(r"tulo: (failed to compile|internal error in) (.+?\.py): (.*)$")


def failure_lines(text):
    """{path: message} of the files a run's standard error `text` names."""
    return {m.group(2): m.group(3) for m in map(FAILURE_LINE.match, text.splitlines()) if m}


def compile_as(build, version, files, cwd=None):
    """{src: (outcome, message)} of compile_as BUILD on files (relative to cwd), its cache files
    beside tulo's (pyc_path + '.' + BUILD)."""
    p = subprocess.run([COMPILE_AS, build, "compile", "--python-version", version, "-q", "--suffix", "." + build]
                       + list(files), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd)
    said = failure_lines(p.stderr.decode("utf-8", "replace"))
    return {f: ("written", "") if os.path.exists(os.path.join(cwd or "", pyc_path(f, version) + "." + build))
            else ("refused", said.get(f, "")) for f in files}


def reproduces(cmp, label, written):
    """Whether compile_as's output (in cmp as 'tulo'; written: its (outcome, message)) is the build's
    own: the same code objects, the same SystemError text, or both refusing where the build refuses
    or fails otherwise."""
    ref = cmp.get("refs", {}).get(label, {})
    if written[0] == "written":
        return ref.get("outcome") == "compiled" and not any(
            f"tulo:{label}" in u["fields"] or f"{label}:tulo" in u["fields"] for u in cmp.get("units", {}).values())
    said = written[1].split("cannot compile this module: ", 1)
    if ref.get("outcome") == "crash" and ref.get("message", "").startswith("SystemError:") and \
            "tp_name" not in ref["message"]:
        return len(said) == 2 and said[1] == re.sub(r" \(\d+\); symbols:.*", "", ref["message"], flags=re.S)
    return ref.get("outcome") in ("refused", "crash")


def tulo_bytes(path):
    """A cache file's bytes but the source's modification time."""
    with open(path, "rb") as f:
        data = f.read()
    return data[:8] + data[12:]


def judge_by_model(version, files, records, work):
    """Judges again, by the class-cell model, the 3.14 files whose record is a fault where the file
    holds a class-cell change's shape."""
    todo = [f for f in files if records[f]["cls"] in FAULT_CLASSES and set(records[f].get("shapes") or [])
            & CLASS_CELL_CHANGES]
    if not todo or not os.path.exists(COMPILE_AS):
        return
    checks = {}
    # tulo's own output must be the model's of the exact release
    exact = compile_as(TARGETS[version].exact, version, todo)
    for f in todo:
        mine = tulo_bytes(pyc_path(f, version)) if records[f]["tulo"] == "written" else None
        model = tulo_bytes(pyc_path(f, version) + "." + TARGETS[version].exact) if exact[f][0] == "written" else None
        same = mine == model if mine is not None or model is not None else records[f]["tulo_message"] == exact[f][1]
        checks.setdefault(f, []).append((TARGETS[version].exact, same))
    for build, kind in MODEL_BUILDS:
        written = compile_as(build, version, todo)
        items = [{"src": f, "tulo": pyc_path(f, version) + "." + build if written[f][0] == "written" else None}
                 for f in todo]
        cmp = compare(kind, version, items, {}, work, f"model-{build}", kind)
        for f in todo:
            checks.setdefault(f, []).append((build, "error" not in cmp[f] and reproduces(cmp[f], kind, written[f])))
    for f in todo:
        failed = [build for build, ok in checks[f] if not ok]
        r = records[f]
        if failed:
            r["detail"] = (r.get("detail") or "") + f"\nthe class-cell model does not reproduce {', '.join(failed)}"
            continue
        r.update(cls="same", key="", detail="", rule="the class-cell model (compile_as gives 3.14.2's and 3.14.8's "
                                                     "own output by their fixes)")
        if CLASS_CELL_MODEL not in r["reasons"]:
            r["reasons"].append(CLASS_CELL_MODEL)


def load_saved(path):
    """{name: (name, outcome, value, fstrings)} of a refs file written by inside.py save (read
    here on the host: only strings, bytes, None and dicts of them)."""
    out = {}
    try:
        with open(path, "rb") as f:
            while True:
                try:
                    rec = marshal.load(f)
                except (EOFError, ValueError, TypeError):
                    break
                out[rec[0]] = rec
    except OSError:
        pass
    return out


def finish(version, src, tulo, cmp, labels, primary=True):
    if "error" in cmp:
        return {"cls": "reference-disagreement", "key": "judge failed: " + normalise(cmp["error"]),
                "detail": cmp["error"], "tulo": tulo[0], "tulo_message": tulo[1], "cpython_accepts": None,
                "reasons": [], "primary": primary}
    rec = verdict(version, tulo, cmp, labels)
    rec["primary"] = primary
    rec["shapes"] = sorted({s["kind"] for s in cmp.get("shapes") or []})
    return rec


def finish_312(src, tulo, cmp, shape_rec):
    """3.12: the primary build is pyodide's 3.12.7; where a fix shape is there, the "fixed" build
    (3.12.7 patched, the stand-in's compile, or 3.13.15's refusal) is the other side."""
    if "error" in cmp:
        return finish("3.12", src, tulo, cmp, {"P": "pyodide"})
    kinds = {s["kind"] for s in shape_rec.get("shapes", [])}
    fix = shape_rec.get("fix")
    labels = {"P": "pyodide", "L": "native", "shapes": shape_rec.get("shapes", [])}
    cmp["shapes"] = shape_rec.get("shapes", [])
    if fix and kinds & {"classdict-type-param", "barry"}:
        if fix["outcome"] != "compiled":
            labels["O"] = "fixed"
            labels["outcomes"] = {"fixed": {"outcome": "refused", "message": "3.13.15: " + fix["message"]}}
        elif "barry" in kinds and "standin" in cmp.get("refs", {}):
            labels["O"] = "standin"
    elif "fixed" in cmp.get("refs", {}):
        labels["O"] = "fixed"
    if labels.get("O"):
        labels["file_level"] = True
    rec = finish("3.12", src, tulo, cmp, labels)
    if shape_rec.get("unpatchable") and not labels.get("O"):
        rec["reasons"].append(UNPATCHABLE)
        if rec["cls"] == "same":
            rec.update(cls="reference-disagreement", key=REASONS[UNPATCHABLE],
                       detail="3.12.7's f-string texts and 3.13.2's do not pair one to one (or 3.13.2 does not parse the file): "
                              "3.12.14's constants cannot be made from 3.12.7's")
        elif rec["cls"] == "differs":
            # 3.12.14's output is not known here, and 3.12.7's is not it: read it
            rec.update(cls="for-reading", key=REASONS[UNPATCHABLE],
                       detail="3.12.14's constants cannot be made from 3.12.7's (3.12.7's debug text is also a "
                              "constant of its own, or the texts do not pair one to one); tulo differs from 3.12.7: "
                              + (rec.get("detail") or ""))
    return rec


def check_bytes(version, files, records):
    """Debian's own marshal stream, written as by a fresh process, for the files whose code
    objects tulo has as Debian's build has them (and the exact release too)."""
    todo = [f for f in files if records[f]["cls"] == "same" and records[f]["tulo"] == "written"
            and records[f].get("debian_structure")]
    if not todo:
        return records
    writer = FreshWriter(version)
    try:
        for f in todo:
            with open(f, "rb") as fh:
                theirs = writer.write(f, fh.read())
            with open(pyc_path(f, version), "rb") as fh:
                ours = fh.read()[16:]
            r = records[f]
            if theirs is None:
                r["rule"] += "; bytes not checked (the fresh process does not compile it)"
            elif theirs == ours:
                r["rule"] = "bytes of " + build_name(version, "debian")
            else:
                n = next((i for i, (x, y) in enumerate(zip(ours, theirs)) if x != y), min(len(ours), len(theirs)))
                r.update(cls="differs", key="marshal bytes (same code objects)",
                         detail=f"marshal streams first differ at offset {n} of {len(theirs)} (after the header), "
                                f"against {build_name(version, 'debian')} in a fresh process: reference flags "
                                f"or interned strings")
    finally:
        writer.close()
    return records


# ----- expected output of one program (the regression table) -----------------------------------
class Unsettled(Exception):
    """The exact release's output cannot be taken from the builds without a choice."""


CHOICES = ("auto", "debian", "pyodide", "fixed")


def expected_output(version, name, cwd, choice="auto"):
    """What the exact release of `version` writes for the source `name` (a path relative to cwd,
    which becomes co_filename): (kind, payload, origin). kind is 'bytes' (Debian's marshal stream
    after the header, written in a fresh process), 'structure' (a stream whose code objects are
    the target's: a pyodide build's, or 3.12.7's with 3.12.14's fixes) or 'refused' (payload: the
    message). origin is None where the builds agree and no fix applies (the default choice),
    else a text naming the build taken and why. choice: auto (the shapes decide), debian,
    pyodide, or fixed (3.12: 3.12.7 with the 3.12.9/3.12.10 fixes). Raises Unsettled where auto
    cannot decide (or the chosen build cannot give the output)."""
    if choice not in CHOICES:
        raise Unsettled(f"unknown build {choice!r} (one of {', '.join(CHOICES)})")
    require_oracle()
    work = tempfile.mkdtemp(prefix="tulo-expected-")
    try:
        if version == "3.12":
            return expected_312(name, cwd, choice, work)
        if version == "3.13" or choice == "debian":
            if choice not in ("auto", "debian"):
                raise Unsettled(f"3.13.15 is Debian's build itself; there is no {choice} choice")
            cmp = compare("debian", version, [{"src": name, "detect": True}], {}, work, "d", "debian", cwd)[name]
            return debian_output(version, name, cwd, cmp, None if choice == "auto" else build_name(version, "debian"))
        if choice == "fixed":
            raise Unsettled("'fixed' applies to 3.12 only")
        first = compare("debian", version, [{"src": name, "detect": True}], {}, work, "d", "debian", cwd)[name]
        shapes = first.get("shapes", [])
        if version == "3.14" and choice == "auto" and {s["kind"] for s in shapes} & CLASS_CELL_CHANGES:
            shown, model = class_cell_expected(version, name, cwd, work)
            if model is not None:
                return model
            choice = shown
        refs = save("pyodide", version, [name], work, "p", cwd=cwd)
        cmp = compare("debian", version, [{"src": name, "shapes": shapes}], {"pyodide": [refs]}, work, "dp",
                      "debian", cwd)[name]
        if "error" in cmp:
            raise Unsettled(f"the comparison failed: {cmp['error']}")
        cmp["shapes"] = shapes
        e = Expectation(version, cmp, {"P": "pyodide", "O": "debian", "L": "debian"})
        why = "; ".join(reason_text(version, r) for r in e.reasons)
        if choice == "auto" and COMPREHENSION_CRASH in e.reasons:
            return "refused", e.message("pyodide"), why
        if choice == "auto":
            if e.fails:
                failure = release_failure([e.message(b) for b in ("pyodide", "debian")])
                if failure:
                    return "refused", failure, "both builds fail on it alike"
                raise Unsettled("both builds fail on it: " + "; ".join(e.message(b) for b in ("pyodide", "debian")))
            if e.file is None or MIXED in e.reasons:
                raise Unsettled(f"changes of both sides in one place ({why}): split the program")
            if UNLISTED in e.reasons:
                raise Unsettled(f"the builds differ where no listed change explains it; choose with --from "
                                f"{version}=BUILD after reading:\n" + describe(version, cmp))
            wants = {w for w, _ in e.unit.values()}
            if len(wants) > 1:
                raise Unsettled(f"some code objects follow one build, some the other ({why}): split the program")
            # where the builds agree, Debian's bytes (a native start-up: CPython's own marshal flags)
            label = wants.pop() if wants else "debian" if not e.reasons else e.file
            origin = None if not e.reasons else f"{build_name(version, label)}: {why}"
        else:
            label = choice
            origin = build_name(version, label) + (f": the builds differ: {why}" if why else "")
        if label == "debian":
            return debian_output(version, name, cwd, cmp, origin)
        rec = load_saved(refs).get(name)
        if not rec or rec[1] == "crash":
            raise Unsettled(f"{build_name(version, 'pyodide')} fails on it: {rec[2] if rec else 'no output'}")
        if rec[1] == "refused":
            return "refused", rec[2], origin
        return "structure", rec[2][16:], origin
    finally:
        shutil.rmtree(work, ignore_errors=True)


def class_cell_expected(version, name, cwd, work):
    """3.14, a file holding a class-cell change's shape: (build, None) where a build shows the
    exact release by the class-cell model (its fixes give that build's output and the release's
    alike: 'pyodide' for 3.14.2, 'debian' for 3.14.8), else (None, the model's output) where each
    build is reproduced by its own fixes."""
    exact = TARGETS[version].exact
    outs = {b: compile_as(b, version, [name], cwd)[name] for b in (exact,) + tuple(b for b, _ in MODEL_BUILDS)}

    def result(build):
        o = outs[build]
        if o[0] != "written":
            return ("refused", o[1].split("cannot compile this module: ", 1)[-1])
        return ("written", tulo_bytes(os.path.join(cwd or "", pyc_path(name, version) + "." + build)))

    checked = {}
    for build, kind in MODEL_BUILDS:
        item = {"src": name, "tulo": pyc_path(name, version) + "." + build if outs[build][0] == "written" else None}
        cmp = compare(kind, version, [item], {}, work, f"model-{build}", kind, cwd)[name]
        checked[build] = "error" not in cmp and reproduces(cmp, kind, outs[build])
        if result(exact) == result(build):
            if not checked[build]:
                raise Unsettled(f"the class-cell model does not reproduce {build}: read it")
            return kind, None
    if not all(checked.values()):
        raise Unsettled("the class-cell model does not reproduce " + ", ".join(b for b, ok in checked.items() if not ok))
    origin = "the class-cell model: " + REASONS[CLASS_CELL_MODEL]
    if outs[exact][0] != "written":
        return None, ("refused", result(exact)[1], origin)
    with open(os.path.join(cwd or "", pyc_path(name, version) + "." + exact), "rb") as f:
        return None, ("structure", f.read()[16:], origin)


def describe(version, cmp):
    """How the builds differ, code object by code object (for a reader deciding)."""
    lines = []
    for path, u in sorted(cmp.get("units", {}).items(), key=lambda x: unit_order(x[0])):
        for pair, fields in u["fields"].items():
            if not pair.startswith("tulo"):
                lines.append(f"  {path} {u.get('name', '')}: {pair}: {', '.join(fields)}")
    refs = cmp.get("refs", {})
    lines += [f"  {build_name(version, b)}: {r['outcome']} {r.get('message', '')}".rstrip()
              for b, r in refs.items() if b != "tulo"]
    return "\n".join(lines)


RELEASE_DIES = "the release's compiler dies on it"


def release_failure(messages):
    """The refusal that stands for the release's compiler failing where the builds that show it
    fail alike: their SystemError text (up to a `_PyST_GetScope` text's address), or
    RELEASE_DIES where each dies or (pyodide) raises the SystemError of reading the memory a
    native build faults on; None where they fail otherwise."""
    texts = {re.sub(r" \(\d+\); symbols:.*", "", m, flags=re.S) for m in messages}
    dies = [("died" in m or "tp_name" in m) for m in messages]
    if all(dies):
        return RELEASE_DIES
    if len(texts) == 1 and not any(dies):
        text = texts.pop()
        return text if text.startswith("SystemError:") else None
    return None


def debian_output(version, name, cwd, cmp, origin):
    ref = cmp.get("refs", {}).get("debian", {})
    crash = comprehension_crash(ref.get("outcome", "missing"), [s["kind"] for s in cmp.get("shapes") or []])
    if crash:
        return "refused", crash["message"], reason_text(version, COMPREHENSION_CRASH)
    if ref.get("outcome") == "refused":
        return "refused", ref["message"], origin
    if ref.get("outcome") == "crash" and release_failure([ref.get("message", "")]) == RELEASE_DIES:
        return "refused", RELEASE_DIES, build_name(version, "debian") + ": " + ref.get("message", "")
    if ref.get("outcome") != "compiled":
        raise Unsettled(f"{build_name(version, 'debian')} fails on it: {ref.get('message') or cmp.get('error')}")
    writer = FreshWriter(version, cwd)
    try:
        with open(os.path.join(cwd or "", name), "rb") as f:
            data = writer.write(name, f.read())
    finally:
        writer.close()
    if data is None:
        raise Unsettled(f"{build_name(version, 'debian')} compiles it in-process but not in write_pyc.py")
    return "bytes", data, origin


def expected_312(name, cwd, choice, work):
    if choice == "debian":
        raise Unsettled("Debian has no 3.12 build (3.13.2 and 3.13.15 give the fixed forms: use 'fixed')")
    shape_rec = shapes_312([name], work, cwd)[name]
    refs = save("pyodide", "3.12", [name], work, "p", fstrings=True, cwd=cwd)
    rec = load_saved(refs).get(name)
    crash = comprehension_crash(rec[1] if rec else "missing", [s["kind"] for s in shape_rec.get("shapes", [])])
    if crash:
        return "refused", crash["message"], reason_text("3.12", COMPREHENSION_CRASH)
    if not rec or rec[1] == "crash":
        raise Unsettled(f"pyodide 3.12.7 fails on it: {rec[2] if rec else 'no output'}")
    kinds = sorted({s["kind"] for s in shape_rec.get("shapes", [])} & set(TARGETS["3.12"].changes))
    fix = shape_rec.get("fix")
    why = "; ".join(reason_text("3.12", k) for k in kinds)
    if choice == "pyodide" or not fix:
        if choice == "fixed":
            raise Unsettled("no shape of a 3.12.9/3.12.10 fix in the program")
        origin = "pyodide 3.12.7" if choice == "pyodide" else None
        return ("refused", rec[2], origin) if rec[1] == "refused" else ("structure", rec[2][16:], origin)
    if set(kinds) & {"classdict-type-param", "barry"} and fix["outcome"] != "compiled":
        return "refused", fix["message"], f"3.12.14 refuses it as 3.13.15 does: {why}"
    if "barry" in kinds:
        alt = os.path.join(work, "standin.py")
        with open(alt, "wb") as f:
            f.write(fix["stand_in"].encode("latin-1"))
        srec = load_saved(save("pyodide", "3.12", [(name, alt)], work, "s", cwd=cwd)).get(name)
        if not srec or srec[1] != "compiled":
            raise Unsettled(f"pyodide 3.12.7 does not compile the stand-in (<> written !=): {srec[2] if srec else ''}")
        return "structure", srec[2][16:], f"pyodide 3.12.7's compile with <> written != (as 3.13.15 accepts it): {why}"
    mapping = fix_patch(shape_rec, rec[3])
    if mapping is None:
        raise Unsettled("3.12.7's f-string texts and 3.13.2's do not pair one to one (or 3.13.2 does not parse the "
                        "file), or 3.12.7's text is also "
                        "a constant of its own: split the program")
    if rec[1] != "compiled":
        return "refused", rec[2], None
    if not mapping:
        return "structure", rec[2][16:], None
    map_path = os.path.join(work, "map.json")
    out = os.path.join(work, "patched.pyc")
    write_json(map_path, mapping)
    code, err = inside("native", "3.12", ["patch", refs, name, map_path, out], cwd=cwd)
    if code != 0:
        raise Unsettled(f"patching failed: {err.strip()[-300:]}")
    with open(out, "rb") as f:
        data = f.read()[16:]
    texts = ", ".join(f"{a!r} -> {b!r}" for a, b in sorted(mapping.items()))
    return "structure", data, f"pyodide 3.12.7 with 3.13.2's debug texts ({texts}): {why}"


class FreshWriter:
    """Debian's build writing the .pyc of each source as a fresh process would (fresh.py: a child
    forked per file from a process that has compiled and interned nothing). `command` starts
    another interpreter instead (its argument list, run with -I)."""

    def __init__(self, version, cwd=None, command=None):
        fresh = os.path.join(HERE, "fresh.py")
        argv = [TARGET_PYTHON, version, fresh] if command is None else command + ["-I", fresh]
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=dict(os.environ, KIND="debian"), cwd=cwd)

    def write(self, name, data):
        """The marshal stream after the header, or None where the source does not compile."""
        raw = name.encode("utf-8")
        self.p.stdin.write(b"%d %d\n" % (len(raw), len(data)) + raw + data)
        self.p.stdin.flush()
        n = int(self.p.stdout.readline())
        return self.p.stdout.read(n)[16:] if n >= 0 else None

    def close(self):
        self.p.stdin.close()
        self.p.wait()
