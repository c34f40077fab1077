# Generator, coroutine and async generator flags.
def gen():
    yield 1


def gen_from():
    yield from gen()


async def coro():
    await coro()


async def agen():
    yield 1


async def async_for(it):
    async for x in it:
        pass
    async with it as y:
        pass
    return x, y


def genexp_in_async():
    async def inner(it):
        return (await x for x in it)

    return inner


def lambda_yield():
    return lambda: (yield)


async def async_genexp(it):
    return (x async for x in it)
