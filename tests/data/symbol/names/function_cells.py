def f(a, b):
    c = a
    def g():
        return a + c
    del b
    b = 1
    b += c
    for i in b:
        print(i)
    return g


def gen(x):
    def inner():
        yield x
    return inner


async def co(x, y):
    await x(y)


def glob():
    global G, H
    G = 1
    del G
    H += 1
    import json
    from json import dumps as d
    return d(json)
