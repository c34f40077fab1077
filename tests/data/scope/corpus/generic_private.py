# Private names in generic classes: only the type parameters of the class header are mangled.
class C[T]: pass
__x = 1
def f():
    class D[U]: pass
    __y = 2
    return __y
class E:
    class F[__V](__x):
        def g(self): return __V, __w
