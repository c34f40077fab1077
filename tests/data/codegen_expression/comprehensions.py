x = [a for a in b]
x = {a: c for a in b if a if c}
x = {a for a in b for c in d}
x = (a for a in b)
x = [[c for c in a] for a in b]
x = [a for a in [1, 2]], [y for a in b for y in [a]], [y for a in b for y in [1]]
x = [lambda: a for a in b]
def f(b):
    return [a for a in b], (a for a in b), {a: a for a in b}
def g(b):
    x = 1
    return [lambda: x for x in b]
class C:
    x = [a for a in b]
    y = [x for a in b]
async def h(b):
    return [a async for a in b], (a async for a in b), [await a for a in b]
async def k(b):
    return [y for a in b async for y in [1, 2]], {y for a in b async for y in {3}}, [y for a in b async for y in [a, 1]]
