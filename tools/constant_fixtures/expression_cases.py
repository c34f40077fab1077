# Prints, for the running CPython, one line per constant expression:
#   SOURCE <TAB> TREE <TAB> RESULT
# TREE is CPython's own syntax tree of the expression in a compact prefix form (see tree()),
# so that the folder can be tested before and apart from our parser. RESULT is the description (describe.py; long ones as a digest) of the constant that
# `x = SOURCE` stores, or "-" when CPython's compiler does not fold it. See generate.py.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from describe import describe_short, folded_value  # noqa: E402

BIG = str(2**64)
HUGE = "1" + "0" * 400  # 10**400: past every double

CASES = r"""
1 + 2
2**64 - 1
2**64
-2**63
-2**63 - 1
5 - 5
-(0)
True + True
True | False
True | 2
True & 3
False ^ True
2**64 * 2**64
2**63 * 2**63
0 * 1{HUGE}
2 ** 64
2 ** 65
3 ** 64
1 ** 129
(-1) ** 129
0 ** 10**30
5 ** 0
0 ** 0
(-2) ** 3
2 ** -2
0 ** -1
1 << 128
1 << 127
0 << 10**30
1 << -1
-1 >> 10**30
5 >> 10**30
-5 >> 1
-4 >> 1
-7 // 2
-7 % 2
7 % -2
-6 % 3
1 // 0
1 % 0
1 / 0
1 / 3
2 ** 0.5
{HUGE} / 1
{HUGE} // 7
{HUGE} % 7
{HUGE} + 1.0
{HUGE} * 0.0
~5
~-1
~True
~False
-True
+True
-False
+(-0.0)
-0.0
-(0.0)
0.0 * -1
-0j
0j * -1
-(1+0j)
1.0 - 0j
1 - 0j
0.0 - 0j
-0.0 + 0j
-0.0 - 0j
(1e400 + 0j) * 2.0
2.0 * (1e400 + 0j)
(1e400 + 1e400j) * (1e400 + 1e400j)
1j / 0
1j / 0.0
(1 + 2j) ** 2
(1 + 2j) ** -1
(1 + 2j) ** 0.5
(1 + 2j) ** (1 + 1j)
0j ** 0
0j ** -1
0j ** 1j
0j ** 2.5
(1 + 2j) // 1
(1 + 2j) % 2
(1 + 2j) / (3 - 4j)
1 / (1 + 1e400j)
1e400j / (1 + 2j)
1e308 * 10
1e309 - 1e309
-(1e309 - 1e309)
(1e309 - 1e309, 1e309 - 1e309)
1e309 * 0
1e309 * 0j
(-8.0) ** (1 / 3)
(-8.0) ** 2.0
(-1e300) ** 1.5
10.0 ** 400
10.0 ** -400
0.0 ** -1.0
0.0 ** -1e400
(-1.0) ** 1e400
(-0.0) ** 3.0
(1e309 - 1e309) ** 0.0
1.0 ** (1e309 - 1e309)
-7.0 // 2
-7.0 % 2
7.0 % -2
-0.0 % 5.0
0.0 % -5.0
0.0 // -1.0
1.0 % 0
1.0 // 0.0
1e308 // 1e-308
1.5 / -0.0
2**53 + 1.0
2 @ 3
'%s' % 1
'%s' % (1,)
b'%s' % (1,)
'a' + 'b'
'a' 'b' + 'c'
b'a' + b'b'
'a' + b'b'
(1,) + (2, 3)
() + ()
'ab' * 2048
'ab' * 2049
'é' * 4096
'é' * 4097
b'ab' * 2048
b'ab' * 2049
'' * -5
'' * 10**30
'a' * -1
-1 * b''
() * -1
(1,) * -1
'ab' * True
True * 'ab'
(1, 2) * True
b'a' * False
'ab' * 2.0
(1, 2) * 128
(1, 2) * 129
((1, 2, 3),) * 256
((1, 2, 3, 4),) * 256
(((1,),),) * 300
((((1,),),),) * 256
'abc'[1]
'abc'[-1]
'abc'[3]
'abc'[-4]
'aé€😀'[2]
'aé€😀'[3]
b'abc'[0]
(1, (2, 3))[1]
'abc'[True]
'abc'[1.0]
'abc'[2**64]
'abcdef'[1:5:2]
'abc'[5:1]
'abc'[::0]
'abc'[-2:]
'abc'[::-1]
'abc'[0:{BIG}]
'abc'[0:2**70]
'abc'[None:2]
'abc'[True:]
b'abcdef'[::2]
(1, 2, 3, 4)[1:3]
'aé€😀x'[1:4]
(1, 2)[0:1:{BIG}]
f'ab' 'cd'
f''
f'a{{b}}c'
not 1
not 0
not ''
not 'a'
not None
not ...
not not ...
not not not ...
not ()
not (1,)
not (1 + 1)
not -1
not (1, 2)[0]
not f''
not __debug__
__debug__
(1, 2, (3, 4.5, 'x', b'y', None, ..., True))
(1, -0.0, 0.0)
(1, 2) + (-0.0,)
'\ud800'
'\ud800' 'a'
'\ud800' + 'a'
'\ud800' * 2
'\ud800\udc00'[0]
'a\ud800b'[1:]
'a\ud800b'[2:]
""".replace("{HUGE}", HUGE).replace("{BIG}", BIG)


OPS = {"Add": "+", "Sub": "-", "Mult": "*", "MatMult": "@", "Div": "/", "FloorDiv": "//",
       "Mod": "%", "Pow": "**", "LShift": "<<", "RShift": ">>", "BitOr": "|", "BitXor": "^",
       "BitAnd": "&", "Invert": "~", "Not": "not", "UAdd": "+", "USub": "-", "And": "and", "Or": "or"}


def tree(node):
    """i<int> f<bits> j<bits> s<hex> b<hex> T F N E n<name> and parenthesised operators."""
    import ast
    import struct

    def bits(x):
        return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]

    if isinstance(node, ast.Constant):
        v = node.value
        if v is True:
            return "T"
        if v is False:
            return "F"
        if v is None:
            return "N"
        if v is Ellipsis:
            return "E"
        if isinstance(v, int):
            return "i%d" % v
        if isinstance(v, float):
            return "f" + bits(v)
        if isinstance(v, complex):
            return "j" + bits(v.imag)
        if isinstance(v, str):
            return "s" + v.encode("utf-8", "surrogatepass").hex()
        if isinstance(v, bytes):
            return "b" + v.hex()
    if isinstance(node, ast.Name):
        return "n" + node.id
    if isinstance(node, ast.BinOp):
        return "(B %s %s %s)" % (OPS[type(node.op).__name__], tree(node.left), tree(node.right))
    if isinstance(node, ast.UnaryOp):
        return "(U %s %s)" % (OPS[type(node.op).__name__], tree(node.operand))
    if isinstance(node, ast.BoolOp):
        return "(O %s %s)" % (OPS[type(node.op).__name__], " ".join(tree(v) for v in node.values))
    if isinstance(node, ast.Tuple):
        return "(t%s)" % "".join(" " + tree(e) for e in node.elts)
    if isinstance(node, ast.Subscript):
        return "(S %s %s)" % (tree(node.value), tree(node.slice))
    if isinstance(node, ast.Slice):
        return "(L %s %s %s)" % tuple("_" if p is None else tree(p) for p in (node.lower, node.upper, node.step))
    if isinstance(node, ast.JoinedStr):
        return "(J%s)" % "".join(" " + (tree(v) if isinstance(v, ast.Constant) else "(V %s)" % tree(v.value))
                                 for v in node.values)
    raise TypeError(ast.dump(node))


def main():
    for source in CASES.strip().split("\n"):
        try:
            result = folded_value(source)
        except SyntaxError:
            continue
        import ast
        out = "-" if result is None else describe_short(result[0])
        print(source + "\t" + tree(ast.parse(source, mode="eval").body) + "\t" + out)


main()
