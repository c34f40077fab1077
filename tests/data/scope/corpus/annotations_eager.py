# Variable and function annotations.
x: int
y: list[int] = []
(z): int = 1
obj.attr: str
seq[0]: int


def f(a: A, /, b: B = 1, *c: C, d: D, **e: E) -> R:
    local: L = 1
    return local


class K:
    field: int
    other: list[K] = []
    if condition:
        conditional: int
    for i in range(1):
        looped: str

    def method(self, p: P) -> K:
        return p


def nested():
    T = int

    def g(a: T) -> T:
        return a

    class M:
        m: T

    return g, M
