from __future__ import annotations
x: int = 1
y: list[int]
z.a: int
(w): int
def f(a: int, *b: str, c: x.y = 1, e: lambda: 1 = 2, **d: "q") -> list[int]: pass
class C:
    x: C = 1
    __p: dict[str, int]
    def m(self, __a: int) -> C: pass
def g[T](a: T) -> T: pass
