from __future__ import annotations
if 0:
    x: int = 1
    y: List[int]
    a.b: str
    def f(q: Q = 2, *r: R) -> T:
        pass
