"""The contexts in which nested inlined comprehensions are measured.

A case is a module text with `$` where a nest of N comprehensions goes, and the nest: how each
level wraps the one inside it (`[$ for a in b]`: the next level is the element). The measure is
the deepest nest each build compiles. Shared by measure.py and probe.py (which runs inside the
reference builds), so it holds plain data and functions of the standard library only.
"""

# How one level wraps the next (`@` stands for the level inside; `%d` for the level's number).
NESTS = {
    "list": "[@ for a in b]",
    "set": "{@ for a in b}",
    "dict_value": "{a: @ for a in b}",
    "dict_key": "{@: a for a in b}",
    "condition": "[a for a in b if @]",
    "later_iter": "[a for c in d for a in @]",
    "outer_iter": "[a for a in @]",
    "two_for": "[@ for a in b for c in d]",
    "names": "[@ for a%d in b]",
    "tuple_target": "[@ for a, c in b]",
    "attr_target": "[@ for a.x in b]",
    "sub_target": "[@ for a[0] in b]",
    "walrus": "[(y := @) for a in b]",
    "async": "[@ async for a in b]",
    "async_dict": "{a: @ async for a in b}",
}

# Nests that alternate kinds level by level.
MIXED = {
    "mixed": ("list", "set", "dict_value"),
    "attr_list": ("attr_target", "list"),
}

# What stands innermost.
BASES = {
    "name": "a",
    "await": "await a",
    "async_comp": "[a async for a in b]",
    "genexp": "(a for a in b)",
    "lambda": "lambda: a",
}

# The statements around a nest, `$` where it stands.
CONTEXTS = {
    "module": "x = $",
    "module_expr": "$",
    "def": "def f():\n    x = $",
    "def_return": "def f():\n    return $",
    "async_def": "async def f():\n    x = $",
    "generator": "def f():\n    yield\n    x = $",
    "async_generator": "async def f():\n    yield\n    x = $",
    "lambda": "f = lambda: $",
    "lambda_generator": "f = lambda: ((yield), $)",
    "genexp": "g = ($ for q in r)",
    "genexp_iter": "g = (q for q in $)",
    "class": "class C:\n    x = $",
    "class_in_def": "def f():\n    class C:\n        x = $",
    "try": "try:\n    x = $\nexcept E:\n    pass",
    "try_def": "def f():\n    try:\n        x = $\n    except E:\n        pass",
    "try2_def": "def f():\n    try:\n        try:\n            x = $\n        except E:\n            pass\n"
                "    except E:\n        pass",
    "try3": "try:\n  try:\n    try:\n      x = $\n    except E:\n      pass\n  except E:\n    pass\n"
            "except E:\n  pass",
    "try_else": "try:\n    pass\nexcept E:\n    pass\nelse:\n    x = $",
    "except": "try:\n    pass\nexcept E:\n    x = $",
    "except_bare": "try:\n    pass\nexcept:\n    x = $",
    "except_as": "try:\n    pass\nexcept E as e:\n    x = $",
    "except_as_def": "def f():\n    try:\n        pass\n    except E as e:\n        x = $",
    "except_star": "try:\n    pass\nexcept* E:\n    x = $",
    "except_star_as": "try:\n    pass\nexcept* E as e:\n    x = $",
    "try_star": "try:\n    x = $\nexcept* E:\n    pass",
    "finally": "try:\n    pass\nfinally:\n    x = $",
    "finally_def": "def f():\n    try:\n        pass\n    finally:\n        x = $",
    "try_finally": "try:\n    x = $\nfinally:\n    pass",
    "try_except_finally": "try:\n    x = $\nexcept E:\n    pass\nfinally:\n    pass",
    "except_finally": "try:\n    pass\nexcept E as e:\n    x = $\nfinally:\n    pass",
    "finally_return": "def f():\n    try:\n        return 1\n    finally:\n        x = $",
    "finally_return_value": "def f():\n    try:\n        return g()\n    finally:\n        x = $",
    "with": "with a:\n    x = $",
    "with_def": "def f():\n    with a:\n        x = $",
    "with2": "with a, b:\n    x = $",
    "with_item": "with $:\n    pass",
    "with_in_with": "with a:\n    with b:\n        x = $",
    "async_try": "async def f():\n    try:\n        x = $\n    except E:\n        pass",
    "async_with": "async def f():\n    async with a:\n        x = $",
    "async_with_item": "async def f():\n    async with $:\n        pass",
    "for": "for i in j:\n    x = $",
    "for2_def": "def f():\n    for i in j:\n        for k in l:\n            x = $",
    "for_else": "for i in j:\n    pass\nelse:\n    x = $",
    "for_iter": "for i in $:\n    pass",
    "async_for": "async def f():\n    async for i in j:\n        x = $",
    "async_for_iter": "async def f():\n    async for i in $:\n        pass",
    "while": "while a:\n    x = $",
    "while_def": "def f():\n    while a:\n        x = $",
    "if": "if a:\n    x = $",
    "match": "match a:\n    case 1:\n        x = $",
    "match_guard": "match a:\n    case 1 if $:\n        pass",
    "match_subject": "match $:\n    case 1:\n        pass",
    "default": "def f(x=$):\n    pass",
    "decorator": "@$\ndef f():\n    pass",
    "bases": "class C($):\n    pass",
    "annotation": "x: $",
    "annotation_def": "def f():\n    x: int = $",
    "type_alias": "type T = $",
    "with_try": "with a:\n    try:\n        x = $\n    except E:\n        pass",
    "for_try": "for i in j:\n    try:\n        x = $\n    except E:\n        pass",
    "while_with_def": "def f():\n    while a:\n        with b:\n            x = $",
    "generator_try_with": "def f():\n    yield\n    try:\n        with a:\n            x = $\n    except E:\n        pass",
    "except_as_with": "try:\n    pass\nexcept E as e:\n    with a:\n        x = $",
    "except_star_with": "try:\n    pass\nexcept* E:\n    with a:\n        x = $",
    "finally_for_try": "try:\n    pass\nfinally:\n    for i in j:\n        try:\n            x = $\n        except E:\n"
                       "            pass",
    "async_with_for": "async def f():\n    async with a:\n        for i in j:\n            x = $",
    "async_for_with": "async def f():\n    async for i in j:\n        with a:\n            x = $",
    "for4": "for i in j:\n for k in l:\n  for m in n:\n   for o in p:\n    x = $",
    "class_try": "class C:\n    try:\n        x = $\n    except E:\n        pass",
    "class_with": "class C:\n    with a:\n        x = $",
    "async_genexp": "async def f():\n    g = ($ for q in r)",
    # 3.14.8 refuses the first nest (in loops) before the second crashes the release
    "two_nests": "for i in j:\n for k in l:\n  for m in n:\n   for o in p:\n    x = $\ny = $",
}

# The cases measured: name -> (context, nest, base, between). `between` wraps the nest's middle
# level in another code unit ("genexp" or "lambda"), so that the levels inside it count anew.
CASES = {}


def _add(name, context, nest="list", base="name", between=None):
    CASES[name] = (context, nest, base, between)


for _c in CONTEXTS:
    _add(_c, _c)
for _n in list(NESTS) + list(MIXED):
    if _n == "list":
        continue
    if _n.startswith("async"):
        _add(_n, "async_def", _n)
        _add(_n + "/generator", "async_generator", _n)
    else:
        _add(_n, "module", _n)
        _add(_n + "/def", "def", _n)
_add("await", "async_def", "list", "await")
_add("await/async_with", "async_with", "list", "await")
_add("async_comp", "async_def", "list", "async_comp")
_add("async_comp/try", "async_try", "list", "async_comp")
_add("await/genexp", "async_genexp", "list", "await")
_add("async_comp/genexp", "async_genexp", "list", "async_comp")
_add("class/attr_list", "class", "attr_list")
_add("genexp_base", "module", "list", "genexp")
_add("lambda_base", "module", "list", "lambda")
_add("between_genexp", "module", "list", "name", "genexp")
_add("between_lambda", "module", "list", "name", "lambda")
_add("between_genexp/try", "try", "list", "name", "genexp")
_add("class/dict", "class", "dict_value")
_add("class/attr_target", "class", "attr_target")
_add("class/names", "class", "names")
_add("class_in_def/attr_list", "class_in_def", "attr_list")
_add("async_for/async", "async_for", "async")
_add("await/async_for", "async_for", "list", "await")
del _c, _n


def level(nest, i):
    """The wrapper of level i (1: outermost) of a nest."""
    if nest in MIXED:
        kinds = MIXED[nest]
        nest = kinds[(i - 1) % len(kinds)]
    text = NESTS[nest]
    return text.replace("%d", str(i)) if "%d" in text else text


def nest_text(nest, base, n, between=None):
    """The nest of n levels around the base; `between` puts the inner half in a unit of its own."""
    inner = BASES[base]
    split = n // 2 if between else 0
    for i in range(n, 0, -1):
        inner = level(nest, i).replace("@", inner)
        if between and i == split + 1:
            inner = "(%s for q in r)" % inner if between == "genexp" else "(lambda: %s)" % inner
    return inner


def source(name, n):
    context, nest, base, between = CASES[name]
    return CONTEXTS[context].replace("$", nest_text(nest, base, n, between)) + "\n"
