# Prints, for the running CPython, one line per numeric constant expression L OP R:
#   OP <TAB> LEFT <TAB> RIGHT <TAB> RESULT
# where LEFT, RIGHT and RESULT are descriptions (describe.py) and RESULT is "-" when CPython's
# compiler does not fold the expression. Run through run_in_target.sh; see generate.sh.
import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from describe import describe, folded_value  # noqa: E402

OPS = ["+", "-", "*", "/", "//", "%", "**", "<<", ">>", "|", "^", "&"]
OP_NAMES = {"+": "Add", "-": "Sub", "*": "Mult", "/": "Div", "//": "FloorDiv", "%": "Mod",
            "**": "Pow", "<<": "LShift", ">>": "RShift", "|": "BitOr", "^": "BitXor", "&": "BitAnd",
            "@": "MatMult"}


def src(v):
    """Source text that the compiler folds to v (v must not be a NaN)."""
    if isinstance(v, bool) or v is None:
        return repr(v)
    if isinstance(v, int):
        return "(%d)" % v
    if isinstance(v, float):
        if math.isinf(v):
            return "1e309" if v > 0 else "(-1e309)"
        return "(%r)" % v
    if isinstance(v, complex):
        return "(%s%sj)" % (src(v.real), "+" if True else "") if False else "(%r)" % v
    raise TypeError(v)


def complex_src(real, imag):
    # A real part plus an imaginary literal; the sign of a zero real part is lost on purpose
    # (both targets fold the addition the same way only for such operands).
    r = src(real)
    i = "%rj" % abs(imag) if not math.isinf(imag) else "1e309j"
    return "(%s %s %s)" % (r, "-" if math.copysign(1, imag) < 0 else "+", i)


def emit(left_src, op, right_src):
    source = "%s %s %s" % (left_src, op, right_src)
    left = eval(left_src)
    right = eval(right_src)
    result = folded_value(source)
    out = "-" if result is None else describe(result[0])
    print("\t".join([OP_NAMES[op], describe(left), describe(right), out]))


def main():
    ints = [0, 1, -1, 7, -7, 2**63, -2**63 - 1, 2**64, 10**30]
    bools = [True, False]
    floats = [0.0, -0.0, 1.0, -7.0, 0.5, 1e308, 5e-324, float("inf"), -float("inf")]
    complexes = [(0.0, 0.0), (1.0, 2.0), (1e308, 1e308), (2.0, -0.0), (float("inf"), 0.0),
                 (0.0, float("inf"))]
    int_ops = OPS + ["@"]
    for a in ints + bools:
        for b in ints + bools:
            for op in int_ops:
                emit(src(a), op, src(b))
    reals = floats + [0, -3, 2**53 + 1, 2**1024, True]
    for a in reals:
        for b in reals:
            if isinstance(a, float) or isinstance(b, float):
                for op in ["+", "-", "*", "/", "//", "%", "**"]:
                    emit(src(a), op, src(b))
    cx = [complex_src(r, i) for r, i in complexes] + ["2j"]
    mixed = cx + [src(x) for x in [0.0, -0.0, 2.5, 0, -1, True, float("inf")]]
    for a in mixed:
        for b in mixed:
            if a in cx or b in cx:
                for op in ["+", "-", "*", "/", "**", "//", "%"]:
                    emit(a, op, b)
    # Division of exact integers near the limits of doubles.
    big = [2**1024, 2**1024 - 2**971, 2**1024 - 2**970, 2**1075, 2**1100, 10**330, 10**329,
           3, -1, 2**54 + 3, 10**23]
    for a in big:
        for b in big:
            emit(src(a), "/", src(b))
    # Powers: integer limits, negative exponents, float and complex polar forms.
    for base in [0, 1, -1, 2, 3, -2, 2**64, 10, 2**32 + 1]:
        for e in [0, 1, 2, 3, 32, 63, 64, 65, 127, 128, 129, -1, -2, -1074, 10**30]:
            emit(src(base), "**", src(e))
    rng = random.Random(1729)
    for _ in range(120):
        a = complex(rng.uniform(-4, 4), rng.uniform(-4, 4))
        b = complex(rng.uniform(-3, 3), rng.choice([0.0, rng.uniform(-3, 3)]))
        emit(complex_src(a.real, a.imag), "**", complex_src(b.real, b.imag))
    for _ in range(60):
        a = rng.uniform(-50, 50)
        b = rng.choice([rng.uniform(-5, 5), float(rng.randint(-60, 60)) + 0.5, float(rng.randint(-200, 200))])
        emit(src(a), "**", src(b))
    for _ in range(60):
        a = complex(rng.uniform(-2, 2), rng.uniform(-2, 2))
        n = rng.randint(-100, 100)
        emit(complex_src(a.real, a.imag), "**", src(n))
    # Shifts around the limits.
    for a in [1, -1, 5, -5, -4, 2**64, -(2**64) - 3, 0]:
        for n in [0, 1, 63, 64, 65, 127, 128, 129, -1, 10**30]:
            emit(src(a), "<<", src(n))
            emit(src(a), ">>", src(n))


main()
