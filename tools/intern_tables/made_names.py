#!/usr/bin/env python3
"""The texts of the names the compiler makes or mangles, in the module's constant cache: a table of
producers of such a name, holders of a constant of its text, where the two stand and in which
order, each probed in a fresh process of every target and compared with tulo.

    python3 tools/intern_tables/made_names.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                              [--only REGEX] [--failures] [--json OUT] [-j 4]
    python3 tools/intern_tables/made_names.py --fixture tests/data/marshal/made_names_312.txt

The parser interns every name the source spells, before any code object is built. The names the
compiler makes (`.0`, `.format`, `.defaults`, `.kwdefaults`, `.type_params`, `.generic_base`) and
the private names it mangles (`_K__x` of `__x` in class K) are spelled nowhere: the first code
object whose name tuple holds one interns it. Which object that interning makes the interned one
decides how every constant of the text is written: the name's own string (the constants are other
objects, not interned), or the module's constant of the text, where the name tuple is a tuple
constant, a unit's tuple of constants or a folded tuple entered into the module-wide constant cache
before it (the constants are then all the interned string). An ASCII text is written interned
either way; it shows in the frozensets holding it, which building a code object rebuilds where it
replaces a member by an interned string of another object.

Each probe is a module holding a producer (MADE: each kind of compiler-made name; MANGLED: a few
mangled names; PLACES: every place in a class of ../mangled_names/places.py, in each of its
contexts, beside three holders) and a holder of a constant of the name's text (HOLDERS: a string,
tuples, a tuple equal to the name's tuple, folds of it by 2, 1, a tuple, an empty tuple and nested,
a string fold, frozensets in two code objects, dict keys, `**` keywords, a keyword name; "+w": with
a string of the text at the end of the module), in another unit (SITES: a function, the module, a
class body, a lambda, a default, a `finally` body, dead code, a lambda of dead code) or in the
name's own (site "same", SAME_UNIT), the producer live, dead, in dead code inside its class or in a
`finally` body (UNITS), first or second (ORDERS), for ASCII and non-ASCII texts (TEXTS: the
mangled name's, or a name beside the compiler's). SHOWN holds the annotation functions whose
local-plus names hold a name of the source beside `.format` (of a parameter, a return, an async
function, the module, a conditional annotation, a generic function, a free name, a cell; a class,
a method and a type alias as controls), each crossed with the holders of a tuple equal to the
tuple it shows or was built with (SHOWN_HOLDERS: that tuple, nested, folded by an empty tuple or
a slice, a comprehension's iterable, the built tuple standing first), every site, unit and order.

CPython's side: Debian's 3.13.15, 3.14.8 and 3.15.0 and pyenv's native 3.12.1, each writing every
probe in a fresh process (../release_judge/fresh.py); a probe on 3.12 counts as matching where the
streams are equal but for the bytes 3.12.1's code generator gives otherwise than the target
(folds.py, `objects`). ISSUE holds the programs of the issue that made this table, as rows.
"""
import os
import sys

import probe_tables
from dead_code import indent
from folds import run
from probe_streams import write_probe_fixture

sys.path.insert(0, os.path.join(probe_tables.ROOT, "tools", "mangled_names"))
import places  # noqa: E402

# The names the compiler makes: (source at column 0, the text made, the name tuple that holds it
# as the compiler builds it, first minor release with the syntax). $A is a name of the source
# beside it (TEXTS).
MADE = {
    "annotate-parameter": ("def g($A: int):\n    pass", ".format", (".format",), 12),
    "annotate-return": ("def g() -> $A:\n    pass", ".format", (".format",), 12),
    "annotate-module": ("$A: int", ".format", (".format",), 12),
    "annotate-class": ("class G:\n    $A: int", ".format", (".format", "__classdict__"), 12),
    "annotate-in-function": ("def g():\n    def k($A: int):\n        pass\n    return k", ".format", (".format",), 12),
    "type-alias": ("type G = $A", ".format", (".format",), 12),
    "type-alias-generic": ("type G[$A] = list[$A]", ".format", (".format", "$A"), 12),
    "type-bound": ("def g[$A: int]():\n    pass", ".format", (".format",), 12),
    "type-default": ("def g[$A = int]():\n    pass", ".format", (".format",), 13),
    "generic-defaults": ("def g[$A](x=1, *, y=2):\n    pass", ".defaults", (".defaults", ".kwdefaults", "$A"), 12),
    "generic-kwdefaults": ("def g[$A](*, y=2):\n    pass", ".kwdefaults", (".kwdefaults", "$A"), 12),
    "generic-function": ("def g[$A](x):\n    pass", ".defaults", (".defaults", "$A"), 12),
    "generic-method": ("class G:\n    def m[$A](self):\n        pass", ".defaults", (".defaults", "$A"), 12),
    "generic-class": ("class G[$A]:\n    pass", ".type_params", (".type_params",), 12),
    "generic-class-base": ("class G[$A](B):\n    pass", ".generic_base", ("$A", ".generic_base", ".type_params"), 12),
    "genexpr": ("v = (1 for o.$A in z)", ".0", (".0",), 12),
    "genexpr-local": ("v = ($A for $A in z)", ".0", (".0", "$A"), 12),
    "genexpr-in-function": ("def g():\n    return (1 for o.$A in z)", ".0", (".0",), 12),
    "class-comprehension": ("class G:\n    v = [$A for $A in z]", ".0", (".0", "$A"), 12),
}

# The same producers with a holder's expression $E in the unit that holds the name (site "same"),
# where it can stand there.
SAME_UNIT = {
    "annotate-parameter": "def g($A: ($E, int)):\n    pass",
    "annotate-return": "def g() -> ($E, $A):\n    pass",
    "annotate-module": "$A: ($E, int)",
    "annotate-class": "class G:\n    $A: ($E, int)",
    "type-alias": "type G = ($E, $A)",
    "type-alias-generic": "type G[$A] = list[$A, $E]",
    "type-bound": "def g[$A: ($E, int)]():\n    pass",
    "generic-class": "class G[$A](f($E)):\n    pass",
    "generic-class-base": "class G[$A](B, f($E)):\n    pass",
    "genexpr": "v = ($E for o.$A in z)",
    "genexpr-local": "v = (($A, $E) for $A in z)",
    "genexpr-in-function": "def g():\n    return ($E for o.$A in z)",
    "class-comprehension": "class G:\n    v = [($A, $E) for $A in z]",
    "mangled:self-load": "class K:\n    def m(self):\n        return self.$N, $E",
    "mangled:self-store": "class K:\n    def m(self):\n        self.$N = $E",
    "mangled:local": "class K:\n    def m():\n        $N = $E",
    "mangled:parameter": "class K:\n    def m($N):\n        return $E",
    "mangled:body-store": "class K:\n    $N = $E",
    "mangled:lambda": "class K:\n    h = lambda $N: $E",
    "mangled:keyword": "class K:\n    def m():\n        f($N=$E)",
}

# A few mangled names, crossed with every holder, site and unit: (source, the name's unmangled
# spelling $N, the name tuple). The class is K.
MANGLED = {
    "self-load": ("class K:\n    def m(self):\n        return self.$N", ("$M",)),
    "self-store": ("class K:\n    def m(self):\n        self.$N = 1", ("$M",)),
    "local": ("class K:\n    def m():\n        $N = 1", ("$M",)),
    "parameter": ("class K:\n    def m($N):\n        pass", ("$M",)),
    "body-store": ("class K:\n    $N = 1", ("$M",)),
    "lambda": ("class K:\n    h = lambda $N: 0", ("$M",)),
    "keyword": ("class K:\n    def m():\n        f($N=1)", ("$M",)),
}

# Annotation functions whose local-plus names hold the name $A beside their parameter `.format`,
# which the code object shows as `format` in a tuple of its own: (source at column 0, the source
# with a holder's expression $E in the annotation function itself, the names after `.format`: the
# function was built with `.format` and them, and shows `format` and them). Controls: the
# annotation functions of a class body and a method hold `.format` and `__classdict__` (the
# comprehension is a code object of its own), and a type alias's function shows `.format`.
SHOWN = {
    "parameter": ("def g(a: [$A for $A in z]):\n    pass", "def g(a: ([$A for $A in z], $E)):\n    pass", ("$A",)),
    "return": ("def g() -> [$A for $A in z]:\n    pass", "def g() -> ([$A for $A in z], $E):\n    pass", ("$A",)),
    "async": ("async def g(a: [$A for $A in z]):\n    pass", "async def g(a: ([$A for $A in z], $E)):\n    pass",
              ("$A",)),
    "module": ("v: [$A for $A in z]", "v: ([$A for $A in z], $E)", ("$A",)),
    "conditional": ("if c:\n    v: [$A for $A in z]", "if c:\n    v: ([$A for $A in z], $E)", ("$A",)),
    "generic": ("def g[T](a: [($A, T) for $A in z]):\n    pass", "def g[T](a: [($A, T, $E) for $A in z]):\n    pass",
                ("$A", "T")),
    "free": ("def k():\n    $A = 1\n    def g(a: $A):\n        pass",
             "def k():\n    $A = 1\n    def g(a: ($A, $E)):\n        pass", ("$A",)),
    "cell": ("def g(a: [lambda: $A for $A in z]):\n    pass", "def g(a: [(lambda: $A, $E) for $A in z]):\n    pass",
             ("$A",)),
    "class": ("class G:\n    v: [$A for $A in z]", "class G:\n    v: ([$A for $A in z], $E)", ("$A",)),
    "method": ("class G:\n    def m(self, a: [$A for $A in z]):\n        pass",
               "class G:\n    def m(self, a: ([$A for $A in z], $E)):\n        pass", ("$A",)),
    "type-alias": ("type G = [$A for $A in z]", "type G = ([$A for $A in z], $E)", ("$A",)),
}

# Holders of a tuple equal to the tuple an annotation function shows ($S) or was built with ($H):
# an expression, and a statement that stands first in the module (the built tuple first).
SHOWN_HOLDERS = {
    "shown": ("$S", None),
    "shown-nested": ("($S, 'q')", None),
    "shown-fold-empty": ("$S + ()", None),
    "shown-slice": ("$S[:]", None),
    "shown-iterable": ("[q for q in $S]", None),
    "built": ("$H", None),
    "built-first": ("$S", "d = $H"),
    "built-first-nested": ("($S, 'q')", "d = $H"),
    "built-first-fold": ("$S + ()", "d = $H"),
}

# Texts: $A beside a compiler-made name; $N the private name a class K mangles into $M.
TEXTS = {
    "ascii": {"$A": "tq", "$N": "__ab", "$M": "_K__ab"},
    "non-ascii": {"$A": "\u00f1\u00e9", "$N": "__\u00e9", "$M": "_K__\u00e9"},
}

# Holders of the text $T (and $H: the producer's name tuple, as a literal): an expression, whether
# it needs a name ($T an identifier), and the second code object that frozensets need.
SECOND_SET = "def s(z):\n    return z in {'$T', 'q'}"
HOLDERS = {
    "string": ("'$T'", False, None),
    "tuple": ("('$T', 'q')", False, None),
    "single": ("('$T',)", False, None),
    "name-tuple": ("$H", False, None),
    "fold": ("$H * 2", False, None),
    "fold-1": ("$H * 1", False, None),
    "fold-concat": ("$H + ('q',)", False, None),
    "fold-empty": ("$H + ()", False, None),
    "fold-nested": ("($H * 2) * 2", False, None),
    "string-fold": ("'zz$T'[2:]", False, None),
    "frozenset": ("z in {'$T', 'q'}", False, SECOND_SET),
    "dict-keys": ("{'$T': a, 'q': b}", False, None),
    "kwargs": ("f(**{'$T': 1})", False, None),
    "keyword": ("f($T=1)", True, None),
}
# The holders also probed with a string of the text at the end of the module: whether the module's
# object of the text is the holder's, and whether it is interned.
WITNESSED = ("string", "tuple", "single", "name-tuple", "fold", "fold-1", "fold-empty", "fold-nested", "string-fold",
             "dict-keys", "kwargs")
WITNESS = "w = '$T'"

# Where the holder stands: statements at column 0, $E the holder's expression.
SITES = {
    "function": "def p(z):\n    return $E",
    "module": "x = $E",
    "class": "class Q:\n    x = $E",
    "lambda": "h = lambda z: $E",
    "default": "def p(a=$E):\n    pass",
    "finally": "try:\n    pass\nfinally:\n    x = $E",
    "dead": "if 0:\n    x = $E",
    "dead-lambda": "if 0:\n    h = lambda z: $E",
}

# The producer's unit: its statements $P as they stand, in dead code, in a `finally` body, or (a
# mangled name) in dead code inside its class.
UNITS = {
    "live": lambda p: p,
    "dead": lambda p: "if 0:\n" + indent(p),
    "finally": lambda p: "try:\n    pass\nfinally:\n" + indent(p),
}
ORDERS = ("first", "second")

# The places of ../mangled_names/places.py, each in each of its contexts, beside the holders that
# show the three ways a text of a name reaches the stream (its string, a tuple of it, frozensets).
PLACE_HOLDERS = (("string", "function", True), ("single", "module", False), ("frozenset", "module", False))
PLACE_UNITS = ("live", "dead", "dead-inside", "finally")


def substitute(text, texts):
    for k in ("$M", "$N", "$A"):
        text = text.replace(k, texts[k])
    return text


def as_literal(strings):
    return "(" + "".join(repr(s) + ", " for s in strings).rstrip(" ") + ")"


class Probe:
    def __init__(self, producer, holder, site, unit, order, text, producer_source, made_text, name_tuple,
                 witnessed=False, shown=None):
        self.producer, self.holder, self.site, self.unit, self.order, self.text = \
            producer, holder, site, unit, order, text
        self.witnessed = witnessed
        # A holder of SHOWN_HOLDERS where the producer's annotation function shows `shown`.
        if shown is None:
            (expression, _, second), first = HOLDERS[holder], None
        else:
            (expression, first), second = SHOWN_HOLDERS[holder], None
        literals = {"$H": as_literal(name_tuple), "$S": as_literal(shown or ())}
        for k, v in literals.items():
            expression = expression.replace(k, v)
            first = first and first.replace(k, v)
        expression = expression.replace("$T", made_text)
        # Site "same": the producer's source holds the expression ($E) in the name's own unit.
        parts = [] if site == "same" else [SITES[site].replace("$E", expression)]
        if second:
            parts.append(second.replace("$T", made_text))
        held = "\n".join(parts)
        p = producer_source.replace("$E", expression)
        p = p if unit == "dead-inside" else UNITS[unit](p)
        program = [p, held] if order == "first" else [held, p]
        program = [part for part in [first] + program if part]
        if witnessed:
            program.append(WITNESS.replace("$T", made_text))
        self.source = "\n".join(program) + "\n"

    def key(self):
        return "/".join([self.producer, self.holder + ("+w" if self.witnessed else ""), self.site, self.unit,
                         self.order, self.text])


class Row:
    """A program of ISSUE, by name."""

    def __init__(self, name, source):
        self.name, self.source = name, source

    def key(self):
        return "/".join(["issue", self.name, "-", "-", "-", "-"])


def holder_applies(holder, text):
    return not HOLDERS[holder][1] or text.isidentifier()


def crossed(producer, source, text_of, tuple_of, units, minor, out):
    """The probes of one producer with every holder, site, unit, order and text, and in the
    producer's own unit where it has one (SAME_UNIT)."""
    for text, texts in TEXTS.items():
        made = substitute(text_of, texts)
        names = tuple(substitute(n, texts) for n in tuple_of)
        p = substitute(source, texts)
        same = SAME_UNIT.get(producer)
        for holder in HOLDERS:
            if not holder_applies(holder, made):
                continue
            for witnessed in (False, True) if holder in WITNESSED else (False,):
                for site in SITES:
                    for unit in units:
                        for order in ORDERS:
                            out.append(Probe(producer, holder, site, unit, order, text, p, made, names, witnessed))
                if same is None or (holder == "keyword" and "=$E" in same):
                    continue
                for unit in units:
                    out.append(Probe(producer, holder, "same", unit, "first", text, substitute(same, texts), made, names,
                                     witnessed))


def shown_probes(out):
    """The probes of each annotation function of SHOWN with every holder of SHOWN_HOLDERS, each
    also beside a later string of the name, in every site, unit and order and in the function
    itself, for every text."""
    for producer, (source, same, names) in SHOWN.items():
        for text, texts in TEXTS.items():
            name = texts["$A"]
            after = tuple(substitute(n, texts) for n in names)
            built_tuple, shown_tuple = (".format",) + after, ("format",) + after
            for holder in SHOWN_HOLDERS:
                for witnessed in (False, True):
                    def probe(site, unit, order, p):
                        out.append(Probe("shown:" + producer, holder, site, unit, order, text, substitute(p, texts),
                                         name, built_tuple, witnessed, shown_tuple))
                    for site in SITES:
                        for unit in UNITS:
                            for order in ORDERS:
                                probe(site, unit, order, source)
                    for unit in UNITS:
                        probe("same", unit, "first", same)


def dead_inside(frame, body, depth):
    """The place's statements in dead code where its context puts them."""
    return frame.replace("$B", indent("if 0:\n" + indent(body), depth))


# The places where 3.12.1, the build that writes 3.12's streams here, compiles otherwise than the
# target 3.12.14 (../mangled_names/places.py judges them against the exact release): it mangles
# a generic class's bases and keywords with the class's own name, keeps the empty string of a
# format spec's field among the constants, and refuses `super()` and `__class__` in a class
# body's comprehension.
NOT_3_12_1 = ("type-parameter:class-base", "type-parameter:class-keyword", "f-string:spec-field")
NOT_3_12_1_IN_COMPREHENSIONS = ("attribute:super-attribute", "attribute:super-method",
                                "attribute:super-two-arguments", "attribute:class-cell")


def place_probes(minor, out):
    for place in places.PLACES:
        if minor < place.since:
            continue
        name = f"{place.group}:{place.key}"
        if minor == 12 and name in NOT_3_12_1:
            continue
        for ctx, frame, expr_only in places.CONTEXTS:
            if expr_only and not place.expr:
                continue
            if minor == 12 and ctx == "comprehension" and name in NOT_3_12_1_IN_COMPREHENSIONS:
                continue
            for text, texts in TEXTS.items():
                body = place.template.replace("$N", texts["$N"])
                mangled = texts["$M"]
                if expr_only:
                    live = frame.replace("$E", body)
                    inside = frame.replace("$E", f"(0 and ({body}))")
                else:
                    live = frame.replace("$B", indent(body, places.DEPTH[ctx]))
                    inside = dead_inside(frame, body, places.DEPTH[ctx])
                for unit in PLACE_UNITS:
                    # (Probe puts the source in its unit.)
                    source = (inside if unit == "dead-inside" else live).replace("$K", "K")
                    for holder, site, witnessed in PLACE_HOLDERS:
                        for order in ORDERS:
                            out.append(Probe(f"{name}@{ctx}", holder, site, unit, order, text,
                                             source, mangled, (mangled,), witnessed))


# The programs of the issue that made this table.
ISSUE = {
    "made-string": "def h():\n    return '.format'\ndef f(a: int): pass\n",
    "made-string-after": "def f(a: int): pass\ndef h():\n    return '.format'\n",
    "made-alias-fold": "type A = T\nx = ('.format',) * 2\n",
    "made-genexpr-fold": "v = (1 for o.a in z)\nx = ('.0',) * 2\n",
    "made-defaults-fold": "def f[T](x=1, *, y=2): pass\nx = ('.defaults', '.kwdefaults', 'T') * 2\n",
    "made-class-fold": "class C[T]: pass\nx = ('.type_params',) * 2\n",
    "made-module-annotation-fold": "v: int\nx = ('.format',) * 2\n",
    "mangled-string": "def p():\n    return '_K__\u00e9'\nclass K:\n    def m(self):\n        return self.__\u00e9\n"
                      "x = '_K__\u00e9'\n",
    "mangled-in-class": "class K:\n    def p():\n        return '_K__\u00e9'\n    def m(self):\n        return self.__\u00e9\n"
                        "    x = '_K__\u00e9'\n",
    "mangled-dead-class": "def p():\n    return '_K__\u00e9'\nif 0:\n    class K:\n        def m(self):\n"
                          "            return self.__\u00e9\nx = '_K__\u00e9'\n",
    "mangled-fold": "def p():\n    return '_K__\u00e9'\nclass K:\n    def m(self):\n        return self.__\u00e9\n"
                    "x = 'zz_K__\u00e9'[2:]\n",
    "mangled-tuple": "def p():\n    return '_K__\u00e9'\nclass K:\n    def m(self):\n        return self.__\u00e9\n"
                     "def q():\n    return ('_K__\u00e9', 1)\n",
    "mangled-frozenset": "def p():\n    return '_K__\u00e9'\nclass K:\n    def m(self):\n        return self.__\u00e9\n"
                         "def q(z):\n    return z in {'_K__\u00e9', 'q'}\nx = z in {'_K__\u00e9', 'q'}\n",
    "mangled-dict-key": "def p():\n    return '_K__\u00e9'\nclass K:\n    def m(self):\n        return self.__\u00e9\n"
                        "x = {'_K__\u00e9': a, 'q': b}\n",
    "mangled-kwargs": "def p():\n    return '_K__\u00e9'\nclass K:\n    def m(self):\n        return self.__\u00e9\n"
                      "f(**{'_K__\u00e9': 1})\n",
    "mangled-later-function": "def p():\n    return '_K__\u00e9'\nclass K:\n    def m(self):\n"
                              "        return self.__\u00e9\ndef q():\n    return '_K__\u00e9'\n",
    "mangled-tuple-first": "def p1(): return ('_K__\u00f1\u00e9', 'q')\ndef p2(): return '_K__\u00f1\u00e9'\n"
                           "class K:\n    def m(self):\n        return self.__\u00f1\u00e9\n",
    "dead-method-sets": "class K:\n    if 0:\n        def n(self):\n            return self.__ab\n"
                        "x = z in {'_K__ab', 'q'}\ndef p(z):\n    return z in {'_K__ab', 'q'}\n",
    "dead-lambda-sets": "class K:\n    if 0:\n        n = lambda self: self.__ab\n"
                        "x = z in {'_K__ab', 'q'}\ndef p(z):\n    return z in {'_K__ab', 'q'}\n",
    "dead-local-sets": "class K:\n    if 0:\n        def n(self):\n            __ab = 1\n"
                       "x = z in {'_K__ab', 'q'}\ndef p(z):\n    return z in {'_K__ab', 'q'}\n",
    "live-method-sets": "class K:\n    def n(self):\n        return self.__ab\n"
                        "x = z in {'_K__ab', 'q'}\ndef p(z):\n    return z in {'_K__ab', 'q'}\n",
    "dead-string-sets": "if 0:\n    g = lambda: '_K__ab'\nx = z in {'_K__ab', 'q'}\nclass K:\n    def n(self):\n"
                        "        return self.__ab\ndef p(z):\n    return z in {'_K__ab', 'q'}\n",
    "shown-tuple": "def g(a: [\u00e91 for \u00e91 in b]): pass\nx = ('format', '\u00e91')\n",
    "shown-tuple-module": "x: [\u00e91 for \u00e91 in b]\ny = ('format', '\u00e91')\n",
    "shown-tuple-generic": "def g[T](a: [(\u00e91, T) for \u00e91 in b]): pass\nx = ('format', '\u00e91', 'T')\n",
    "shown-tuple-built-first": "x = ('.format', '\u00e91')\ndef g(a: [\u00e91 for \u00e91 in b]): pass\n"
                               "y = ('format', '\u00e91')\n",
    "shown-tuple-one-character": "def g(a: [\u00e9 for \u00e9 in b]): pass\nx = ('format', '\u00e9')\n",
}


def probes_of(version):
    minor = int(version.split(".")[1])
    out = [Row(name, source) for name, source in ISSUE.items()]
    for producer, (source, text_of, tuple_of, since) in MADE.items():
        if minor >= since:
            crossed(producer, source, text_of, tuple_of, tuple(UNITS), minor, out)
    for producer, (source, tuple_of) in MANGLED.items():
        crossed("mangled:" + producer, source, "$M", tuple_of, tuple(UNITS), minor, out)
    shown_probes(out)
    place_probes(minor, out)
    return out


# The 3.12 probes kept as the fixture of tests/pipeline/pipeline_test.cpp (3.12's regression
# programs compare code objects alone).
FIXTURE_312 = [
    "issue/dead-method-sets/-/-/-/-",
    "issue/dead-string-sets/-/-/-/-",
    "issue/dead-local-sets/-/-/-/-",
    "attribute:self-load@method/frozenset/module/dead-inside/first/ascii",
    "definition:keyword-only-default@method/frozenset/module/live/first/ascii",
    "generic-class/single/module/live/second/ascii",
    "generic-class/single/function/live/first/ascii",
    "generic-class/single/dead/live/second/ascii",
    "generic-class-base/name-tuple+w/dead/live/second/ascii",
    "generic-defaults/name-tuple+w/function/live/second/ascii",
    "generic-kwdefaults/string+w/module/live/second/ascii",
]
FIXTURE_HEADER = """\
# The marshal streams pyenv's native 3.12.1 writes in a fresh process for modules that hold a
# name the compiler makes or mangles beside constants of its text: frozensets beside dead code
# that mangles, and the names of generic scopes, static strings apart from the interned string
# that a tuple constant's becomes. Written by tools/intern_tables/made_names.py --fixture.
"""


def write_fixture(path):
    write_probe_fixture(path, FIXTURE_HEADER, probes_of("3.12"), FIXTURE_312)


def dimensions(results):
    """The tables to print: the producers and holders met, the sites, units, orders and texts."""
    keys = [k.split("/") for v in results for k in results[v]]
    return [("producer", 0, list(dict.fromkeys(k[0] for k in keys))), ("holder", 1, list(dict.fromkeys(k[1] for k in keys))),
            ("site", 2, tuple(SITES) + ("same",)), ("unit", 3, tuple(UNITS) + ("dead-inside",)), ("order", 4, ORDERS),
            ("text", 5, TEXTS)]


def main():
    return probe_tables.main(__doc__, "producer/holder/site/unit/order/text", probes_of, run, dimensions,
                             fixture=("tests/data/marshal/made_names_312.txt", write_fixture))


if __name__ == "__main__":
    sys.exit(main())
