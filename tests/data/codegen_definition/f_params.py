def f(a, b=1, /, c=2, *d, e, f=3, **g): pass
def f2(a: int, b: str = "x", /, c: float = 1.0, *d: tuple, e: list, f: dict = {}, **g: set) -> None: pass
def f3(*, a=1, b, c=2): return a
def f4(a, /): return a
async def f5(x: int = 0) -> int:
    return x
async def f6():
    yield 1
def f7():
    "just a doc"
def f8():
    ...
def f9():
    pass
    "not a doc"
def f10():
    b"bytes"
def f11():
    f"fstr"
def f12(): return 1
