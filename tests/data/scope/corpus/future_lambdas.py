"""Lambdas and comprehensions in annotations that are only kept as strings."""
from __future__ import annotations
def f(x: (lambda: 1)) -> [y for y in z]:
    v: (lambda: 2) = 3
    return v
x: (lambda: 4)
class K:
    a: (lambda: 5)
    def m(self, b: K) -> K: ...
