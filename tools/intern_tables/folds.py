#!/usr/bin/env python3
"""Which string objects a constant folded by the flow graph holds: a table of folds, of holders
of an equal tuple or string, of where the two stand and of texts, each probed in a fresh process
of every target and compared with tulo.

    python3 tools/intern_tables/folds.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                         [--only REGEX] [--failures] [--json OUT] [-j 4]

From 3.14 on, the flow graph folds `t * n`, `t1 + t2` and slices of constant tuples and strings
(3.12 and 3.13 fold them in the syntax tree, before any code object is built). A folded tuple
holds its operand's elements: the operand is the tuple the module-wide constant cache holds for
its value, which is a code object's name tuple where one of that value was built before the
fold (its strings are the interned ones), a tuple constant entered before, or the new tuple of
the unit's string constants. The folded tuple and a folded string then enter the cache: a
constant of that value entered later is that object. So a fold can hold the interned string of
a name where an unfolded constant holds the cache's string of its text, or the other way round.
Only texts that nothing else interns show it (a non-ASCII name, a dotted module name); an ASCII
name is interned wherever it stands and is the control.

Each probe is a module holding one fold (FOLDS: repetition, concatenation, slices, nested
folds, folds inside displays that fold too, and forms that keep their operand or fold nothing
as controls) of one holder's tuple or text (HOLDERS: the names, parameters, locals, cells and
free names of a function, a lambda, a generator expression, a method, a dotted import, a
`from` import's names and fromlist, a call's keyword names, a function of dead code, a mangled
name, an equal tuple constant), in one arrangement of the two (PLACES: the fold in the module
or a function before or after the holder, in a unit nested in the holder's or holding it, in the
holder's own unit, in a class body around the holder, in a lambda or a comprehension), for a
non-ASCII name, a dotted name (the import holders) and an ASCII name. STRING_FOLDS fold the text
itself (concatenation, repetition, slices), beside the same holders.

CPython's side: Debian's 3.13.15, 3.14.8 and 3.15.0 and pyenv's native 3.12.1, each writing
every probe in a fresh process (../release_judge/fresh.py); 3.12 and 3.13 are the controls. A
probe on 3.12 counts as matching where the streams are equal but for the bytes 3.12.1's code
generator gives otherwise than the target (dead_code.py, `normalized`).
"""
import re
import sys

import probe_tables
from dead_code import indent, run_target
from mdump import Reader

# The tuple each holder's unit holds as a name tuple (or, for the constants, as a constant), in
# terms of the texts $T and $U, and the holder: statements at module level. $N names the unit
# that holds the tuple, where a place puts code inside it (None: the holder is no unit of its own).
HOLDERS = {
    "names": (("$T",), "def m():\n    return $T", "m"),
    "attribute": (("$T",), "def m(x):\n    return x.$T", "m"),
    "parameter": (("$T",), "def m($T):\n    pass", "m"),
    "two-parameters": (("$T", "$U"), "def m($T, $U):\n    pass", "m"),
    "local": (("$T",), "def m():\n    $T = 1", "m"),
    "cell": (("$T",), "def m():\n    $T = 1\n    def k():\n        return $T\n    return k", "m"),
    "free": (("$T",), "def m(a):\n    def k():\n        return $T\n    $T = 1\n    return k", "m"),
    "global-declared": (("$T",), "def m():\n    global $T\n    $T = 1", "m"),
    "lambda-names": (("$T",), "m = lambda: $T", None),
    "lambda-parameter": (("$T",), "m = lambda $T: 0", None),
    "generator": (("$T",), "m = (x.$T for x in z)", None),
    "method": (("$T",), "class G:\n    def m(self):\n        return $T", None),
    "class-in-function": (("$T",), "def m():\n    class G:\n        $T = 1\n    return $T", "m"),
    "dotted-import": (("$D",), "def m():\n    import $D", "m"),
    "from-import": (("$D", "c"), "def m():\n    from $D import c", "m"),
    "fromlist": (("$T",), "def m():\n    from a import $T", "m"),
    "module-fromlist": (("$T",), "from a import $T", None),
    "call-keywords": (("$T",), "def m():\n    f($T=1)", "m"),
    "module-call-keywords": (("$T",), "f($T=1)", None),
    "dead-function": (("$T",), "if 0:\n    def m():\n        return $T", None),
    "dead-lambda": (("$T",), "if 0:\n    m = lambda: $T", None),
    "mangled": (("_G__$T",), "class G:\n    def m(self):\n        return self.__$T", None),
    "tuple-constant": (("$T", "$T"), "def m():\n    return ('$T', '$T')", "m"),
    "string-constant": (("$T",), "def m():\n    return '$T'", "m"),
    # Strings that building a code object replaces by an interned one: frozenset members (which
    # rebuilds the set) and class bodies' qualified names, of a class of dead code too.
    "set-members": (("$T",), "class A: {'$T', 'c.', 'd.'}\nclass B: {'$T', 'c.', 'd.'}", None),
    "dead-class": (("$T",), "if 0:\n    class $T:\n        pass\nclass A: {'$T', 'c.', 'd.'}\nclass B: {'$T', 'c.', 'd.'}",
                   None),
    "nested-class": (("G.$T",), "class G:\n    class $T:\n        pass", None),
    "dead-nested-class": (("G.$T",), "if 0:\n    class G:\n        class $T:\n            pass\ny = 'G.$T'", None),
}

# Folds of a tuple $H (the holder's tuple, as a literal): an expression.
FOLDS = {
    "repeat-2": "$H * 2",
    "repeat-3": "$H * 3",
    "repeat-left": "2 * $H",
    "repeat-true": "$H * True",
    "concat-self": "$H + $H",
    "concat-right": "$H + ('q',)",
    "concat-left": "('q',) + $H",
    "concat-number": "$H + (1,)",
    "slice-head": "($H + ('q',))[:-1]",
    "slice-step": "($H + ('q',))[::1]",
    "slice-stepped": "($H * 2)[::2]",
    "slice-tail": "(('q',) + $H)[1:]",
    "nested-repeat": "($H * 2) * 2",
    "nested-concat": "$H * 2 + $H",
    "nested-slice": "($H * 2)[:1]",
    "in-tuple-display": "($H * 2, 1)",
    "in-nested-display": "(($H * 2, 1), 2)",
    "in-list-display": "[$H * 2, 1, 2]",
    "in-set-display": "{$H * 2, 1, 2}",
    "in-membership": "x in [$H * 2, 1]",
    "in-iteration": "[q for q in [$H * 2, 1]]",
    "display-repeated": "($H, 1) * 2",
    "display-concat": "($H, 1) + ($H,)",
    # Controls: the operand itself, or no fold of a tuple.
    "repeat-1": "$H * 1",
    "concat-empty": "$H + ()",
    "index": "$H[0]",
    "full-slice": "$H[:]",
    "literal": "$H",
    "in-display": "($H, 1)",
    "list": "[*$H]",
}

# Folds of a string whose result is the holder's text $T (a name of it, or the dotted $D).
STRING_FOLDS = {
    "string-concat": lambda t: f"{t[:1]!r} + {t[1:]!r}",
    "string-concat-3": lambda t: f"({t[:1]!r} + {t[1:2]!r}) + {t[2:]!r}",
    "string-repeat": lambda t: f"{t[:len(t) // 2]!r} * 2" if len(t) % 2 == 0 and t[:len(t) // 2] * 2 == t else None,
    "string-slice": lambda t: f"{t + 'q'!r}[:-1]",
    "string-stepped": lambda t: f"{''.join(c + 'q' for c in t)!r}[::2]",
    "string-in-tuple": lambda t: f"({t[:1]!r} + {t[1:]!r}, 1)",
    # Controls.
    "string-index": lambda t: f"({t!r} + 'q')[0]",
    "string-repeat-1": lambda t: f"{t!r} * 1",
}

# Where the fold stands beside the holder ($F: the fold, $X: the holder's statements).
PLACES = {
    "module-after": ("$X\ny = $F", None),
    "module-before": ("y = $F\n$X", None),
    "function-after": ("$X\ndef g():\n    return $F", None),
    "function-before": ("def g():\n    return $F\n$X", None),
    "holder-nested": ("def g():\n$IX\n    return $F", None),
    "inside-holder": ("$X", "    def k():\n        return $F"),
    "holder-unit": ("$X", "    y = $F"),
    "class-body": ("class C:\n$IX\n    y = $F", None),
    "lambda-after": ("$X\nh = lambda: $F", None),
    "lambda-before": ("h = lambda: $F\n$X", None),
    "comprehension": ("$X\nh = [$F for q in r]", None),
    "generator-after": ("$X\nh = ($F for q in r)", None),
}

# Texts: $T and $U (names), $D (a dotted module name).
TEXTS = {
    "non-ascii": {"$T": "\u00f1\u00e9", "$U": "\u00f1\u00fa", "$D": "\u00f1\u00e9.b"},
    "dotted": {"$T": "\u00f1\u00e9", "$U": "\u00f1\u00fa", "$D": "a.b"},
    "doubled": {"$T": "\u00f1\u00f1", "$U": "\u00f1\u00fa", "$D": "a.a"},
    "ascii": {"$T": "rust", "$U": "iron", "$D": "rust.b"},
}
DOTTED_HOLDERS = ("dotted-import", "from-import")


def substitute(text, texts):
    for k in ("$T", "$U", "$D"):
        text = text.replace(k, texts[k])
    return text


class Probe:
    def __init__(self, fold, holder, place, text, fold_source):
        self.fold, self.holder, self.place, self.text = fold, holder, place, text
        _, holder_source, unit = HOLDERS[holder]
        texts = TEXTS[text]
        x = substitute(holder_source, texts)
        layout, inside = PLACES[place]
        f = fold_source
        if inside is not None:
            # Code inside the holder's function, first in its body.
            lines = x.split("\n")
            start = next(i for i, line in enumerate(lines) if line.startswith(f"def {unit}("))
            lines.insert(start + 1, inside.replace("$F", f))
            x = "\n".join(lines)
        source = layout.replace("$IX", indent(x)).replace("$X", x).replace("$F", f)
        self.source = source + "\n"

    def key(self):
        return "/".join([self.fold, self.holder, self.place, self.text])


def holder_tuple(holder, texts):
    strings = HOLDERS[holder][0]
    return "(" + "".join(repr(substitute(s, texts)) + ", " for s in strings).rstrip(" ") + ")"


def applies(holder, place, text):
    if text == "dotted" and holder not in DOTTED_HOLDERS:
        return False
    if PLACES[place][1] is not None and HOLDERS[holder][2] is None:
        return False
    return True


def probes_of(version):
    out = []
    for holder in HOLDERS:
        for place in PLACES:
            for text in TEXTS:
                if not applies(holder, place, text):
                    continue
                texts = TEXTS[text]
                if text != "doubled":
                    h = holder_tuple(holder, texts)
                    for fold, form in FOLDS.items():
                        out.append(Probe(fold, holder, place, text, form.replace("$H", h)))
                name = substitute(HOLDERS[holder][0][0], texts)
                for fold, form in STRING_FOLDS.items():
                    expression = form(name)
                    if expression is None or (text == "doubled") != (fold == "string-repeat"):
                        continue
                    out.append(Probe(fold, holder, place, text, expression))
    return out


def objects(stream):
    """The stream as a listing of its objects without the bytes that 3.12.1's code generator
    gives otherwise than the target: co_code, the location and exception tables (whose objects
    3.12.1 may share where the target's differ, or the other way round), the first line numbers
    and stack sizes. The references are numbered again over the objects that stay; one to a
    table left out names its bytes."""
    out = []
    Reader(stream, out).obj(0)
    tables = {}
    numbers = {}
    lines = []
    for line in out:
        line = line[7:]
        m = re.match(r"^(\s*)(code|linetable|exceptiontable): (\S+?)(\*?)(?: ref#(\d+))?(?: (.*))?$", line)
        if m:
            if m.group(6) is not None and m.group(3) != "r" and m.group(5) is not None:
                tables[m.group(5)] = m.group(6)
            continue
        line = re.sub(r"^(\s*)firstlineno: .*$", r"\1firstlineno", line)
        line = re.sub(r" args=\(.*\)$", "", line)
        flagged = re.search(r" ref#(\d+)", line)
        if flagged:
            numbers[flagged.group(1)] = str(len(numbers))
            line = line.replace(flagged.group(0), " ref#" + numbers[flagged.group(1)])
        back = re.search(r"-> #(\d+)$", line)
        if back:
            n = back.group(1)
            line = line[:back.start()] + ("-> #" + numbers[n] if n in numbers else "-> table " + tables.get(n, "?"))
        lines.append(line)
    return "\n".join(lines)


def run(version, probes, tulo):
    """run_target, where on 3.12 streams equal as `objects` lists them count as same-objects."""
    results = run_target(version, probes, tulo, keep_streams=version == "3.12")
    for r in results.values():
        streams = r.pop("streams", None)
        if r["outcome"] == "differs" and streams and objects(streams[0]) == objects(streams[1]):
            r["outcome"] = "same-objects"
    return results


def main():
    return probe_tables.main(__doc__, "fold/holder/place/text", probes_of, run,
                             [("fold", 0, list(FOLDS) + list(STRING_FOLDS)), ("holder", 1, HOLDERS),
                              ("place", 2, PLACES), ("text", 3, TEXTS)])


if __name__ == "__main__":
    sys.exit(main())
