class C:
    "doc"
    x: int = 1
    y: list[int]
    __p: int
    z.a: int
    (w): int
    if x:
        c: str
    for i in r:
        d: bytes
    def m(self) -> None:
        v: int = 1
class D:
    pass
    x: int
class E:
    def f(self): pass
class G[T]:
    a: T
    b: "T"
