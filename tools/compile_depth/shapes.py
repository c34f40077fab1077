"""The shapes whose compile-time nesting limit is measured in CPython and in tulo.

A shape is a module text with `$` where a chain of links goes (`a+a+...+a`, `a.b.b...b`);
the measure is the longest chain the shape still compiles with. Shared by the calibration
(calibrate.py, which runs this file inside the reference interpreter too) and the generator of
the cost tables (generate.py).

Three probes see one compiler pass each, so that every pass's cost of a node can be measured:
  pre  the tree's preprocessing: a subscript chain `a[0][0]...[0]` in the module compiled
       after a first statement that the symbol table refuses (`nonlocal x` at module level),
       so that a RecursionError can only come from the pass before it;
  st   the symbol table: the same chain through `symtable.symtable()`, which parses and
       builds the table alone;
  cg   the code generator: an attribute chain `a.b.b...b`, which the two passes before it
       walk without spending stack per link, compiled whole.
"""

# The chains: a head, the link repeated after it, and what closes the chain.
CHAINS = {
    "sum": ("a", "+a", ""),
    "attr": ("a", ".b", ""),
    "sub": ("a", "[0]", ""),
    "sub_name": ("a", "[y]", ""),
    "sub_tuple": ("a", "[0, 1]", ""),
    "slice": ("a", "[1:2]", ""),
    "slice_open": ("a", "[:]", ""),
    "slice_step": ("a", "[::2]", ""),
    "slice_ext": ("a", "[1:2, 3]", ""),
    "call": ("a", "()", ""),
    "call_arg": ("a", "(y)", ""),
    "call_args": ("a", "(y, z)", ""),
    "call_star": ("a", "(*y)", ""),
    "call_kw": ("a", "(k=y)", ""),
    "call_dstar": ("a", "(**y)", ""),
    "method": ("a", ".b()", ""),
    "method_arg": ("a", ".b(y)", ""),
    "method_star": ("a", ".b(*y)", ""),
    "method_kw": ("a", ".b(k=y)", ""),
    "method_dstar": ("a", ".b(**y)", ""),
    "sub_attr": ("a", "[0].b", ""),
    "sub_call": ("a", "[0]()", ""),
    "call_attr": ("a", "().b", ""),
    "attr_sub": ("a", ".b[0]", ""),
    "attr_sub_call": ("a", ".b[0]()", ""),
    "attr_call_attr": ("a", ".b().b", ""),
    "attr_slice": ("a", ".b[1:2]", ""),
    "attr_slice_step": ("a", ".b[::2]", ""),
    "diff": ("a", "-a", ""),
    "product": ("a", "*a", ""),
    "quotient": ("a", "/a", ""),
    "floor": ("a", "//a", ""),
    "modulo": ("a", "%a", ""),
    "matmul": ("a", "@a", ""),
    "lshift": ("a", "<<a", ""),
    "rshift": ("a", ">>a", ""),
    "bitor": ("a", "|a", ""),
    "bitand": ("a", "&a", ""),
    "bitxor": ("a", "^a", ""),
    "sum_const": ("1", "+1", ""),
    "sum_attr": ("a", ".b+a", ""),
    "sum_call": ("a", "()+a", ""),
    "sum_sub": ("a", "[0]+a", ""),
    "sum_method": ("a", ".b()+a", ""),
    "generators": ("[y ", "for y in z ", "]"),
    "generators_genexp": ("(y ", "for y in z ", ")"),
    "generators_set": ("{y ", "for y in z ", "}"),
    "generators_dict": ("{y: y ", "for y in z ", "}"),
    "generators_if": ("[y ", "for y in z if y ", "]"),
}

PROBES = {"pre": "sub", "st": "sub", "cg": "attr"}
# The mode each probe is measured in: `full` compiles the module as it is.
PROBE_MODES = {"pre": "pre", "st": "st", "cg": "full"}


def _indent(level, text):
    return "".join("    " * level + line + "\n" for line in text.split("\n"))


def _blocks(opening, k, inner, closing=None):
    """`opening` nested k times (each level's body indented), `inner` innermost, and
    `closing` after each level's body (a `finally:` clause, an `else:`)."""
    out = [_indent(i, opening) for i in range(k)]
    out.append(_indent(k, inner))
    if closing:
        out += [_indent(i, closing) for i in reversed(range(k))]
    return "".join(out)


def _brackets(opening, k, middle, closing):
    return opening * k + middle + closing * k


def _matches(k, inner):
    """`match`/`case` nested k times (two levels of indentation each)."""
    out = []
    for i in range(k):
        out.append(_indent(2 * i, "match y:\n    case 1:"))
    out.append(_indent(2 * k, inner))
    return "".join(out)


def _methods(k, inner):
    """A method of a class nested k times (two levels of indentation each)."""
    out = []
    for i in range(k):
        out.append(_indent(2 * i, "class C:\n    def f(self):"))
    out.append(_indent(2 * k, inner))
    return "".join(out)


def _returns_in(opening, k, closing=None):
    """A `return` k levels of `opening` deep in the `try` of a try-finally whose body holds the
    chain."""
    body = _blocks(opening, k, "return y", closing)
    return "def f():\n    try:\n" + _indent(2, body.rstrip("\n")) + "    finally:\n        x = $\n"


# Nesting: a construct repeated k times around the chain; the cost of one level is the
# slope between the two depths given.  name -> (depths, builder(k) -> text).  CPython's
# tokenizer allows 200 levels of brackets and 100 of indentation, its code generator 20
# nested blocks (loops, `try`, `with`; on 3.14 an inlined comprehension too), and 3.15 fails
# on more than 22 nested inlined comprehensions.
NESTS = {
    # Expressions the parser nests without brackets.
    "unary_neg": ((400, 800), lambda k: "x = " + "-" * k + "($)\n"),
    "unary_not": ((400, 800), lambda k: "x = " + "not " * k + "($)\n"),
    "unary_invert": ((400, 800), lambda k: "x = " + "~" * k + "($)\n"),
    "unary_plus": ((400, 800), lambda k: "x = " + "+" * k + "($)\n"),
    "not_in_condition": ((400, 800), lambda k: "if " + "not " * k + "($):\n    pass\n"),
    "neg_in_condition": ((400, 800), lambda k: "if " + "-" * k + "($):\n    pass\n"),
    "lambda_body": ((400, 800), lambda k: "x = " + "lambda: " * k + "($)\n"),
    "lambda_default": ((200, 400), lambda k: "x = " + "lambda y=" * k + "($)" + ": y" * k + "\n"),
    "lambda_kwdefault": ((200, 400), lambda k: "x = " + "lambda *, y=" * k + "($)" + ": y" * k + "\n"),
    "ifexp_orelse": ((400, 800), lambda k: "x = " + "y if z else " * k + "($)\n"),
    "ifexp_orelse_in_condition": ((400, 800), lambda k: "if " + "y if z else " * k + "($):\n    pass\n"),
    "power_right": ((400, 800), lambda k: "x = " + "y ** " * k + "($)\n"),
    "elif_chain": ((400, 800), lambda k: "if y:\n    pass\n" + "elif y:\n    pass\n" * k + "else:\n    x = $\n"),
    "elif_test": ((400, 800), lambda k: "if y:\n    pass\n" + "elif y:\n    pass\n" * k + "elif $:\n    pass\n"),
    # Expressions in brackets.
    "ifexp_body": ((90, 180), lambda k: "x = " + _brackets("(", k, "$", " if z else y)")),
    "ifexp_test": ((90, 180), lambda k: "x = " + _brackets("(y if ", k, "$", " else y)")),
    "ifexp_body_in_condition": ((90, 180), lambda k: "if " + _brackets("(", k, "$", " if z else y)") + ":\n    pass\n"),
    "binop_right": ((90, 180), lambda k: "x = " + _brackets("y + (", k, "$", ")")),
    "binop_left": ((90, 180), lambda k: "x = " + _brackets("(", k, "$", ") + y")),
    "call_first_arg": ((90, 180), lambda k: "x = " + _brackets("f(", k, "$", ")")),
    "call_second_arg": ((90, 180), lambda k: "x = " + _brackets("f(y, ", k, "$", ")")),
    "call_keyword": ((90, 180), lambda k: "x = " + _brackets("f(k=", k, "$", ")")),
    "call_star": ((90, 180), lambda k: "x = " + _brackets("f(*", k, "$", ")")),
    "call_double_star": ((90, 180), lambda k: "x = " + _brackets("f(**", k, "$", ")")),
    "call_func": ((90, 180), lambda k: "x = " + _brackets("(", k, "$", ")()")),
    "method_arg": ((90, 180), lambda k: "x = " + _brackets("y.m(", k, "$", ")")),
    "method_keyword": ((90, 180), lambda k: "x = " + _brackets("y.m(k=", k, "$", ")")),
    "subscript_index": ((90, 180), lambda k: "x = " + _brackets("y[", k, "$", "]")),
    "subscript_tuple": ((90, 180), lambda k: "x = " + _brackets("y[z, ", k, "$", "]")),
    "subscript_value": ((90, 180), lambda k: "x = " + _brackets("(", k, "$", ")[0]")),
    "attribute_value": ((90, 180), lambda k: "x = " + _brackets("(", k, "$", ").b")),
    "slice_lower": ((90, 180), lambda k: "x = " + _brackets("y[", k, "$", ":]")),
    "slice_upper": ((90, 180), lambda k: "x = " + _brackets("y[:", k, "$", "]")),
    "slice_step": ((90, 180), lambda k: "x = " + _brackets("y[::", k, "$", "]")),
    "slice_in_tuple": ((90, 180), lambda k: "x = " + _brackets("y[z, ", k, "$", ":]")),
    "slice3_lower": ((90, 180), lambda k: "x = " + _brackets("y[", k, "$", "::1]")),
    "compare_left": ((90, 180), lambda k: "x = " + _brackets("(", k, "$", " < y)")),
    "compare_right": ((90, 180), lambda k: "x = " + _brackets("y < (", k, "$", ")")),
    "compare_in_condition": ((90, 180), lambda k: "if " + _brackets("y < (", k, "$", ")") + ":\n    pass\n"),
    "and_first": ((90, 180), lambda k: "x = " + _brackets("(", k, "$", " and y)")),
    "and_last": ((90, 180), lambda k: "x = " + _brackets("y and (", k, "$", ")")),
    "and_in_condition": ((90, 180), lambda k: "if " + _brackets("y and (", k, "$", ")") + ":\n    pass\n"),
    "and_first_in_condition": ((90, 180), lambda k: "if " + _brackets("(", k, "$", " and y)") + ":\n    pass\n"),
    "or_in_condition": ((90, 180), lambda k: "if " + _brackets("y or (", k, "$", ")") + ":\n    pass\n"),
    "not_and_in_condition": ((90, 180), lambda k: "if " + _brackets("not (y and ", k, "$", ")") + ":\n    pass\n"),
    "tuple_item": ((90, 180), lambda k: "x = " + _brackets("(y, ", k, "$", ")")),
    "list_item": ((90, 180), lambda k: "x = " + _brackets("[y, ", k, "$", "]")),
    "set_item": ((90, 180), lambda k: "x = " + _brackets("{y, ", k, "$", "}")),
    "dict_key": ((90, 180), lambda k: "x = " + _brackets("{", k, "$", ": y}")),
    "dict_value": ((90, 180), lambda k: "x = " + _brackets("{y: ", k, "$", "}")),
    "dict_unpack": ((90, 180), lambda k: "x = " + _brackets("{**", k, "$", "}")),
    "list_starred": ((90, 180), lambda k: "x = " + _brackets("[*", k, "$", "]")),
    "tuple_store": ((90, 180), lambda k: _brackets("(y, ", k, "$", ")") + " = w\n"),
    "list_store": ((90, 180), lambda k: _brackets("[y, ", k, "$", "]") + " = w\n"),
    "named_value": ((90, 180), lambda k: "x = " + _brackets("(y := ", k, "$", ")")),
    "await_value": ((90, 180), lambda k: "async def g():\n    x = " + _brackets("await (", k, "$", ")") + "\n"),
    "yield_value": ((90, 180), lambda k: "def g():\n    x = " + _brackets("(yield ", k, "$", ")") + "\n"),
    "yield_from_value": ((90, 180), lambda k: "def g():\n    x = " + _brackets("(yield from ", k, "$", ")") + "\n"),
    "fstring_field": ((50, 100), lambda k: "x = " + _brackets('f"{', k, "$", '}"') + "\n"),
    "fstring_after_text": ((50, 100), lambda k: "x = " + _brackets('f"s{', k, "$", '}"') + "\n"),
    "fstring_converted": ((50, 100), lambda k: "x = " + _brackets('f"{', k, "$", '!r}"') + "\n"),
    "fstring_spec": ((50, 100), lambda k: "x = " + _brackets('f"{', k, "$", ':>5}"') + "\n"),
    "fstring_in_spec": ((25, 50), lambda k: "x = " + _brackets('f"{y:{', k, "$", '}}"') + "\n"),
    "tstring_field": ((50, 100), lambda k: "x = " + _brackets('t"{', k, "$", '}"') + "\n"),
    "genexp_element": ((90, 180), lambda k: "x = " + _brackets("(", k, "$", " for y in z)")),
    "genexp_first_iter": ((90, 180), lambda k: "x = " + _brackets("(y for y in ", k, "$", ")")),
    "genexp_second_iter": ((90, 180), lambda k: "x = " + _brackets("(y for w in z for y in ", k, "$", ")")),
    "genexp_condition": ((90, 180), lambda k: "x = " + _brackets("(y for y in z if ", k, "$", ")")),
    "genexp_argument": ((90, 180), lambda k: "x = " + _brackets("f(", k, "$", " for y in z)")),
    "listcomp_element": ((8, 16), lambda k: "x = " + _brackets("[", k, "$", " for y in z]")),
    "listcomp_first_iter": ((90, 180), lambda k: "x = " + _brackets("[y for y in ", k, "$", "]")),
    "listcomp_second_iter": ((8, 16), lambda k: "x = " + _brackets("[y for w in z for y in ", k, "$", "]")),
    "listcomp_condition": ((8, 16), lambda k: "x = " + _brackets("[y for y in z if ", k, "$", "]")),
    "setcomp_element": ((8, 16), lambda k: "x = " + _brackets("{", k, "$", " for y in z}")),
    "dictcomp_key": ((8, 16), lambda k: "x = " + _brackets("{", k, "$", ": y for y in z}")),
    "dictcomp_value": ((8, 16), lambda k: "x = " + _brackets("{y: ", k, "$", " for y in z}")),
    "listcomp_in_class": ((8, 16), lambda k: "class C:\n    x = " + _brackets("[", k, "$", " for y in z]") + "\n"),
    "decorator_argument": ((90, 180), lambda k: "@" + _brackets("f(", k, "$", ")") + "\ndef g():\n    pass\n"),
    # Statements.
    "if_body": ((40, 80), lambda k: _blocks("if y:", k, "x = $")),
    "if_else": ((40, 80), lambda k: _blocks("if y:\n    pass\nelse:", k, "x = $")),
    "while_body": ((9, 18), lambda k: _blocks("while y:", k, "x = $")),
    "while_else": ((9, 18), lambda k: _blocks("while y:\n    pass\nelse:", k, "x = $")),
    "for_body": ((9, 18), lambda k: _blocks("for y in z:", k, "x = $")),
    "for_else": ((9, 18), lambda k: _blocks("for y in z:\n    pass\nelse:", k, "x = $")),
    "with_body": ((9, 18), lambda k: _blocks("with y:", k, "x = $")),
    "with_as_body": ((9, 18), lambda k: _blocks("with y as w:", k, "x = $")),
    "with_items": ((9, 18), lambda k: "with " + "y, " * k + "y:\n    x = $\n"),
    "try_body": ((9, 18), lambda k: _blocks("try:", k, "x = $", "except E:\n    pass")),
    "try_else": ((9, 18), lambda k: _blocks("try:\n    pass\nexcept E:\n    pass\nelse:", k, "x = $")),
    "try_finally_body": ((9, 18), lambda k: _blocks("try:", k, "x = $", "finally:\n    pass")),
    "except_body": ((4, 8), lambda k: _blocks("try:\n    pass\nexcept E:", k, "x = $")),
    "except_as_body": ((4, 8), lambda k: _blocks("try:\n    pass\nexcept E as w:", k, "x = $")),
    "except_star_body": ((4, 8), lambda k: _blocks("try:\n    pass\nexcept* E:", k, "x = $")),
    # Each finally body is compiled twice: nested k deep, the chain 2**k times.
    "finally_body": ((3, 6), lambda k: _blocks("try:\n    pass\nfinally:", k, "x = $")),
    "def_body": ((40, 80), lambda k: _blocks("def f():", k, "x = $")),
    "decorated_def_body": ((40, 80), lambda k: _blocks("@d\ndef f():", k, "x = $")),
    "generic_def_body": ((40, 80), lambda k: _blocks("def f[T]():", k, "x = $")),
    "async_def_body": ((40, 80), lambda k: _blocks("async def f():", k, "x = $")),
    "class_body": ((40, 80), lambda k: _blocks("class C:", k, "x = $")),
    "generic_class_body": ((40, 80), lambda k: _blocks("class C[T]:", k, "x = $")),
    "method_body": ((20, 40), lambda k: _methods(k, "x = $")),
    "match_case_body": ((20, 40), lambda k: _matches(k, "x = $")),
    "pattern_sequence": ((90, 180), lambda k: "match y:\n    case " + _brackets("[", k, "$", "]") + ":\n        pass\n"),
    "pattern_class": ((90, 180), lambda k: "match y:\n    case " + _brackets("C(", k, "$", ")") + ":\n        pass\n"),
    "async_for_body": ((9, 18), lambda k: "async def g():\n" + _indent(1, _blocks("async for y in z:", k, "x = $").rstrip("\n"))),
    "async_with_body": ((9, 18), lambda k: "async def g():\n" + _indent(1, _blocks("async with y:", k, "x = $").rstrip("\n"))),
    # A `return` that replays a `finally` body from deeper statements.
    "return_in_if": ((20, 40), lambda k: _returns_in("if y:", k)),
    "return_in_with": ((8, 16), lambda k: _returns_in("with y:", k)),
    "return_in_for": ((8, 16), lambda k: _returns_in("for w in z:", k)),
    "return_in_try": ((8, 16), lambda k: _returns_in("try:", k, "finally:\n    pass")),
    "return_in_except": ((4, 8), lambda k: _returns_in("try:\n    pass\nexcept E:", k)),
}

# Single contexts: where the chain stands.
CONTEXTS = {
    "assign": "x = $\n",
    "expression": "$\n",
    "store": "$ = 1\n",
    "delete": "del $\n",
    "augmented": "$ += 1\n",
    "augmented_value": "x += $\n",
    "annotation": "x: $\n",
    "annotated_value": "x: int = $\n",
    "annotated_target": "$: int = 1\n",
    "multiple_targets": "x = $ = 1\n",
    "return": "def f():\n    return $\n",
    "raise": "raise $\n",
    "assert": "assert $\n",
    "assert_message": "assert y, $\n",
    "in_def": "def f():\n    x = $\n",
    "in_async_def": "async def f():\n    x = $\n",
    "in_class": "class C:\n    x = $\n",
    "in_method": "class C:\n    def f(self):\n        x = $\n",
    "in_lambda": "x = lambda: ($)\n",
    "in_listcomp": "x = [($) for y in z]\n",
    "in_genexp": "x = (($) for y in z)\n",
    "in_fstring": "x = f'{$}'\n",
    "condition": "if $:\n    pass\n",
    "while_condition": "while $:\n    pass\n",
    "for_iter": "for y in $:\n    pass\n",
    "for_target": "for $ in y:\n    pass\n",
    "with_item": "with $:\n    pass\n",
    "with_target": "with y as $:\n    pass\n",
    "argument": "f($)\n",
    "default": "def f(y=$):\n    pass\n",
    "parameter_annotation": "def f(y: $):\n    pass\n",
    "local_annotation": "def f():\n    x: $\n",
    "class_annotation": "class C:\n    x: $\n",
    "future_annotation": "from __future__ import annotations\nx: $\n",
    "future_parameter_annotation": "from __future__ import annotations\ndef f(y: $):\n    pass\n",
    "return_annotation": "def f() -> $:\n    pass\n",
    "decorator": "@$\ndef f():\n    pass\n",
    "class_base": "class C($):\n    pass\n",
    "class_keyword": "class C(k=$):\n    pass\n",
    "type_alias": "type X = $\n",
    "type_bound": "def f[T: $]():\n    pass\n",
    "comparison": "x = ($) < y\n",
    "boolean": "x = y and ($)\n",
    "match_subject": "match $:\n    case 1:\n        pass\n",
    "case_value": "match y:\n    case $:\n        pass\n",
    "case_guard": "match y:\n    case 1 if $:\n        pass\n",
    "except_type": "try:\n    pass\nexcept $:\n    pass\n",
    "finally_return": "def f():\n    try:\n        return y\n    finally:\n        x = $\n",
    "finally_return_value": "def f():\n    try:\n        return\n    finally:\n        x = $\n",
    "finally_break": "def f():\n    for y in z:\n        try:\n            break\n        finally:\n            x = $\n",
    "finally_continue": "def f():\n    for y in z:\n        try:\n            continue\n        finally:\n            x = $\n",
    "finally_nested_return": "def f():\n    try:\n        try:\n            return y\n        finally:\n            pass\n"
                             "    finally:\n        x = $\n",
    "finally_return_in_finally": "def f():\n    try:\n        pass\n    finally:\n        try:\n            return y\n"
                                 "        finally:\n            x = $\n",
    "finally_return_in_except": "def f():\n    try:\n        try:\n            pass\n        except E:\n"
                                "            return y\n    finally:\n        x = $\n",
    "finally_return_in_with": "def f():\n    try:\n        with y:\n            return y\n    finally:\n        x = $\n",
}


def nest_shapes():
    """(name, depth, text) for every nesting and depth, and the depth-0 reference."""
    out = [("assign", 0, CONTEXTS["assign"])]
    for name, (depths, build) in NESTS.items():
        for k in depths:
            out.append((name, k, build(k)))
    return out


def chain(name, n):
    head, link, tail = CHAINS[name]
    return head + link * n + tail


def source(text, chain_name, n):
    return text.replace("$", chain(chain_name, n), 1)
