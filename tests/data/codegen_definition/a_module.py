"module doc"
x: int = 1
y: list[int]
z.a: int
z.b: int = 2
z[1:2, ::3]: int
z[()]: int
z[a, (1, 2)][
    1, 2
]: int
(w): int
(v): int = 3
if x:
    q: str
    class Cond:
        r: float
try:
    t: bytes
finally:
    u: int
def f():
    a: int = 1
    b: str
    self.x: int
    self.y: int = 2
__pm: int = 1
