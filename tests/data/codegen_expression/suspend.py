def gen(x):
    a = yield
    b = yield x
    c = yield from x
    return (yield), [a for a in x]
async def coro(x):
    await x
    async for a in x:
        pass
    yield await x
    y = [await a async for a in x if await a]
