"""Classifies how the .pyc files of two sourceless layouts differ, code object by code object.

    python3.X pyc_diff.py CPY_LIB TUL_LIB LIST   (run by the target's interpreter: it unmarshals)

LIST names the differing .pyc files (relative to the libraries), one a line. Prints, per kind of
difference, how many code objects and which files show it; co_filename is set aside (the two
libraries differ in their path). Kinds:
  co_code              different instructions: may behave differently
  co_code borrow only  the same instructions but for LOAD_FAST* against LOAD_FAST_BORROW*
  co_consts            a constant differs, or a different number of constants
  frozenset order      a frozenset constant with the same elements marshalled in another order
  marshal only         code objects equal, bytes different (reference flags, interning)
  co_linetable, ...    that attribute differs
"""
import collections
import dis
import marshal
import sys
import types

ATTRS = ('co_linetable', 'co_exceptiontable', 'co_stacksize', 'co_flags', 'co_names', 'co_varnames',
         'co_freevars', 'co_cellvars', 'co_qualname', 'co_firstlineno', 'co_argcount',
         'co_posonlyargcount', 'co_kwonlyargcount')


def instructions(code):
    return [(i.opname.replace('_BORROW', ''), i.arg) for i in dis.get_instructions(code)]


def same_const(a, b):
    return type(a) is type(b) and (a == b or a != a and b != b) and repr(a) == repr(b)


def walk(a, b, found):
    """Adds the kinds of difference between code objects a and b (and their nested ones)."""
    if a.co_code != b.co_code:
        found.append('co_code borrow only' if instructions(a) == instructions(b) else 'co_code')
    found.extend(attr for attr in ATTRS if getattr(a, attr) != getattr(b, attr))
    if len(a.co_consts) != len(b.co_consts):
        found.append('co_consts')
        return
    for x, y in zip(a.co_consts, b.co_consts):
        if isinstance(x, types.CodeType) and isinstance(y, types.CodeType):
            walk(x, y, found)
        elif isinstance(x, frozenset) and isinstance(y, frozenset) and x == y and repr(x) != repr(y):
            found.append('frozenset order')
        elif not same_const(x, y):
            found.append('co_consts')


def main():
    cpy, tul, listing = sys.argv[1:4]
    codes, files = collections.Counter(), collections.defaultdict(set)
    with open(listing) as f:
        names = [line.split()[-1] for line in f if line.startswith('differ ')] if listing else []
    for name in names:
        with open(f'{cpy}/{name}', 'rb') as fa, open(f'{tul}/{name}', 'rb') as fb:
            a, b = marshal.loads(fa.read()[16:]), marshal.loads(fb.read()[16:])
        found = []
        walk(a, b, found)
        for kind in found or ['marshal only']:
            codes[kind] += 1
            files[kind].add(name)
    for kind, n in codes.most_common():
        shown = sorted(files[kind])
        more = f' ... (+{len(shown) - 15})' if len(shown) > 15 else ''
        print(f'- {kind}: {n} code objects in {len(shown)} files: {" ".join(shown[:15])}{more}')


if __name__ == '__main__':
    main()
