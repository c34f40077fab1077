"""Runs inside a target interpreter: `collect.py OUT BINARY...` writes to OUT every string
that could be interned after a normal start-up, one per line, hex-encoded UTF-8 (strings with lone surrogates are left out: none is interned at start-up).

Sources: everything reachable from the objects of a process that has imported every
frozen and built-in module, the code objects of every frozen module, identifiers and
string constants of the standard library sources, and the printable strings of the
interpreter's binary (argv[1:]). The list only has to be a superset: membership is
decided afterwards, in a fresh process, by probe.py.
"""
import ast
import gc
import os
import re
import sys

found = set()


def add(s):
    if type(s) is str and len(s) <= 400:
        found.add(s)


def walk(root, seen):
    stack = [root]
    while stack:
        o = stack.pop()
        if id(o) in seen:
            continue
        seen.add(id(o))
        t = type(o)
        if t is str:
            add(o)
            continue
        if t in (tuple, list, set, frozenset):
            stack.extend(o)
        elif t is dict:
            stack.extend(o.keys())
            stack.extend(o.values())
        elif hasattr(o, "co_code"):
            for f in ("co_names", "co_varnames", "co_cellvars", "co_freevars", "co_consts",
                      "co_filename", "co_name", "co_qualname"):
                stack.append(getattr(o, f, None))
        elif isinstance(o, type):
            try:
                stack.extend(vars(o).keys())
                stack.extend(vars(o).values())
            except TypeError:
                pass
            for f in ("__name__", "__qualname__", "__module__"):
                stack.append(getattr(o, f, None))
        else:
            for f in ("__name__", "__qualname__", "__module__", "__code__", "__dict__",
                      "__wrapped__", "__func__", "__self__"):
                try:
                    stack.append(getattr(o, f, None))
                except Exception:
                    pass
            try:
                stack.extend(dir(o))
            except Exception:
                pass


def import_everything():
    import _imp
    names = set(sys.builtin_module_names)
    try:
        names |= set(_imp._frozen_module_names())
    except AttributeError:
        pass
    for n in sorted(names):
        try:
            __import__(n)
        except BaseException:
            pass
        try:
            code = _imp.get_frozen_object(n)
            walk(code, set())
        except BaseException:
            pass
    import encodings.aliases
    for a, m in encodings.aliases.aliases.items():
        add(a)
        add(m)


def stdlib_sources():
    lib = os.path.dirname(os.__file__)
    ident = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*")
    for dirpath, dirnames, filenames in os.walk(lib):
        dirnames[:] = [d for d in dirnames if d not in ("site-packages", "dist-packages")]
        for f in filenames:
            if not f.endswith(".py"):
                continue
            try:
                with open(os.path.join(dirpath, f), "rb") as fh:
                    data = fh.read()
                text = data.decode("utf-8", "replace")
            except OSError:
                continue
            for m in ident.finditer(text):
                add(m.group())
                for part in m.group().split("."):
                    add(part)
            try:
                tree = ast.parse(data)
            except Exception:
                continue
            for node in ast.walk(tree):
                if isinstance(node, ast.Constant) and isinstance(node.value, str):
                    add(node.value)


def binary_strings(paths):
    token = re.compile(r"[^\s\"'`,;()\[\]]+")
    ident = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
    for p in paths:
        with open(p, "rb") as fh:
            data = fh.read()
        for m in re.finditer(rb"[\x20-\x7e]{2,}", data):
            s = m.group().decode("ascii")
            add(s)
            for t in token.findall(s):
                add(t)
            for t in ident.findall(s):
                add(t)


def main():
    sys.stdout = open(os.devnull, "w")  # some frozen test modules print when imported
    binary_strings(sys.argv[2:])
    compile(b"", "<probe>", "exec")
    import_everything()
    stdlib_sources()
    walk(sys.modules, set())
    for o in gc.get_objects():
        walk(o, set()) if type(o) in (dict, tuple, list) else None
    seen = set()
    for o in gc.get_objects():
        walk(o, seen)
    with open(sys.argv[1], "w") as out:
        for s in sorted(found):
            if (len(s) >= 2 or s == "") and not any("\ud800" <= c <= "\udfff" for c in s):
                out.write(s.encode("utf-8").hex() + "\n")


main()
