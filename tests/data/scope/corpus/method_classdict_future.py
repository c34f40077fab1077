# As method_classdict.py, under the future import: the annotation scopes take no part.
from __future__ import annotations

class A:
    def f(self): pass
class B:
    __classdict__ = 1
    def f(self): pass
class C:
    global __classdict__
    def f(self): pass
class D:
    [1 for __classdict__ in x]
    def f(self): pass
class E:
    def f(self): pass
    [1 for __classdict__ in x]
class F:
    def f[T](self): pass
class G:
    x = 1
    def f(self, a: int): pass
    def g(self): return __classdict__
def outer():
    class H:
        def f(self): pass
    __classdict__ = 2
    class I:
        def f(self): pass
        nonlocal_ = 1
    return H, I
def outer2():
    __classdict__ = 3
    class J:
        nonlocal __classdict__
        def f(self): pass
    return J
class K:
    class L:
        def f(self): pass
    def g(self):
        def h(): pass
        return h
class N:
    for __classdict__ in y: pass
    def f(self): pass
class O:
    import __classdict__
    def f(self): pass
class P:
    def f(self): pass
    __classdict__ = 1
class Q:
    def f(self): pass
    del __classdict__
class R:
    print(__classdict__)
    def f(self): pass
async def af():
    class S:
        async def f(self): pass
        def g(self, *a, **k): pass
