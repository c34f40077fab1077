# 3.14+: a function's own annotations are never evaluated, but the lambdas and comprehensions in
# them are walked in a block under the function; what they take from it makes cells there.
def f(opt, q):
    x: {opt for x in x}
    y: (lambda: q)
    return opt
def g(a: int) -> int:
    if a:
        b: [lambda: a for _ in ()]
def h():
    z: [(w := 1) for _ in ()]
    return w
def k(a: [(v := 1) for _ in ()]): pass
class K:
    def m(self):
        x: (lambda: super())
    def n(self):
        x: super
# A class's __annotate__ reads __conditional_annotations__ after its other free names, and
# only when it compiles a conditional annotation.
def outer(T, z):
    class C:
        if T:
            c: z
        a: T
    class D:
        a: T
        if z:
            b[0]: int
    return C, D
