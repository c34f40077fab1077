#!/usr/bin/env python3
"""The fixed words CPython compares a name with after NFKC-normalising it, against each target's
exact release: a table of every spelling of each word that the targets' Unicode data gives, in
every place the word is compared, compiled by tulo and judged row by row.

    python3 tools/normalised_words/table.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                            [--only REGEX] [--out DIR] [--json OUT]
                                            [--failures] [--list] [--sample N] [-j 4]

The spellings come from the committed dumps of every target's Unicode data
(../python_unicode/dumps/nfkc-3.1X.txt, each target's own release): the code points whose
compatibility decomposition is ASCII text, which is then their NFKC form. Of a word, the rows
hold:
  - for a one-character word (a conversion's `r`, `s`, `a`, the pattern wildcard `_`): every code
    point whose NFKC form is that character on some target, every target getting every one (a
    code point that one target's data lacks is no identifier character there). No longer
    sequence normalises to one character: ASCII never composes, and no composition of the data
    gives an ASCII character (checked here);
  - for a longer word: the word with one part replaced by each code point whose NFKC form is
    that part (a letter, or several: `ﬆ` for "st", `ⅳ` for "iv"), at every position; the word
    written in fullwidth forms and in mathematical bold ones throughout; and the ASCII word;
  - near misses: texts that normalise to another word (another letter or its capital, a
    ligature of two letters, a letter with a combining mark, keyword and constant names).
Each spelling is put in every place of its word (PLACES: `$W` stands for the spelling):
conversions in f-strings and t-strings with and without a format spec, after `=`, in a nested
spec, before another field's error, across the string prefixes and quotes, nested in another
string; the soft keywords `match`, `case`, `type` and 3.15's `lazy` as keywords and as names; the
wildcard `_` in every pattern; the `__future__` module name and each feature name, with what
each feature changes; `print` and `exec` in the statements CPython's message names them for;
`__debug__` in every binding place and as a value; `super` and `__class__` in methods, lambdas
and comprehensions.

tulo (BIN, default build/release/tulo) compiles every row for each target. Then for each row:
  - bytes and verdict: the release judge (../release_judge/releases.py) judges tulo's output
    against the target's exact release (code objects field by field; Debian's marshal bytes in
    a fresh process where its code objects are the target's; a refusal must be a refusal);
  - where both refuse, the error: each build that shows the target
    (../error_positions/measure.py, BUILDS) gives its SyntaxError, and tulo's must name the
    same fault (a parse error's own text, by measure.py's SAME_FAULT; for an error CPython
    raises after parsing, its own text exactly) and start and end where CPython's does (the
    parse error's byte range; the position of tools/syntax_verdicts for an error of
    validation). Where the builds of a target give other errors, the row is not judged.
The table prints per place and target "ok", or how many rows fail of those judged; then the
failing words and spellings; --failures prints each failing row. --json keeps every row's
verdict. About 40,000 rows over the four targets, some twenty minutes at -j 4.
"""
import argparse
import collections
import json
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DUMPS = os.path.join(ROOT, "tools", "python_unicode", "dumps")
sys.path.insert(0, os.path.join(ROOT, "tools", "release_judge"))
sys.path.insert(0, os.path.join(ROOT, "tools", "error_positions"))
sys.path.insert(0, os.path.join(ROOT, "tools", "mangled_names"))
import releases  # noqa: E402
import measure  # noqa: E402
import places as mangled  # noqa: E402  (the command line and the run of tulo over a tree of rows)

TARGETS = ("3.12", "3.13", "3.14", "3.15")
FAULTS = ("differs", "tulo-refuses", "tulo-accepts", "wrong-release")  # the judge's classes of a fault


# ----- the spellings -----------------------------------------------------------------------------
def ascii_forms():
    """{ASCII text: [code points whose NFKC form it is on some target]}, from every target's dump."""
    forms = collections.defaultdict(set)
    for version in TARGETS:
        with open(os.path.join(DUMPS, f"nfkc-{version}.txt"), encoding="ascii") as f:
            for line in f:
                kind, *fields = line.split()
                if kind == "decompose":
                    text = "".join(chr(int(x, 16)) for x in fields[1:])
                    if text.isascii():
                        forms[text].add(int(fields[0], 16))
                elif kind == "compose" and int(fields[2], 16) < 0x80:
                    raise SystemExit(f"{version}: a composition gives ASCII ({line.strip()}): longer sequences "
                                     "normalise to ASCII text too, which this table does not enumerate")
    return {text: sorted(cps) for text, cps in forms.items()}


FORMS = ascii_forms()


def label(cp):
    return f"U+{cp:04X}"


def fullwidth(text):
    return "".join(chr(ord(c) - 0x21 + 0xFF01) if "!" <= c <= "~" else c for c in text)


def bold(text):
    """Mathematical bold letters (U+1D400...), other characters kept."""
    out = []
    for c in text:
        if "A" <= c <= "Z":
            out.append(chr(0x1D400 + ord(c) - ord("A")))
        elif "a" <= c <= "z":
            out.append(chr(0x1D41A + ord(c) - ord("a")))
        else:
            out.append(c)
    return "".join(out)


def spellings(word):
    """[(label, text)]: the spellings of a word (see the module's doc). Labels are ASCII."""
    out = [("ascii", word)]
    for i in range(len(word)):
        for j in range(i + 1, len(word) + 1):
            for cp in FORMS.get(word[i:j], []):
                where = f"@{i}" if j == i + 1 else f"@{i}-{j - 1}"
                out.append((label(cp) + (where if len(word) > 1 else ""), word[:i] + chr(cp) + word[j:]))
    if len(word) > 1:
        out += [("fullwidth", fullwidth(word)), ("bold", bold(word))]
    return out


def near_misses(texts):
    """[(label, text)] of each text (label: the code points of its non-ASCII characters)."""
    return [("".join(c if c.isascii() and c.isalnum() else f"<{label(ord(c))}>" for c in t), t) for t in texts]


# Conversions that normalise to no conversion: another letter and its capitals, two letters as
# one ligature, a letter with a mark (composing or not), a keyword's and a constant's text, an
# underscore, a digit.
CONVERSION_MISSES = (
    [("x:" + label(cp), chr(cp)) for cp in FORMS["x"]] + [("R:" + label(cp), chr(cp)) for cp in FORMS["R"]] +
    near_misses(["\uff33", "\U0001d400", "\ufb00", "\ufb06", "r\uff52", "\uff52s", "rs", "r\u0301", "\uff52\u0301",
                 "\u0155", "\u0159", "\u1e9b", "\u017f\u0307", "\u017f\u0323", "\U0001d40done", "\uff34rue", "\ufb01",
                 "\uff49f", "n\uff4ft", "_\uff52", "\uff52_", "r\u00b7", "\u01c6", "\U0001d7ce"]))


# ----- the places -------------------------------------------------------------------------------
class Place:
    """A place: TEMPLATE with $W for the spelling, from which minor release it is probed."""

    def __init__(self, key, template, since=12):
        self.key, self.template, self.since = key, template, since


def P(key, template, since=12):
    return Place(key, template, since)


def method(body):
    return "class C:\n    def f(self):\n        " + body.replace("\n", "\n        ") + "\n"


def case(pattern):
    return f"match x:\n    case {pattern}:\n        pass\n"


CONVERSION_PLACES = [
    P("field", 'x = f"{1!$W}"\n'),
    P("spec", 'x = f"{1!$W:>4}"\n'),
    P("spec-field", 'x = f"{1!$W:{2}>4}"\n'),
    P("debug", 'x = f"{1=!$W}"\n'),
    P("debug-spec", 'x = f"{1 = !$W:>4}"\n'),
    P("in-spec", 'x = f"{1:{2!$W}}"\n'),
    P("in-spec-deeper", 'x = f"{1:{2:{3!$W}}}"\n'),
    P("before-bad-spec-field", 'x = f"{1!$W:{2!x}}"\n'),
    P("after-field", 'x = f"{1}{2!$W}"\n'),
    P("two-fields", 'x = f"{1!$W}{2!$W}"\n'),
    P("blank-after", 'x = f"{1!$W }"\n'),
    P("blank-before", 'x = f"{1! $W}"\n'),
    P("twice", 'x = f"{1!$W!r}"\n'),
    P("name-value", 'x = f"{a!$W}"\n'),
    P("prefix-F", 'x = F"{1!$W}"\n'),
    P("prefix-rf", 'x = rf"{1!$W}"\n'),
    P("prefix-fR", 'x = fR"{1!$W}"\n'),
    P("prefix-Rf-spec", 'x = Rf"{1!$W:>4}"\n'),
    P("quote-single", "x = f'{1!$W}'\n"),
    P("quote-triple", 'x = f"""{1!$W}"""\n'),
    P("quote-triple-single", "x = f'''a\n{1!$W:>4}\n'''\n"),
    P("concatenated", 'x = "a" f"{1!$W}" "b"\n'),
    P("nested-string", "x = f\"{f'{1!$W}'}\"\n"),
    P("nested-same-quote", 'x = f"{f"{1!$W}"}"\n'),
    P("in-function", 'def g():\n    return f"{1!$W}"\n'),
    P("t-field", 'x = t"{1!$W}"\n', since=14),
    P("t-spec", 'x = t"{1!$W:>4}"\n', since=14),
    P("t-debug", 'x = t"{1=!$W}"\n', since=14),
    P("t-in-spec", 'x = t"{1:{2!$W}}"\n', since=14),
    P("t-prefix-rt", 'x = rt"{1!$W}"\n', since=14),
    P("t-prefix-Tr-single", "x = Tr'{1!$W}'\n", since=14),
    P("t-quote-triple", 'x = t"""{1!$W}"""\n', since=14),
    P("t-in-f", "x = f\"{t'{1!$W}'}\"\n", since=14),
    P("f-in-t", "x = t\"{f'{1!$W}'}\"\n", since=14),
]

# 3.15's lazy imports, the soft keywords, and the names that share their text
SOFT_KEYWORD_PLACES = {
    "match": [P("statement", "$W x:\n    case 1:\n        pass\n"),
              P("statement-subscript", "$W [x]:\n    case 1:\n        pass\n"),
              P("name", "$W = 1\n"), P("call", "$W(x)\n"), P("attribute", "x.$W\n")],
    "case": [P("clause", "match x:\n    $W 1:\n        pass\n"),
             P("capture", case("$W")), P("name", "$W = 1\n")],
    "type": [P("statement", "$W X = int\n"), P("statement-generic", "$W X[T] = list[T]\n"),
             P("name", "$W = 1\n"), P("call", "$W(x)\n")],
    "lazy": [P("import", "$W import a\n"), P("from", "$W from a import b\n"),
             P("import-as", "$W import a.b as c\n"), P("name", "$W = 1\n"),
             P("from-future", "$W from __future__ import annotations\n")],
}

WILDCARD_PLACES = [
    P("wildcard", case("$W")), P("sequence", case("[$W, *$W]")), P("star", case("[*$W]")),
    P("mapping-value", case("{1: $W}")), P("mapping-rest", case("{**$W}")), P("class-argument", case("C($W, k=$W)")),
    P("or-first", case("$W | 1")), P("or-last", case("1 | $W")), P("as", case("1 as $W")),
    P("guard", case("$W if $W")), P("unreachable-after", "match x:\n    case $W:\n        pass\n    case 1:\n        pass\n"),
    P("capture-twice", case("($W, $W)")), P("name", "$W = 1\n"),
]

# The __future__ features, each with a line after the import that shows what it changes.
FEATURES = {
    "annotations": "def f(a: int) -> str:\n    pass\nx: list[int] = []\n",
    "barry_as_FLUFL": "x = 1 <> 2\n",
    "generator_stop": "pass\n",
    "nested_scopes": "pass\n",
    "generators": "pass\n",
    "division": "x = 1 / 2\n",
    "absolute_import": "pass\n",
    "with_statement": "pass\n",
    "print_function": "pass\n",
    "unicode_literals": "x = 'a'\n",
    "braces": "pass\n",
    "nope": "pass\n",
}

FUTURE_MODULE_PLACES = [
    P("annotations", "from $W import annotations\n" + FEATURES["annotations"]),
    P("barry", "from $W import barry_as_FLUFL\n" + FEATURES["barry_as_FLUFL"]),
    P("barry-noteq", "from $W import barry_as_FLUFL\nx = 1 != 2\n"),
    P("braces", "from $W import braces\n"),
    P("unknown", "from $W import nope\n"),
    P("late", "x = 1\nfrom $W import annotations\n"),
    P("after-docstring", "'''doc'''\nfrom $W import annotations\nfrom $W import division\n"),
    P("import", "import $W\n"),
    P("star", "from $W import *\n"),
    P("relative", "from .$W import annotations\n"),
    P("lazy", "lazy from $W import annotations\n", since=15),
]

LEGACY_PLACES = [P("string", '$W "x"\n'), P("name", "$W x\n"), P("two", "$W x, y\n"), P("bare", "$W\n"),
                 P("call", "$W(x)\n"), P("in-function", 'def f():\n    $W "x"\n')]

DEBUG_PLACES = [
    P("assign", "$W = 1\n"), P("augmented", "$W += 1\n"), P("delete", "del $W\n"), P("annotated", "$W: int\n"),
    P("annotated-value", "$W: int = 1\n"), P("attribute-store", "x.$W = 1\n"), P("attribute-load", "x = y.$W\n"),
    P("attribute-delete", "del x.$W\n"), P("keyword", "f($W=1)\n"), P("class-keyword", "class K($W=1):\n    pass\n"),
    P("parameter", "def f($W):\n    pass\n"), P("keyword-only", "def f(*, $W=1):\n    pass\n"),
    P("varargs", "def f(*$W):\n    pass\n"), P("kwargs", "def f(**$W):\n    pass\n"),
    P("lambda-parameter", "x = lambda $W: 0\n"), P("def-name", "def $W():\n    pass\n"),
    P("class-name", "class $W:\n    pass\n"), P("import", "import $W\n"), P("import-as", "import a as $W\n"),
    P("import-dotted", "import $W.a\n"), P("from-name", "from a import $W\n"), P("from-as", "from a import b as $W\n"),
    P("for", "for $W in x:\n    pass\n"), P("with", "with x as $W:\n    pass\n"), P("walrus", "($W := 1)\n"),
    P("comprehension", "x = [1 for $W in y]\n"), P("except", "try:\n    pass\nexcept E as $W:\n    pass\n"),
    P("global", "def f():\n    global $W\n"), P("capture", case("$W")), P("class-pattern-keyword", case("C($W=1)")),
    P("mapping-rest", case("{**$W}")), P("star-pattern", case("[*$W]")), P("as-pattern", case("1 as $W")),
    P("type-parameter", "def f[$W]():\n    pass\n"), P("type-alias", "type $W = int\n"),
    P("load", "x = $W\n"), P("if", "if $W:\n    x = 1\nelse:\n    x = 2\n"), P("if-not", "if not $W:\n    x = 1\n"),
    P("while", "while not $W:\n    x = 1\n"), P("assert", "assert $W, 'a'\n"), P("and", "x = $W and y\n"),
    P("f-string", 'x = f"{$W}"\n'), P("in-function", "def f():\n    return $W\n"),
    P("lazy-import", "lazy import $W\n", since=15),
]

SUPER_PLACES = [
    P("attribute", method("return $W().x")), P("method-call", method("return $W().x(1)")),
    P("bare-call", method("return $W()")), P("two-arguments", method("return $W(C, self).x")),
    P("bare-name", method("return $W")), P("store-attribute", method("$W().x = 1")),
    P("lambda", "class C:\n    f = lambda self: $W().x\n"),
    P("comprehension", method("return [$W().x for _ in self]")),
    P("nested-function", method("def g():\n    return $W().x\nreturn g")),
    P("rebound", method("$W = 1\nreturn super().x")),
]

CLASS_CELL_PLACES = [
    P("load", method("return $W")), P("attribute", method("return $W.x")),
    P("class-body", "class C:\n    x = $W\n"), P("store", method("$W = 1")),
    P("nested-function", method("def g():\n    return $W\nreturn g")),
    P("lambda", "class C:\n    f = lambda self: $W\n"),
]


class Group:
    """Words probed in places: (word, [(label, spelling)]) and the places."""

    def __init__(self, name, words, places):
        self.name, self.words, self.places = name, words, places


def groups():
    out = [Group("conversion", [(w, spellings(w)) for w in "rsa"] + [("other", CONVERSION_MISSES)],
                 CONVERSION_PLACES)]
    for word, places in SOFT_KEYWORD_PLACES.items():
        out.append(Group(f"soft-keyword-{word}", [(word, spellings(word))], places))
    out.append(Group("wildcard", [("_", spellings("_"))], WILDCARD_PLACES))
    out.append(Group("future-module", [("__future__", spellings("__future__"))], FUTURE_MODULE_PLACES))
    for feature, after in FEATURES.items():
        out.append(Group(f"future-{feature}", [(feature, spellings(feature))],
                         [P("import", f"from __future__ import $W\n{after}"),
                          P("import-as", f"from __future__ import $W as y\n{after}"),
                          P("import-list", f"from __future__ import (generators, $W)\n{after}")]))
    out.append(Group("legacy", [("print", spellings("print")), ("exec", spellings("exec"))], LEGACY_PLACES))
    out.append(Group("debug", [("__debug__", spellings("__debug__"))], DEBUG_PLACES))
    out.append(Group("super", [("super", spellings("super"))], SUPER_PLACES))
    out.append(Group("class-cell", [("__class__", spellings("__class__"))], CLASS_CELL_PLACES))
    return out


class Row:
    def __init__(self, group, place, word, spelling, text, versions):
        self.group, self.place, self.word, self.spelling = group, place, word, spelling
        self.source = place.template.replace("$W", text)
        self.versions = versions

    def key(self):
        return f"{self.group}/{self.place.key}/{self.word}/{self.spelling}"


def rows(versions, only):
    out = []
    for g in groups():
        for place in g.places:
            wanted = [v for v in versions if int(v.split(".")[1]) >= place.since]
            if not wanted or only and not re.search(only, f"{g.name}/{place.key}"):
                continue
            for word, spelled in g.words:
                for name, text in spelled:
                    out.append(Row(g.name, place, word, name, text, wanted))
    return out


# ----- judging -----------------------------------------------------------------------------------
def error_verdict(version, files, said, records, jobs, tulo):
    """Where tulo and the release both refuse a row, how tulo's error stands to CPython's. Sets
    each such record's "error" to "same" (it names CPython's fault and starts where CPython's
    does), "position: ..." (it names CPython's fault and starts elsewhere: a fault), "another"
    (it names another fault: tulo's own parse-error text, whose start may lie elsewhere;
    "another_start" says whether it is CPython's) or "unjudged: ..." where the builds that show
    the target give other errors."""
    both = [f for f in files if records[f]["cls"] == "same" and records[f]["tulo"] == "refused"]
    if not both:
        return
    by_build = measure.releases(version, both, jobs)
    labels = [name for name, _ in measure.BUILDS[version]]
    args = argparse.Namespace(tulo=tulo, jobs=jobs)
    validation = measure.validation_positions(args, version, [f for f in both if not measure.RANGE.match(said[f])])
    for f in both:
        r = records[f]
        results = [by_build[name].get(f, ("crash", "crash"))[1] for name in labels]
        if any(x == "crash" or x == "a" for x in results):
            r["error"] = "unjudged: a build crashes or accepts it"
            continue
        if any(x != results[0] for x in results[1:]):
            r["error"] = "unjudged: the builds' errors differ"
            continue
        theirs = results[0]
        r["cpython_error"] = theirs
        rec = measure.compare(f, said[f], validation.get(f), theirs)
        if rec is None:
            # tulo's message carries no position: syntax the target lacks, a decoding error
            ours = re.sub(r"^failed to (?:parse Python source|decode[^:]*): ", "", said[f])
            r["error"] = "same" if same_fault(ours, theirs[1]) and theirs[2] is None else "another"
            r["another_start"] = None
            continue
        r["end_same"] = rec["end_same"]
        # CPython's ValueError of a name that stands for a constant has no position
        starts = rec["place"] in ("CPython's", "CPython gives no line")
        if not same_fault(rec["tulo"], rec["cpython"]):
            r["error"], r["another_start"] = "another", starts
        elif starts:
            r["error"] = "same"
        else:
            r["error"] = f"position: tulo {tuple(rec['ours'])}, CPython {tuple(rec['theirs'])}"


def same_fault(ours, theirs):
    """measure.py's rule; a character the tokenizer refuses, which tulo names as a token and
    CPython as a character (`Got unexpected token ⓡ`: `invalid character 'ⓡ' (U+24E1)` or
    `invalid non-printable character U+1CCE7`); a field left open after its conversion (CPython:
    "expecting ':' or '}'")."""
    theirs = (theirs or "").replace("exclamanation", "exclamation")  # 3.12's own spelling
    if measure.same_fault(ours, theirs):
        return True
    token = re.match(r"Got unexpected token (.)$", ours)
    character = re.match(r"invalid (?:non-printable )?character (?:'.' \()?U\+([0-9A-F]{4,6})", theirs)
    if token and character:
        return ord(token.group(1)) == int(character.group(1), 16)
    return bool(re.match(r"[ft]-string: expecting `}`$", ours) and re.match(r"[ft]-string: expecting ':' or '}'$", theirs))


def judge(rows_, versions, root, tulo, sample, jobs):
    paths = []
    for i, row in enumerate(rows_):
        path = os.path.join(root, mangled.file_name(i))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(row.source)
        paths.append(path)
    verdicts = {}  # (index, version) -> record
    index = {p: i for i, p in enumerate(paths)}
    for v in versions:
        files = [paths[i] for i, row in enumerate(rows_) if v in row.versions]
        said = mangled.run_tulo(tulo, v, root)
        outcome = {f: ("written", "") if os.path.exists(releases.pyc_path(f, v)) else ("refused", said.get(f, ""))
                   for f in files}
        records = releases.judge(v, files, outcome, sample=sample, jobs=jobs)
        error_verdict(v, files, said, records, jobs, tulo)
        for f, r in records.items():
            verdicts[(index[f], v)] = r
        sys.stderr.write(f"{v}: {len(files)} rows judged\n")
    return verdicts


def failed(r):
    return r["cls"] in FAULTS or (r.get("error") or "").startswith("position")


def report(rows_, versions, verdicts, show_failures):
    places = list(dict.fromkeys(f"{r.group}/{r.place.key}" for r in rows_))
    cells = collections.defaultdict(lambda: [0, 0, 0])  # judged, failed, not judged
    spelled = collections.defaultdict(set)
    for (i, v), r in verdicts.items():
        row = rows_[i]
        c = cells[(f"{row.group}/{row.place.key}", v)]
        if r["cls"] == "reference-disagreement" or (r.get("error") or "").startswith("unjudged"):
            c[2] += 1
            continue
        c[0] += 1
        if failed(r):
            c[1] += 1
            spelled[(f"{row.group}/{row.place.key}", v)].add(f"{row.word}:{row.spelling}")
    def cell(p, v):
        if (p, v) not in cells:
            return None
        judged, bad, unjudged = cells[(p, v)]
        return ("ok" if not bad else f"{bad}/{judged}") + (f"+{unjudged}?" if unjudged else "")
    mangled.print_grid(places, versions, cell, 12)
    print("(ok: every row judged agrees; N/M: N of the M rows judged fail; +N?: not judged, the reference builds "
          "disagree)")
    for (p, v), names in sorted(spelled.items()):
        shown = sorted(names)
        print(f"  {p} {v}: {len(shown)} spellings: {' '.join(shown[:12])}" + (" ..." if len(shown) > 12 else ""))
    for v in versions:
        mine = [(i, r) for (i, w), r in verdicts.items() if w == v]
        bad = [r for _, r in mine if failed(r)]
        refused = sum(1 for _, r in mine if r.get("cpython_accepts") is False)
        unjudged = sum(1 for _, r in mine if r["cls"] == "reference-disagreement" or
                       (r.get("error") or "").startswith("unjudged"))
        ends = sum(1 for _, r in mine if r.get("end_same") is False and r.get("error") == "same")
        other = sum(1 for _, r in mine if r.get("error") == "another")
        print(f"  {v}: {len(mine)} rows ({refused} refused by the release), {len(bad)} differ, {unjudged} not judged; "
              f"of the refusals, {other} name another fault, and of those naming CPython's, {ends} end elsewhere")
    others = collections.defaultdict(lambda: collections.Counter())
    for (i, v), r in verdicts.items():
        if r.get("error") == "another":
            theirs = r["cpython_error"]
            ours = re.sub(r" at byte range \d+\.\.\d+$", "", r["tulo_message"].replace("failed to parse Python source: ", ""))
            pair = (rows_[i].group, measure.template(ours), measure.template(theirs[1] or ""))
            others[pair][v] += 1
            others[pair][v + " starts"] += bool(r["another_start"])
    if others:
        print("Where tulo's message names another fault than CPython's (tulo's own parse-error texts): group | "
              "tulo | CPython | per target the rows, and of them those that start where CPython's error does")
        for (group, ours, theirs), n in sorted(others.items()):
            counts = " ".join(f"{v}:{n[v]}/{n[v + ' starts']}" for v in versions if n[v])
            print(f"  {group} | {ours} | {theirs} | {counts}")
    if show_failures:
        for (i, v), r in sorted(verdicts.items()):
            if not failed(r):
                continue
            row = rows_[i]
            print(f"--- {row.key()} {v}: {r['cls']} {r.get('key') or ''}")
            print("    " + row.source.rstrip().replace("\n", "\n    "))
            if r.get("error") not in (None, "same"):
                print(f"  error: {r['error']}")
            for line in (r.get("detail") or "").splitlines()[:4]:
                print("  " + line)


def main(argv=None):
    ap = mangled.arguments(__doc__, "row")
    ap.add_argument("--list", action="store_true", help="print the rows' keys and stop")
    a = ap.parse_args(argv)
    versions = mangled.versions_of(ap, a)
    table = rows(versions, a.only)
    if not table:
        ap.error("no place matches --only")
    if a.list:
        for r in table:
            print(r.key(), ",".join(r.versions))
        print(f"{len(table)} rows", file=sys.stderr)
        return 0
    releases.require_oracle()
    root = os.path.abspath(a.out or tempfile.mkdtemp(prefix="tulo-normalised-"))
    if a.out and os.path.isdir(root):
        shutil.rmtree(root)
    try:
        verdicts = judge(table, versions, root, os.path.abspath(a.tulo), a.sample, a.jobs)
        report(table, versions, verdicts, a.failures)
        if a.json:
            with open(a.json, "w", encoding="utf-8") as f:
                json.dump([{"row": table[i].key(), "version": v, "verdict": r["cls"], "key": r.get("key") or "",
                            "error": r.get("error"), "cpython_error": r.get("cpython_error"),
                            "tulo_message": r.get("tulo_message"), "source": table[i].source}
                           for (i, v), r in sorted(verdicts.items())], f, ensure_ascii=False, indent=0)
    finally:
        if not a.out:
            shutil.rmtree(root, ignore_errors=True)
    return 1 if any(failed(r) for r in verdicts.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
