# From 3.14 a class body with annotations has the `__classdict__` cell also where it binds the
# name: the other scopes that read through it then find it (before 3.14 CPython refuses this
# module with a SystemError).
class C:
    __classdict__ = 1
    x: int
    type A = int
    def f(self, a: int) -> C: pass
    def g(self): pass


class D:
    __classdict__ = 1
    type A = int
    x: int
