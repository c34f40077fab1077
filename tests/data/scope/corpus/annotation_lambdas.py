# Lambdas and comprehensions inside annotations and lazily evaluated type-parameter scopes.
def f(x: (lambda: 1)) -> [y for y in (lambda: 2)()]: pass
class C:
    a: (lambda: 3)
    def m(self, b: (lambda: 4)): pass
x: (lambda: 5)
def g():
    def h(z: (lambda: 6)): pass
type A = lambda: 7
class D[T: (lambda: 8)]: pass
