from __future__ import annotations

x: int


def f(a: A, b: B = 1) -> R:
    local: L = 1
    return local


class K:
    field: int

    def method(self, p: P) -> K:
        return p


def nested():
    T = int

    def g(a: T) -> T:
        return a

    return g
