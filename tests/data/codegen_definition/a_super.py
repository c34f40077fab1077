class A(B):
    a: super().x
    b: [format for format in c]
    if a:
        c: super().x(1)
    def m(self, p: super().x, *q: super(A, self).x) -> super().y():
        def g() -> super().z:
            pass
def h():
    def f(a: {format: 1 for format in b}, c: [(format := 1) for _ in b]) -> lambda format: format:
        pass
    class D:
        z: [[(lambda: format) for format in d] for d in b]
