"""Smaller variants of a program, for bodies.py --reduce (runs inside Debian's 3.15 build, whose
`ast` reads every syntax the programs use).

    bodies_reduce.py IN.py OUT.json

writes the list of candidate sources: each statement deleted (a body left empty gets `pass`),
each compound statement replaced by its body, each decorator, base, keyword, default, tuple
element, comprehension clause and condition dropped, each expression replaced by one of its
subexpressions or by the name `r`. Each is the source as ast.unparse writes it.
"""
import ast
import copy
import json
import sys

LIMIT = 600


def edited(tree, at, change):
    """A copy of tree with change(node copy) applied at the at-th node of ast.walk order."""
    t = copy.deepcopy(tree)
    nodes = list(ast.walk(t))
    if change(nodes[at]) is False:
        return None
    try:
        ast.fix_missing_locations(t)
        return ast.unparse(t) + "\n"
    except Exception:
        return None


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        text = f.read()
    tree = ast.parse(text)
    nodes = list(ast.walk(tree))
    out = []

    def add(at, change):
        s = edited(tree, at, change)
        if s is not None and s != text:
            out.append(s)

    for at, node in enumerate(nodes):
        for field in ("body", "orelse", "finalbody", "handlers"):
            seq = getattr(node, field, None)
            if not isinstance(seq, list):
                continue
            for i in range(len(seq)):
                def drop(n, field=field, i=i):
                    seq = getattr(n, field)
                    del seq[i]
                    if not seq and field == "body" and not isinstance(n, ast.Module):
                        seq.append(ast.Pass())
                    if isinstance(n, ast.Try) and not n.handlers and not n.finalbody:
                        n.finalbody = [ast.Pass()]
                add(at, drop)
                child = seq[i]
                if isinstance(child, (ast.If, ast.For, ast.With, ast.Try, ast.While)):
                    def unwrap(n, field=field, i=i):
                        seq = getattr(n, field)
                        seq[i:i + 1] = seq[i].body
                    add(at, unwrap)
        for field in ("decorator_list", "bases", "keywords", "elts", "generators", "ifs", "defaults",
                      "kw_defaults", "type_params", "keys"):
            seq = getattr(node, field, None)
            if not isinstance(seq, list) or not seq:
                continue
            if field == "generators" and len(seq) < 2:
                continue
            for i in range(len(seq)):
                def drop_item(n, field=field, i=i):
                    if field == "keys":
                        if n.keys[i] is None:
                            return False
                        del n.keys[i]
                        del n.values[i]
                        return None
                    if field == "defaults":
                        del n.defaults[i]
                        return None
                    if field == "kw_defaults":
                        n.kw_defaults[i] = None
                        return None
                    del getattr(n, field)[i]
                    return None
                add(at, drop_item)
        if isinstance(node, ast.arg) and node.annotation is not None:
            add(at, lambda n: setattr(n, "annotation", None))
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.returns is not None:
            add(at, lambda n: setattr(n, "returns", None))
    # expressions: each replaced by a subexpression, or by a name
    for pi, parent in enumerate(nodes):
        for field, value in ast.iter_fields(parent):
            items = list(enumerate(value)) if isinstance(value, list) else [(None, value)]
            for index, child in items:
                if not isinstance(child, ast.expr) or isinstance(getattr(child, "ctx", None), (ast.Store, ast.Del)):
                    continue
                if isinstance(parent, (ast.comprehension,)) and field == "target":
                    continue
                replacements = [ast.Name("r", ast.Load())]
                for sub in ast.iter_child_nodes(child):
                    if isinstance(sub, ast.expr) and not isinstance(getattr(sub, "ctx", None), (ast.Store, ast.Del)):
                        replacements.append(sub)
                    if isinstance(sub, ast.comprehension):
                        replacements.append(sub.iter)
                for rep in replacements:
                    def put(n, field=field, index=index, rep=rep):
                        new = copy.deepcopy(rep)
                        if index is None:
                            setattr(n, field, new)
                        else:
                            getattr(n, field)[index] = new
                    add(pi, put)
    seen, unique = set(), []
    for s in sorted(out, key=len):
        if s not in seen:
            seen.add(s)
            unique.append(s)
    with open(argv[2], "w", encoding="utf-8") as f:
        json.dump(unique[:LIMIT], f)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
