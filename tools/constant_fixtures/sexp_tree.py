# CPython's syntax tree of a module in a small S-expression form that the C++ tests rebuild
# (tests/constant/sexp_tree.h): atoms i<int> f<bits> j<bits> s<hex> b<hex> T F N E
# n<name> w<word> _ (absent), lists [ ... ], nodes (Head child ...).
import ast
import struct

OPS = {"Add": "+", "Sub": "-", "Mult": "*", "MatMult": "@", "Div": "/", "FloorDiv": "//",
       "Mod": "%", "Pow": "**", "LShift": "<<", "RShift": ">>", "BitOr": "|", "BitXor": "^",
       "BitAnd": "&", "Invert": "~", "Not": "not", "UAdd": "+", "USub": "-", "And": "and",
       "Or": "or", "Eq": "==", "NotEq": "!=", "Lt": "<", "LtE": "<=", "Gt": ">", "GtE": ">=",
       "Is": "is", "IsNot": "isnot", "In": "in", "NotIn": "notin"}


def _bits(x):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def _l(items):
    return "[" + " ".join(items) + "]"


def _o(node):
    return "_" if node is None else sexp(node)


def _w(word):
    return "_" if word is None else "w" + word


def sexp(node):
    if isinstance(node, list):
        return _l(sexp(n) for n in node)
    if isinstance(node, ast.Module):
        return sexp(node.body)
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
            return "f" + _bits(v)
        if isinstance(v, complex):
            return "j" + _bits(v.imag)
        if isinstance(v, str):
            return "s" + v.encode("utf-8", "surrogatepass").hex()
        if isinstance(v, bytes):
            return "b" + v.hex()
    t = type(node).__name__
    n = node
    if t == "Name":
        return "n" + n.id
    if t == "BinOp":
        return "(BinOp w%s %s %s)" % (OPS[type(n.op).__name__], sexp(n.left), sexp(n.right))
    if t == "UnaryOp":
        return "(UnaryOp w%s %s)" % (OPS[type(n.op).__name__], sexp(n.operand))
    if t == "BoolOp":
        return "(BoolOp w%s %s)" % (OPS[type(n.op).__name__], sexp(n.values))
    if t in ("Tuple", "List", "Set"):
        return "(%s %s)" % (t, sexp(n.elts))
    if t == "Subscript":
        return "(Subscript %s %s)" % (sexp(n.value), sexp(n.slice))
    if t == "Slice":
        return "(Slice %s %s %s)" % (_o(n.lower), _o(n.upper), _o(n.step))
    if t == "JoinedStr":
        return "(JoinedStr %s)" % _l(sexp(v) for v in n.values)
    if t == "FormattedValue":
        return "(Formatted %s %s)" % (sexp(n.value), _o(n.format_spec))
    if t == "Call":
        kws = _l("(Keyword %s %s)" % (_w(k.arg), sexp(k.value)) for k in n.keywords)
        return "(Call %s %s %s)" % (sexp(n.func), sexp(n.args), kws)
    if t == "Starred":
        return "(Starred %s)" % sexp(n.value)
    if t == "Dict":
        return "(Dict %s)" % _l("(Item %s %s)" % (_o(k), sexp(v)) for k, v in zip(n.keys, n.values))
    if t == "Compare":
        return "(Compare %s %s %s)" % (sexp(n.left), _l("w" + OPS[type(o).__name__] for o in n.ops),
                                       sexp(n.comparators))
    if t == "IfExp":
        return "(IfExp %s %s %s)" % (sexp(n.test), sexp(n.body), sexp(n.orelse))
    if t == "Attribute":
        return "(Attribute %s w%s)" % (sexp(n.value), n.attr)
    if t == "Lambda":
        return "(Lambda %s)" % sexp(n.body)
    if t in ("Await", "YieldFrom"):
        return "(%s %s)" % (t, sexp(n.value))
    if t == "Yield":
        return "(Yield %s)" % _o(n.value)
    if t == "NamedExpr":
        return "(NamedExpr %s %s)" % (sexp(n.target), sexp(n.value))
    if t in ("ListComp", "SetComp", "GeneratorExp"):
        return "(%s %s %s)" % (t, sexp(n.elt), sexp(n.generators))
    if t == "DictComp":
        return "(DictComp %s %s %s)" % (sexp(n.key), sexp(n.value), sexp(n.generators))
    if t == "comprehension":
        return "(Gen %d %s %s %s)" % (n.is_async, sexp(n.target), sexp(n.iter), sexp(n.ifs))
    # statements
    if t == "Expr":
        return "(ExprStmt %s)" % sexp(n.value)
    if t == "Assign":
        return "(Assign %s %s)" % (sexp(n.targets), sexp(n.value))
    if t == "AugAssign":
        return "(AugAssign %s w%s %s)" % (sexp(n.target), OPS[type(n.op).__name__], sexp(n.value))
    if t == "AnnAssign":
        return "(AnnAssign %s %s %s %d)" % (sexp(n.target), sexp(n.annotation), _o(n.value), n.simple)
    if t in ("Import",):
        return "(Import)"
    if t == "ImportFrom":
        return "(ImportFrom %d)" % n.level
    if t == "Return":
        return "(Return %s)" % _o(n.value)
    if t == "Delete":
        return "(Delete %s)" % sexp(n.targets)
    if t == "TypeAlias":
        return "(TypeAlias %s %d %s)" % (sexp(n.name), 1 if n.type_params else 0, sexp(n.value))
    if t in ("For", "AsyncFor"):
        return "(For %d %s %s %s %s)" % (t == "AsyncFor", sexp(n.target), sexp(n.iter), sexp(n.body),
                                         sexp(n.orelse))
    if t == "While":
        return "(While %s %s %s)" % (sexp(n.test), sexp(n.body), sexp(n.orelse))
    if t == "If":
        return "(If %s %s %s)" % (sexp(n.test), sexp(n.body), sexp(n.orelse))
    if t in ("With", "AsyncWith"):
        items = _l("(Item %s %s)" % (sexp(i.context_expr), _o(i.optional_vars)) for i in n.items)
        return "(With %d %s %s)" % (t == "AsyncWith", items, sexp(n.body))
    if t == "Match":
        cases = _l("(Case %s %s %s)" % (sexp(c.pattern), _o(c.guard), sexp(c.body)) for c in n.cases)
        return "(Match %s %s)" % (sexp(n.subject), cases)
    if t == "Raise":
        return "(Raise %s %s)" % (_o(n.exc), _o(n.cause))
    if t in ("Try", "TryStar"):
        handlers = _l("(Handler %s %s %s)" % (_o(h.type), _w(h.name), sexp(h.body)) for h in n.handlers)
        return "(Try %s %s %s %s %d)" % (sexp(n.body), handlers, sexp(n.orelse), sexp(n.finalbody),
                                         t == "TryStar")
    if t == "Assert":
        return "(Assert %s %s)" % (sexp(n.test), _o(n.msg))
    if t in ("Global", "Nonlocal", "Pass", "Break", "Continue", "ClassDef"):
        return "(%s)" % t
    if t in ("FunctionDef", "AsyncFunctionDef"):
        return "(FunctionDef %s)" % sexp(n.body)
    # patterns
    if t == "MatchValue":
        return "(MatchValue %s)" % sexp(n.value)
    if t == "MatchSingleton":
        return "(MatchSingleton %s)" % sexp(ast.Constant(n.value))
    if t == "MatchSequence":
        return "(MatchSequence %s)" % sexp(n.patterns)
    if t == "MatchMapping":
        return "(MatchMapping %s %s %s)" % (sexp(n.keys), sexp(n.patterns), _w(n.rest))
    if t == "MatchClass":
        return "(MatchClass %s %s %s %s)" % (sexp(n.cls), sexp(n.patterns), _l("w" + a for a in n.kwd_attrs),
                                             sexp(n.kwd_patterns))
    if t == "MatchStar":
        return "(MatchStar %s)" % _w(n.name)
    if t == "MatchAs":
        return "(MatchAs %s %s)" % (_o(n.pattern), _w(n.name))
    if t == "MatchOr":
        return "(MatchOr %s)" % sexp(n.patterns)
    raise TypeError(ast.dump(n))
