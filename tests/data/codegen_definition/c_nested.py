class Outer:
    class Inner:
        class Deepest:
            def m(self): pass
    def f(self):
        class Local:
            def g(self): return self
        return Local
def fn():
    class InFn:
        pass
    return InFn
class P:
    __x = 1
    def __m(self): return self.__x
    __y: int = 2
    def k(self, *, __z=3): return __z
