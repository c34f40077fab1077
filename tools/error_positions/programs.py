"""Programs whose first error tulo places where CPython does, as measured on every target's
release, in groups of programs that CPython places alike (each group's comment says how; it holds
for the group's programs, not beyond them). `measure.py --write` writes CPython's position of each
into tests/data/python/error_positions.txt."""


def deep_fstring(prefix, quote):
    """Strings opened one inside the other past the tokenizer's limit of nested f-strings."""
    return "x = " + (prefix + quote + "{") * 200 + "1" + ("}" + quote) * 200 + "\n"


GROUPS = [
    # Unexpected indentation: at the column of the indentation's last character.
    ["  x = 1\n", "x = 1\n    y = 2\n", "if a:\n  x\n      y\n", "\tx = 1\n", "x = 1\n    # c\n    y = 2\n",
     "if a: x\n    y\n", "   \\\n  x\n"],
    # No indented block after a header: at the next line's first token where it stands at the same
    # level; on a dedented line at the column of its indentation's last character (column 0 where it
    # has none, which no byte of the line has: tulo gives column 1); at the end of the text at the
    # last line break.
    ["if a:\n    if b:\n        def f():\n    x = 1\n", "if a:\n    def f():\nx = 1\n", "def f():\nx = 1\n",
     "if a:\n  def f():\n  x = 1\n", "def f():\n", "def f():", "def f(): # c\n", "if a:\n    pass\nelse:\n",
     "class C:\n  # c\n\n", "def f():\n    \n", "def f(): # comment\n\n\n", "match x:\n    case 1:\n", "match x:\n",
     "while a:\n    # c\n  \n    \n", "try:\n", "def f():\n  # c", "def f():\n\n\n  ", "with a:\n\x0c\n",
     "if a:\n  if b:\n    x\n  elif c:\n"],
    # An unindent to no outer level: at the end of its line.
    ["if a:\n    x\n  y\n", "if a:\n    x\n  y = 1 # c\n", "if a:\n    x\n  y = (1,\n2)\n", "if a:\n    x\n  \u00e9 = 1\n",
     "if a:\n    if b:\n        pass\n    else:\n  x = 1\n"],
    # A backslash that continues no line: at the character after it.
    ["x = \\ 1\n", "x = \\  \n", "x = 1 \\", "x = \"\u00e9\" + \\\u00e9\n", "x = (\\ 1)\n", "\\\n\\\n", "x = 1 \\\n",
     "x = 1 \\ $\n"],
    # A number broken by a character: at the character before it (the digit itself for a digit
    # its base lacks).
    [n + "\n" for n in ["1e", "1e+", "x = 1.0e+_1j", "0x", "x = 0x1_", "0b", "0b1_", "0o", "0o8", "1_", "1__0", "0x_",
                        "1.e", "1j_", "1_j", "0b12", "1abc", "0xg", "0_7", "09", "1e1_", "5jx", "1.5_", "x = 1.__class__",
                        "0o1_", "0b1e", "1_e5", "1e_5", "0b_", "1.0j_", "0x1g", "00.5e_"]],
    # An error in a string or bytes literal's text: at the whole literal (an f-string's at its end);
    # bytes mixed with text: at the token after the literals.
    ["'\\N'\n", "x = '\\N{foo}'\n", "x = 'ab\\x'\n", "b'\\x'\n", "x = '\\u12'\n", "x = 'a' '\\N{bad}'\n",
     "x = ('a'\n '\\x1')\n", "x = '''a\n\\x1'''\n", "x = b'a' b'\\x'\n", "f('\\N{x}', 1)\n", "x = b'\\x\u00e9'\n",
     "x = '\\U1234'\n", "x = f'\\N{bad}'\n", "x = f'{a}\\x'\n", "b'\u00e9'\n", "x = b'a\u00e9' + b'c'\n",
     "x = b'''a\n\u00e9'''\n", "x = 'a' b'b'\n", "x = b'a' 'b' 'c'\n", "x = ('a'\n b'b')\n", "x = 'a' b'b' + 1\n",
     "f(b'a' 'b')\n", "x = b'a' f'b'\n"],
    # f-strings: the string opened one too deep at its opener's last quote; a field nested too
    # deeply at the character before its `{`; a format spec that the string's quote ends at the
    # quote; a field left open by a string in it that its line ends (most often one that the
    # f-string's own closing quote opens) at that string.
    [deep_fstring("f", '"'), deep_fstring("rf", '"'), deep_fstring("f", '"""'), deep_fstring("Rf", "'''"),
     deep_fstring("fr", "'"), "f'{x:{y:{z:{w}}}}'\n", "q = f'{1+2:{1+2:{1+1:{1}}}}'\n", "f'{a:'\n", "f\"{a:{b}\"\n",
     "f'{a!r:'\n", "f'''{a:'''\n", "f'{'\n", "f'{a'\n", "f'{a!r'\n", "x = f'{a'  + 1\n", "x = \"\u00e9\"; f'{'\n",
     "f'{a}{'\n", "f'''{a'''\n", "f'{a:{'\n", "f'{a' 'b'\n", "f'{(a'\n", "x = f'{a}' f'{'\n", "f'{\u00e9'\n",
     "x = (f'{a'\n)\n", "q = f'{'\ng = (lambda e: 1)\n", "q = f'{x' \ny = 1\n"],
    # An empty type parameter list: at its `]`.
    ["def h[](): pass\n", "type X[] = int\n", "class C[ ]: pass\n", "type X[\n] = int\n"],
    # Call arguments: an iterable unpacked after `**` from the comma before it; a positional
    # argument after keywords at the `)` that closes the arguments where a comma or the `)`
    # follows it.
    ["f(**a, *b)\n", "f(**a, *b, c)\n", "f(**a, x=1, *b)\n", "f(**a,*b)\n", "f(**a , * b)\n", "f(**a,\n *b)\n",
     "f(a=1, b)\n", "f(a=1, b + c)\n", "f(a=1, b.c, d)\n", "f(**a, b)\n", "f(a=1,\n  b\n)\n", "f(a=1, (b))\n",
     "f(a=1, b[0])\n", "f(**a, b(1))\n", "f(a=1, *b, c)\n", "f(a=1, b + c, d=2)\n", "class C(a=1, b): pass\n",
     "@f(a=1, b)\ndef g(): pass\n", "f(**a, b)(c)\n", "f(a=1, b,)\n", "x = [f(a=1, b) for c in d]\n"],
    # A positional argument after keywords followed by a token that cannot follow it: at that
    # token, past the strings there.
    ['f(a=1,\n  b "s"=2,\n  c=3,\n)\n', 'f(a=1, b "s"=2)\n', "f(a=1, b:2)\n", "f(a=1, b :)\n", 'f(a=1,\n b\n "s"=2)\n',
     'f(a=1, b "s" "t")\n', 'f(**k, b "s"=2)\n', "f(a=1, b;\n", "f(a=1, b: int)\n", 'f(a=1, b "s" = 2, c=3)\n'],
    # A bare `*` with no keyword parameter after it: a function's at the `*`, a lambda's at the
    # token after the `*` and its comma.
    ["lambda *: 0\n", "lambda *, **k: 0\n", "lambda *,: 0\n", "lambda a, *: 0\n", "f(lambda *: 0)\n", "def f(*): pass\n",
     "def f(*, **k): pass\n", "def f(a, *, **k): pass\n", "def f(*,): pass\n"],
    # No value after a dict key's `:` (at the colon), a default's `=` (at the `=`) or a keyword
    # argument's `=` (from its name), where a comma or the closing bracket follows (a lambda's
    # default: a comma or a `)`); before any other token, at that token.
    ["{1:}\n", "{1:2, 3:}\n", "{1: ,2:3}\n", "{**a, 1:}\n", "x = {a:\n}\n", "def f(a=): pass\n", "def f(a, b= ): pass\n",
     "lambda a=: 0\n", "def f(a=, b=1): pass\n", "def f(*, a=): pass\n", "f(a=)\n", "f(x, a= )\n", "f(a=, b=1)\n",
     "f(**k, a=)\n", "class C(a=): pass\n", "f(a=def)\n", "f(a=def,)\n", "f(a=;)\n", "f(a=is)\n", "f(a=**b)\n",
     'def f(a= is "r"): pass\n', "def f(a=:): pass\n", "{1: def}\n", "{1: :}\n", "f = lambda a=, b=1: 1\n",
     "f = lambda *, a=, b=1: 1\n", "(lambda a=)\n", "f(lambda a=, b: 1)\n", "lambda a=,: 0\n", "lambda a=, /: 0\n",
     "{lambda a=}\n", "[lambda a=]\n", "lambda *, a=: 0\n"],
    # A dict's key after its first item that no `:` follows: at the key's last character; a key
    # over several lines on its first line, at the column of that character. From 3.15 a key that
    # another expression follows is a missing comma, from the key's start (a key on one line).
    ["d = {1: 2, 3 4, 5: 6}\n", "d = {1: 2, abc 4}\n", "d = {1: 2, a.b c}\n", "d = {1: 2, f(x) c}\n", "d = {1: 2, 3}\n",
     "d = {1: 2, 3, 4: 5}\n", "d = {1: 2, **a, 3 4}\n", "d = {1: 2, 3 = 4}\n", "d = {1: 2, 3; 4}\n", 'd = {1: 2, "a" "b" c}\n',
     "d = {1: 2, \u00e9 4}\n", "d = {1: 2, a\u00e9 4}\n", "d = {1: 2, (a +\n b) = 4}\n", "d = {1: 2, (a +\n bbbbbbbbb)}\n",
     'd = {1: 2, """a\nbc""";}\n', "d = {1: 2, x[1] 4}\n", "d = {1: 2, 3 for x in y}\n", "d = {1: 2, abc}\n",
     "d = {1: 2, abc = 4}\n"],
    # A conditional expression without `else`: from its body (inside the body's parentheses) to
    # the condition's end; where a `:` follows the condition, at the `:`.
    ["x = 1 if y z\n", "x = a.b if y z\n", "x = (1 +\n 2) if y z\n", "x = 1 if y\n", "f(1 if y)\n", "x = [1 if y for x in z]\n",
     "x = lambda: 1 if y\n", "x = 1 + 2 if y\n", 'x = "a"\\\n  "b" if y z\n', "x = -1 if y\n", "x = 1 if y if z else w\n",
     "x = 1 if (y\n)\n", "x = 1 if y = 2\n", "x = not a if y\n", "x = a or b if y\n", "x = 1 if y :\n", "x = 1 if y,\n",
     "x[1 if y]\n", "def f():\n    return 1 if y\n", "assert 1 if y\n", "for a in 1 if y: pass\n", "def f(a=1 if b): pass\n",
     "x = {1: 2 if y}\n", "x: int if y = 1\n", 'print(f"{1 if y}")\n', "x = yield 1 if y\n", "x = await 1 if y\n",
     "if a if b: pass\n"],
    # A line that ends in a comment: an error at its line break stands at the comment's `#`.
    ["if x  # c\n    pass\n", "x = 1 +  # c\n", "x = 1 +  # c", "x = 1 +\\\n  # c\n", "if x # c\n\n", "for x in  # c\n  y: pass\n",
     "import  # c\n", "x =  # c\ny = 1\n", "def f() # c\n    pass\n", "class C  # c\n", "while x #c\n    pass\n",
     "x = [1,\n 2] +  # c\n", "@dec + # c\ndef f(): pass\n", "x = 1; y =  # c\n", "try # c\n    pass\n"],
    # An error at a Dedent: on the dedented line at the column of its indentation's last
    # character (CPython's column 0 where it has none, tulo's column 1); at the end of the text at
    # its last line break, as an error at the end after the Dedents there. At the end with no
    # Dedent: CPython's column 0 of the last line.
    ["@dec\n", "@dec", "x = 1\n@dec\n", "x = 1\n@dec\n\n\n", "@dec\n# c\n", "@a\n@b\n", "if a:\n    @dec\nx = 1\n",
     "if a:\n    @dec\n", "if a:\n  if b:\n    @d\n  x = 1\n", "class C:\n    @d\n    @e\n", "class C:\n  @dec",
     "x = 1\n@d\n  # c", "@d\n    \n", "if a:\n    x\n    @d\n  \n", "if a:\n    x\n@dec\n", "if a:\n    @dec(1,\n  2)\nx = 1\n",
     "try:\n    pass\n", "try:\n    pass\n\n# c\n", "if a:\n  try:\n    x\nx = 1\n", "if a:\n  try:\n    x\n",
     "if a:\n  try:\n    x", "try:\n    pass\n\n\n  \n"],
    # After a parse error the tokenizer reads the rest of the text: the first error there that it
    # raises outside f-strings and t-strings (an unterminated string, a broken number, a bracket
    # that closes none, a character it refuses) is the one reported. An unexpected indent ends
    # the parse without that reading; an error in an f-string, an unindent to no outer level or
    # a backslash that continues no line end the reading first.
    ['x = (1 2)\ny = 1\nw = "c\n', 'x = 5 if y\nz = "c\n', "f(x 1_)\n", "x = (1 2)\ny = 1)\n", "x = (1 2)\ny = (1]\n",
     "x = (1 2)\ny = \u20ac\n", "x = (1 2)\ny = \x01\n", "x = (1 2)\ny = 0b2\n", "x = (1 2)\ny = 09\n", "x = (1 2)\ny = 1abc\n",
     'def f():\nx = 1\nz = "c\n', "x = '\\N{bad}'\ny = \"c\n", 'x = f"{a b}"\ny = "c\n', 'x = (1 2)\ny = $\nz = "c\n',
     'x = (1 2)\ny = f"{a!}"\nz = "c\n', "x = (1 2)\ny = '''abc\n", 'x = 1 +\ny = "c\n', 'x = (1 2)\ny = f"abc" "c\n',
     "x = (1 2)\ny = 'abc\\\nd\n", 'x = 1\n    y = 2\nz = "c\n', 'f(a=1, b)\ny = f"abc\n', 'f(a=1, b)\ny = f"{1_}"\n',
     "f(a=1, b)\ny = f\"{'a}\"\n", 'f(a=1, b)\ny = f"{a \u20ac}"\n', 'f(a=1, b)\nif a:\n    x\n  y\nz = "c\n',
     'f(a=1, b)\ny = \\ 1\nz = "c\n', "f(a=1, b)\ny = (1, 2\n", 'f(a=1, b)\ny = ?\nz = "c\n',
     # (a character the line after a block's header starts with; an unindent where the
     # decorated definition was expected ends the parse without that reading, as an unexpected
     # indent does; a field nested too deeply in a format spec ends the reading)
     "def f():\n    if x:\n        try:\n    \u20ac pass\n", "def f():\n\u20ac\n", "if a:\n    def f():\n\u20ac\n",
     "if a:\n  try:\n    x\n\u20ac\n", 'if a:\n  try:\n    x\nz = "c\n', 'if a:\n    @dec\nz = "c\n', "if a:\n    @dec\n\u20ac\n",
     'f(a=1, b)\ny = f"{a:{b:{c:{d}}}}"\nw = "c\n'],
    # An indentation where a statement goes on is an unexpected indent, after a decorator too.
    ["@dec\n    def f(): pass\n", "@a\n@b\n  class C: pass\n", "class C:\n    @dec\n        def f(self): pass\n",
     '@dec\n    def f(): pass\nz = "c\n'],
    # A line break in a single-quoted f-string's format spec (the end of the text counts as one):
    # at the line break from 3.13 (3.12 reads on); once a field nested in the spec has closed, at
    # the string's start, which it leaves unterminated.
    ['x = f"{x:\n}"\n', 'x = f"{x:abc\n}"\n', 'x = f"{x!r:\n}"\n', "x = f'{x:\n}'\n", 'x = f"{x:', 'y = 1\nx = f"{x:\n}"\n',
     'x = f"{x:{y:\n}}"\n', 'x = f"{x:a', 'x = f"{x:{y}\n}"\n', 'x = f"{x:{y}a\n}"\n', 'x = f"{x:{y}',
     "x = f'{x:{y}\n'\n", 'x = f"a{b}{x:{y}\n}"\n'],
    # A string that a replacement field leaves unterminated: at the string, the field left open
    # where the quote is the f-string's own, else the string unterminated.
    ["q = f'{\"'\n", "q = f\"{'\"\n", "q = f'''{'\n'''\n", "q = f'{'''\n", "q = f'{'\nx = 1}'\n", "q = f'{'\nx = f'{a:\n}'\n",
     "q = f'{'\nx = (1 2)\n"],
    # A closed pattern that starts with `_` is the wildcard: a `.` or `(` after it is invalid
    # syntax at that token.
    ["match x:\n    case _.b:\n        pass\n", "match x:\n    case _():\n        pass\n",
     "match x:\n    case [_.b]:\n        pass\n", "match x:\n    case C(k=_()):\n        pass\n",
     "match x:\n    case 1 | _.b:\n        pass\n", "match x:\n    case _.b():\n        pass\n",
     "match x:\n    case (_ .b):\n        pass\n"],
    # A class pattern's keyword `_` after positional patterns: `_` is one more positional
    # pattern, the wildcard, and the `=` after it is invalid syntax at the `=`.
    ["match x:\n    case C(a, _=1):\n        pass\n", "match x:\n    case D.E(1, b, _ = c, d=2):\n        pass\n",
     "match x:\n    case [E(k=C(_, _=[1]))]:\n        pass\n", "match x:\n    case C(a,\n           _\n           =1):\n        pass\n",
     "match x:\n    case C(a, _=1, b)\n", "def f():\n    match x:\n        case C(a, _=):\n            pass\n"],
    # A t-string that its line (or the text) leaves unterminated: 3.12 and 3.13 read the name
    # `t` and then a string, unterminated from its quote (also after an earlier parse error,
    # and past a format spec nested too deeply in it); from 3.14 at its prefix.
    ["y = t'abc\n", 'y = t"""abc\n', "y = rt'abc\n", "y = t'a\\\nb\n", "y = Tr'abc\n",
     "f(a=1, b)\ny = t'abc\n", "f(a=1, b)\ny = t'{x}\n", 'f(a=1, b)\ny = t"{a:{b:{c:{d}}}}"\nw = "c\n'],
    # From 3.14 a string prefix of letters that cannot go together: at the prefix (3.12 and 3.13
    # read a name and then the string).
    ["bt'x'\n", "FUR''\n", "fru''\n", "uf''\n", "Fb''\n", "ub\"a\"\n", "tf'{x}'\n", "x = 1; ub\"a\"\n", "bb'x'\n",
     "rbf'x'\n", "bfrut'x'\n", "f(bt\"x\")\n", "q = bt\"\"\"x\"\"\"\n"],
    # A character that starts no name, where the parse fails at it: at the character (the
    # tokenizer refuses it before the parser reads it).
    ["del \u24e1\n", "import \u24e1\n", "from a import \u24e1\n", "\uff3f\uff3fa = 1\n", "x = [\u24e1]\n",
     "match x:\n    case [\ufe33, *\ufe33]:\n        pass\n", "x = f'{1!\u24e1}'\n", "x = f'{1!\u24e1:{2!x}}'\n"],
    # An f-string's conversion: a name after white space from the `!`; a name that normalises to
    # none at the name (3.12 and 3.13 judge it once the field has parsed).
    ["x = f'{1! r}'\n", "x = f'{1! \uff52:>4}'\n", "x = f'{1!\uff58}'\n", "x = f'{1!\ufb00:{2}}'\n",
     "x = f'{1!r\u0301}'\n", "x = f'{1!\uff58:{2!\uff59}}'\n", "x = f'{1!\u02b3:{2!\uff59}}'\n",
     "x = rf\"\"\"a\n{1!\uff58}\"\"\"\n"],
    # A block header that its line ends without its `:`: at the line break (the comment's `#`
    # where the line ends in one), a `with` header's whatever its items and their targets.
    ["for x in y\n    pass\n", "while x\n    pass\n", "def f()\n    pass\n", "with open(p)\n    pass\n",
     "with a as b\n    pass\n", "with a as b", "with open(p) as f\n    pass\n",
     "with open(p) as f, open(q) as g\n    pass\n", "with a as b, c\n", "with a as b.c, d[0] as (e, [f])\n",
     "with a as *b\n", "with (open(p) as f, open(q) as g)\n    pass\n", "with (a as b)\n", "with (a as b,)\n",
     "with (a, b as c)\n", "with (a as b,\n      c as d)\n    pass\n", "with (yield) as b\n",
     "with a as b  # c\n    pass\n", "with a as b\\\n\n    pass\n", "if 1:\n    with a as [b]\n        pass\n",
     "async def f():\n    async with a as b\n        pass\n"],
]

PROGRAMS = [program for group in GROUPS for program in group]
