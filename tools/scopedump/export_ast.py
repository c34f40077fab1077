"""CPython's syntax tree of a module, converted to this project's tree shape, as text that
`scopedump --tree-from` reads. A developer aid: it lets the scope analysis run on CPython's
own parse where our parser is not available or suspected.

  export_ast.py SRC OUT

Runs inside a CPython of any target (the newest parses every target's syntax). Writes OUT:
an s-expression per node, `(Kind START END FIELD...)`, where START and END are byte offsets
into the decoded source text (UTF-8, newlines as "\n"); `_` is an absent child, `[...]` a
list, `#N` an integer, `'LEN:BYTES` a text of LEN bytes. The fields of each kind, in order,
are those of the project's tree (src/python/ast.h).
"""
import ast
import importlib.util
import sys


class Writer:
    def __init__(self, text):
        self.out = []
        data = text.encode("utf-8", "surrogatepass")
        self.line_starts = [0]
        for i, b in enumerate(data):
            if b == 10:
                self.line_starts.append(i + 1)
        self.size = len(data)

    def off(self, line, col):
        if line is None:
            return 0
        return min(self.line_starts[line - 1] + col, self.size)

    def rng(self, n):
        if getattr(n, "lineno", None) is None:
            return (0, 0)
        return (self.off(n.lineno, n.col_offset), self.off(n.end_lineno, n.end_col_offset))

    def text(self, s):
        b = s.encode("utf-8", "replace") if isinstance(s, str) else s
        self.out.append(f"'{len(b)}:")
        self.out.append(b.decode("latin-1"))  # bytes travel 1:1 through latin-1
        self.out.append(" ")

    def num(self, i):
        self.out.append(f"#{int(i)} ")

    def none(self):
        self.out.append("_ ")

    def open(self, kind, r):
        self.out.append(f"({kind} {r[0]} {r[1]} ")

    def close(self):
        self.out.append(") ")

    def lst(self, items, f):
        self.out.append("[ ")
        for x in items:
            f(x)
        self.out.append("] ")

    def opt(self, x, f):
        if x is None:
            self.none()
        else:
            f(x)

    def ident(self, name, r):
        if name is None:
            self.none()
            return
        self.open("Id", r)
        self.text(name)
        self.close()


OPS = {ast.Add: 0, ast.Sub: 1, ast.Mult: 2, ast.MatMult: 3, ast.Div: 4, ast.FloorDiv: 5,
       ast.Mod: 6, ast.Pow: 7, ast.LShift: 8, ast.RShift: 9, ast.BitOr: 10, ast.BitXor: 11,
       ast.BitAnd: 12}
CMPS = {ast.Eq: 0, ast.NotEq: 1, ast.Lt: 2, ast.LtE: 3, ast.Gt: 4, ast.GtE: 5, ast.Is: 6,
        ast.IsNot: 7, ast.In: 8, ast.NotIn: 9}
UNARY = {ast.Invert: 0, ast.Not: 1, ast.UAdd: 2, ast.USub: 3}
CTX = {ast.Load: 0, ast.Store: 1, ast.Del: 2}


class Exporter:
    def __init__(self, w, text):
        self.w = w
        self.text = text

    def body(self, stmts):
        self.w.lst(stmts, self.stmt)

    def exprs(self, es):
        self.w.lst(es, self.expr)

    def oexpr(self, e):
        self.w.opt(e, self.expr)

    def stmt_range(self, s):
        r = self.w.rng(s)
        decos = getattr(s, "decorator_list", None)
        if decos:
            d = self.w.rng(decos[0])
            r = (max(d[0] - 1, 0), r[1])  # our definitions start at the first `@`
        return r

    def stmt(self, s):
        w = self.w
        k = type(s).__name__
        r = self.stmt_range(s)
        if k in ("FunctionDef", "AsyncFunctionDef"):
            w.open("FunctionDef", r)
            w.num(k == "AsyncFunctionDef")
            w.lst(s.decorator_list, self.decorator)
            w.ident(s.name, self.w.rng(s))
            self.type_params(getattr(s, "type_params", []), s)
            self.parameters(s.args, always=True)
            self.oexpr(s.returns)
            self.body(s.body)
        elif k == "ClassDef":
            w.open("ClassDef", r)
            w.lst(s.decorator_list, self.decorator)
            w.ident(s.name, self.w.rng(s))
            self.type_params(getattr(s, "type_params", []), s)
            if s.bases or s.keywords:
                w.open("Arguments", r)
                self.exprs(s.bases)
                w.lst(s.keywords, self.keyword)
                w.close()
            else:
                w.none()
            self.body(s.body)
        elif k == "Return":
            w.open(k, r)
            self.oexpr(s.value)
        elif k == "Delete":
            w.open(k, r)
            self.exprs(s.targets)
        elif k == "TypeAlias":
            w.open(k, r)
            self.expr(s.name)
            self.type_params(s.type_params, s)
            self.expr(s.value)
        elif k == "Assign":
            w.open(k, r)
            self.exprs(s.targets)
            self.expr(s.value)
        elif k == "AugAssign":
            w.open(k, r)
            self.expr(s.target)
            w.num(OPS[type(s.op)])
            self.expr(s.value)
        elif k == "AnnAssign":
            w.open(k, r)
            self.expr(s.target)
            self.expr(s.annotation)
            self.oexpr(s.value)
            w.num(s.simple)
        elif k in ("For", "AsyncFor"):
            w.open("For", r)
            w.num(k == "AsyncFor")
            self.expr(s.target)
            self.expr(s.iter)
            self.body(s.body)
            self.body(s.orelse)
        elif k == "While":
            w.open(k, r)
            self.expr(s.test)
            self.body(s.body)
            self.body(s.orelse)
        elif k == "If":
            w.open(k, r)
            self.expr(s.test)
            self.body(s.body)
            clauses = []
            orelse = s.orelse
            while orelse:
                if len(orelse) == 1 and isinstance(orelse[0], ast.If) and self.is_elif(orelse[0]):
                    clauses.append(("elif", orelse[0]))
                    orelse = orelse[0].orelse
                else:
                    clauses.append(("else", orelse))
                    orelse = []
            w.out.append("[ ")
            for kind, c in clauses:
                if kind == "elif":
                    w.open("ElifElseClause", w.rng(c))
                    self.expr(c.test)
                    self.body(c.body)
                else:
                    w.open("ElifElseClause", (w.rng(c[0])[0], w.rng(c[-1])[1]))
                    w.none()
                    self.body(c)
                w.close()
            w.out.append("] ")
        elif k in ("With", "AsyncWith"):
            w.open("With", r)
            w.num(k == "AsyncWith")
            w.lst(s.items, self.withitem)
            self.body(s.body)
        elif k == "Match":
            w.open(k, r)
            self.expr(s.subject)
            w.lst(s.cases, self.match_case)
        elif k == "Raise":
            w.open(k, r)
            self.oexpr(s.exc)
            self.oexpr(s.cause)
        elif k in ("Try", "TryStar"):
            w.open("Try", r)
            self.body(s.body)
            w.lst(s.handlers, self.handler)
            self.body(s.orelse)
            self.body(s.finalbody)
            w.num(k == "TryStar")
        elif k == "Assert":
            w.open(k, r)
            self.expr(s.test)
            self.oexpr(s.msg)
        elif k == "Import":
            w.open(k, r)
            w.lst(s.names, self.alias)
            w.num(getattr(s, "is_lazy", 0) or 0)
        elif k == "ImportFrom":
            w.open(k, r)
            w.ident(s.module, r)
            w.lst(s.names, self.alias)
            w.num(s.level or 0)
            w.num(getattr(s, "is_lazy", 0) or 0)
        elif k in ("Global", "Nonlocal"):
            w.open(k, r)
            w.lst(s.names, lambda n: w.ident(n, r))
        elif k == "Expr":
            w.open("ExprStmt", r)
            self.expr(s.value)
        elif k in ("Pass", "Break", "Continue"):
            w.open(k, r)
        else:
            raise ValueError(f"statement kind {k}")
        w.close()

    def is_elif(self, node):
        r = self.w.rng(node)
        return self.text_bytes[r[0]:r[0] + 4] == b"elif"

    def decorator(self, d):
        r = self.w.rng(d)
        self.w.open("Decorator", (max(r[0] - 1, 0), r[1]))
        self.expr(d)
        self.w.close()

    def type_params(self, tps, owner):
        w = self.w
        if not tps:
            w.none()
            return
        first, last = w.rng(tps[0]), w.rng(tps[-1])
        w.open("TypeParams", (first[0], last[1]))
        w.lst(tps, self.type_param)
        w.close()

    def type_param(self, tp):
        w = self.w
        k = type(tp).__name__
        r = w.rng(tp)
        w.open(k, r)
        w.ident(tp.name, r)
        if k == "TypeVar":
            self.oexpr(tp.bound)
        else:
            w.none()
        self.oexpr(getattr(tp, "default_value", None))
        w.close()

    def parameters(self, a, always=False):
        w = self.w
        if a is None:
            w.none()
            return
        allpos = list(a.posonlyargs) + list(a.args)
        if not always and not allpos and not a.vararg and not a.kwonlyargs and not a.kwarg:
            w.none()
            return
        defaults = [None] * (len(allpos) - len(a.defaults)) + list(a.defaults)
        nodes = allpos + list(a.kwonlyargs) + [x for x in (a.vararg, a.kwarg) if x]
        if nodes:
            rs = [w.rng(x) for x in nodes]
            r = (min(x[0] for x in rs), max(x[1] for x in rs))
        else:
            r = (0, 0)
        w.open("Parameters", r)

        def pwd(pair):
            p, d = pair
            pr = w.rng(p)
            if d is not None:
                pr = (pr[0], w.rng(d)[1])
            w.open("ParameterWithDefault", pr)
            self.parameter(p)
            self.oexpr(d)
            w.close()

        n_pos = len(a.posonlyargs)
        w.lst(list(zip(allpos[:n_pos], defaults[:n_pos])), pwd)
        w.lst(list(zip(allpos[n_pos:], defaults[n_pos:])), pwd)
        w.opt(a.vararg, self.parameter)
        w.lst(list(zip(a.kwonlyargs, a.kw_defaults)), pwd)
        w.opt(a.kwarg, self.parameter)
        w.close()

    def parameter(self, p):
        w = self.w
        r = w.rng(p)
        w.open("Parameter", r)
        w.ident(p.arg, (r[0], r[0] + len(p.arg.encode())))
        self.oexpr(p.annotation)
        w.close()

    def keyword(self, kw):
        w = self.w
        w.open("Keyword", w.rng(kw))
        w.ident(kw.arg, w.rng(kw))
        self.expr(kw.value)
        w.close()

    def withitem(self, it):
        w = self.w
        r = w.rng(it.context_expr)
        if it.optional_vars is not None:
            r = (r[0], w.rng(it.optional_vars)[1])
        w.open("WithItem", r)
        self.expr(it.context_expr)
        self.oexpr(it.optional_vars)
        w.close()

    def match_case(self, c):
        w = self.w
        r = w.rng(c.pattern)
        if c.body:
            r = (r[0], w.rng(c.body[-1])[1])
        w.open("MatchCase", r)
        self.pattern(c.pattern)
        self.oexpr(c.guard)
        self.body(c.body)
        w.close()

    def handler(self, h):
        w = self.w
        r = w.rng(h)
        w.open("ExceptHandler", r)
        self.oexpr(h.type)
        w.ident(h.name, r)
        self.body(h.body)
        w.close()

    def alias(self, a):
        w = self.w
        r = w.rng(a)
        w.open("Alias", r)
        w.ident(a.name, r)
        w.ident(a.asname, r)
        w.close()

    def comprehension(self, c):
        w = self.w
        r = w.rng(c.target)
        end = w.rng(c.ifs[-1] if c.ifs else c.iter)[1]
        w.open("Comprehension", (r[0], end))
        self.expr(c.target)
        self.expr(c.iter)
        self.exprs(c.ifs)
        w.num(c.is_async)
        w.close()

    def interp_elements(self, values, r):
        w = self.w
        w.out.append("[ ")
        for v in values:
            vk = type(v).__name__
            if vk == "Constant":
                w.open("InterpolatedLiteral", r)
                w.text(v.value)
                w.close()
            elif vk in ("FormattedValue", "Interpolation"):
                w.open("Interpolation", w.rng(v))
                self.expr(v.value)
                w.num({-1: 0, 115: 1, 114: 2, 97: 3}[v.conversion])
                if v.format_spec is not None:
                    w.open("FormatSpec", w.rng(v.format_spec))
                    self.interp_elements(v.format_spec.values, w.rng(v.format_spec))
                    w.close()
                else:
                    w.none()
                w.close()
            else:
                raise ValueError(f"f-string element {vk}")
        w.out.append("] ")

    def expr(self, e):
        w = self.w
        k = type(e).__name__
        r = w.rng(e)
        if k == "BoolOp":
            w.open(k, r)
            w.num(0 if isinstance(e.op, ast.And) else 1)
            self.exprs(e.values)
        elif k == "NamedExpr":
            w.open(k, r)
            self.expr(e.target)
            self.expr(e.value)
        elif k == "BinOp":
            w.open(k, r)
            self.expr(e.left)
            w.num(OPS[type(e.op)])
            self.expr(e.right)
        elif k == "UnaryOp":
            w.open(k, r)
            w.num(UNARY[type(e.op)])
            self.expr(e.operand)
        elif k == "Lambda":
            w.open(k, r)
            self.parameters(e.args)
            self.expr(e.body)
        elif k == "IfExp":
            w.open(k, r)
            self.expr(e.test)
            self.expr(e.body)
            self.expr(e.orelse)
        elif k == "Dict":
            w.open(k, r)
            w.out.append("[ ")
            for key, value in zip(e.keys, e.values):
                self.oexpr(key)
                self.expr(value)
            w.out.append("] ")
        elif k == "Set":
            w.open(k, r)
            self.exprs(e.elts)
        elif k in ("ListComp", "SetComp"):
            w.open(k, r)
            self.expr(e.elt)
            w.lst(e.generators, self.comprehension)
        elif k == "DictComp":
            w.open(k, r)
            if e.value is None:  # {**d for d in ds}
                w.none()
                self.expr(e.key)
            else:
                self.expr(e.key)
                self.expr(e.value)
            w.lst(e.generators, self.comprehension)
        elif k == "GeneratorExp":
            w.open(k, r)
            self.expr(e.elt)
            w.lst(e.generators, self.comprehension)
            w.num(1)
        elif k in ("Await", "Yield", "YieldFrom"):
            w.open(k, r)
            self.oexpr(e.value)
        elif k == "Compare":
            w.open(k, r)
            self.expr(e.left)
            w.lst(e.ops, lambda o: w.num(CMPS[type(o)]))
            self.exprs(e.comparators)
        elif k == "Call":
            w.open(k, r)
            self.expr(e.func)
            w.open("Arguments", r)
            self.exprs(e.args)
            w.lst(e.keywords, self.keyword)
            w.close()
        elif k in ("JoinedStr", "TemplateStr"):
            w.open("FString" if k == "JoinedStr" else "TString", r)
            w.out.append("[ ")
            w.open("FStringPart" if k == "JoinedStr" else "TStringPart", r)
            self.interp_elements(e.values, r)
            w.close()
            w.out.append("] ")
        elif k == "Constant":
            v = e.value
            if isinstance(v, bool):
                w.open("BooleanLiteral", r)
                w.num(v)
            elif v is None:
                w.open("NoneLiteral", r)
            elif v is Ellipsis:
                w.open("EllipsisLiteral", r)
            elif isinstance(v, str):
                w.open("StringLiteral", r)
                w.text(v)
            elif isinstance(v, bytes):
                w.open("BytesLiteral", r)
                w.text(v)
            elif isinstance(v, int):
                w.open("NumberLiteral", r)
                w.num(0)
                w.text(str(v))
            elif isinstance(v, float):
                w.open("NumberLiteral", r)
                w.num(1)
                w.text(repr(v))
            elif isinstance(v, complex):
                w.open("NumberLiteral", r)
                w.num(2)
                w.text(repr(v.imag))
            else:
                raise ValueError(f"constant {v!r}")
        elif k == "Attribute":
            w.open(k, r)
            self.expr(e.value)
            w.ident(e.attr, (r[1] - len(e.attr.encode()), r[1]))  # the name ends the node
            w.num(CTX[type(e.ctx)])
        elif k == "Subscript":
            w.open(k, r)
            self.expr(e.value)
            self.expr(e.slice)
            w.num(CTX[type(e.ctx)])
        elif k == "Starred":
            w.open(k, r)
            self.expr(e.value)
            w.num(CTX[type(e.ctx)])
        elif k == "Name":
            w.open(k, r)
            w.text(e.id)
            w.num(CTX[type(e.ctx)])
        elif k == "List":
            w.open(k, r)
            self.exprs(e.elts)
            w.num(CTX[type(e.ctx)])
        elif k == "Tuple":
            w.open(k, r)
            self.exprs(e.elts)
            w.num(CTX[type(e.ctx)])
            w.num(self.text_bytes[r[0]:r[0] + 1] == b"(")
        elif k == "Slice":
            w.open(k, r)
            self.oexpr(e.lower)
            self.oexpr(e.upper)
            self.oexpr(e.step)
        else:
            raise ValueError(f"expression kind {k}")
        w.close()

    def pattern(self, p):
        w = self.w
        k = type(p).__name__
        r = w.rng(p)
        w.open(k, r)
        if k == "MatchValue":
            self.expr(p.value)
        elif k == "MatchSingleton":
            w.num({None: 0, True: 1, False: 2}[p.value])
        elif k == "MatchSequence":
            w.lst(p.patterns, self.pattern)
        elif k == "MatchMapping":
            self.exprs(p.keys)
            w.lst(p.patterns, self.pattern)
            w.ident(p.rest, r)
        elif k == "MatchClass":
            self.expr(p.cls)
            w.open("PatternArguments", r)
            w.lst(p.patterns, self.pattern)
            pairs = list(zip(p.kwd_attrs, p.kwd_patterns))

            def kw(pair):
                w.open("PatternKeyword", w.rng(pair[1]))
                w.ident(pair[0], w.rng(pair[1]))
                self.pattern(pair[1])
                w.close()

            w.lst(pairs, kw)
            w.close()
        elif k == "MatchStar":
            w.ident(p.name, r)
        elif k == "MatchAs":
            w.opt(p.pattern, self.pattern)
            w.ident(p.name, r)
        elif k == "MatchOr":
            w.lst(p.patterns, self.pattern)
        else:
            raise ValueError(f"pattern kind {k}")
        w.close()


def main(argv):
    src, out = argv[1], argv[2]
    host = lambda p: "/host" + p if sys.platform == "emscripten" and p.startswith("/") else p
    with open(host(src), "rb") as f:
        data = f.read()
    text = importlib.util.decode_source(data)
    tree = ast.parse(text, src)
    w = Writer(text)
    ex = Exporter(w, text)
    ex.text_bytes = text.encode("utf-8", "surrogatepass")
    w.open("Module", (0, w.size))
    ex.body(tree.body)
    w.close()
    with open(host(out), "w", encoding="latin-1") as f:
        f.write("".join(w.out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
